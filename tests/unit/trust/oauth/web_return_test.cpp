/*
 * Checks how the app recognises the web address an OAuth answer comes back on and turns it into
 * its own start address. web_return_target does the pure part: from a URL text it gives the app
 * address with the answer in its fragment, or nothing when the URL is some other page.
 * web_return_filter is the callback around that check: it returns true to let a page load and
 * false to stop it, and for a return address it sends the main window to the target. Two tables
 * cover the parsing; the filter tests run on a fake app, with and without a main window.
 */
#include "support/fake_app.h"
#include "trust/oauth/web_return.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/api/app.h"

using namespace qdx;
using namespace qdx::trust::oauth;

namespace {

// One case of a table. An empty target means the URL is not a return address, so its page may
// load.
struct Row {
  const char* what;
  const char* url;
  std::optional<std::string> target;
};

// The answer comes from the fragment if that has text, else from the query, and lands in the
// fragment of the target. So ?code=old#access_token=t&state=s keeps only the token part, and
// ?error=denied# with its empty fragment gives #error=denied. With neither, the target carries no
// # at all. A different scheme, host, port or path, or a user name or password, gives no target.
TEST(WebReturnTarget, Table) {
  const std::nullopt_t allow = std::nullopt;
  const Row rows[] = {
      {"query with code and state", "https://quendarimox.app/?code=M.1a-2&state=xyz",
       "app://localhost/#code=M.1a-2&state=xyz"},
      {"fragment wins over query", "https://quendarimox.app/?code=old#access_token=t&state=s",
       "app://localhost/#access_token=t&state=s"},
      {"empty fragment, query carried", "https://quendarimox.app/?error=denied#", "app://localhost/#error=denied"},
      {"empty query, no fragment", "https://quendarimox.app/?", "app://localhost/"},
      {"neither", "https://quendarimox.app/", "app://localhost/"},
      {"empty both", "https://quendarimox.app/?#", "app://localhost/"},
      {"fragment percent-encoding", "https://quendarimox.app/?q=a b\"<>`%41\x7f\xc3\xa4#",
       "app://localhost/#q=a%20b%22%3C%3E%60%41%7F%C3%A4"},
      {"already encoded text unchanged", "https://quendarimox.app/?state=a%20b%23c", "app://localhost/#state=a%20b%23c"},
      {"written-out default port", "https://quendarimox.app:443/?code=1", "app://localhost/#code=1"},
      {"host case as the parser writes it", "https://Quendarimox.APP/?code=1", "app://localhost/#code=1"},
      {"other path", "https://quendarimox.app/callback?code=1", allow},
      {"path with trailing segment", "https://quendarimox.app//?code=1", allow},
      {"explicit port", "https://quendarimox.app:8443/?code=1", allow},
      {"user name", "https://user@quendarimox.app/?code=1", allow},
      {"password only", "https://:pw@quendarimox.app/?code=1", allow},
      {"plain http", "http://quendarimox.app/?code=1", allow},
      {"other site", "https://example.com/?code=1", allow},
      {"sub-domain", "https://www.quendarimox.app/?code=1", allow},
      {"host as prefix", "https://quendarimox.app.example.com/?code=1", allow},
      {"start address itself", "app://localhost/#code=1", allow},
      {"not a URL", "quendarimox.app/?code=1", allow},
  };
  for (const auto& r : rows) EXPECT_EQ(web_return_target(r.url), r.target) << r.what << ": " << r.url;
}

// Raw page text spells an address in ways the check must read as a browser
// does: neither a look-alike nor an odd spelling of the return address
// changes the verdict.
TEST(WebReturnTarget, TrickySpellings) {
  // The verdict rests on the parts left after parsing, not on the raw text. In an https URL a
  // backslash counts as a slash, so evil.example\@quendarimox.app has the host evil.example. Port
  // 0443 is the number 443, the https default, and drops out; port 80 is not, so it stays and the
  // URL no longer matches.
  const std::nullopt_t allow = std::nullopt;
  const Row rows[] = {
      {"backslash: the host is the part before it", "https://evil.example\\@quendarimox.app/?code=1", allow},
      {"backslash after the host starts the path", "https://quendarimox.app\\@evil.example/?code=1", allow},
      {"backslash as the root path", "https://quendarimox.app\\?code=1", "app://localhost/#code=1"},
      {"tab and newline inside the scheme", "ht\tt\nps://quendarimox.app/?code=1", "app://localhost/#code=1"},
      {"outer blanks", " \x01https://quendarimox.app/?code=1\n ", "app://localhost/#code=1"},
      {"upper case, default port", "HTTPS://QUENDARIMOX.APP:443/?code=1", "app://localhost/#code=1"},
      {"default port with zeros", "https://quendarimox.app:0443/?code=1", "app://localhost/#code=1"},
      {"percent-encoded dot in the host", "https://quendarimox%2Eapp/?code=1", "app://localhost/#code=1"},
      {"full-width letter in the host", "https://\xef\xbd\x91uendarimox.app/?code=1", "app://localhost/#code=1"},
      {"dot segments give the root", "https://quendarimox.app/a/%2e%2E?code=1", "app://localhost/#code=1"},
      {"empty user information", "https://:@quendarimox.app/?code=1", "app://localhost/#code=1"},
      {"@ only in the query", "https://quendarimox.app/?next=@evil.example", "app://localhost/#next=@evil.example"},
      {"raw blank in the fragment", "https://quendarimox.app/#a b", "app://localhost/#a%20b"},
      {"user name with an empty password", "https://user:@quendarimox.app/?code=1", allow},
      {"user information before a backslash", "https://quendarimox.app@evil.example\\/?code=1", allow},
      {"trailing dot on the host", "https://quendarimox.app./?code=1", allow},
      {"host under an evil domain", "https://quendarimox.app.evil/?code=1", allow},
      {"Unicode look-alike host", "https://quendarim\xc3\xb6x.app/?code=1", allow},
      {"A-label host", "https://xn--quendarimx-mcb.app/?code=1", allow},
      {"IPv4 number form", "https://0x7f000001/?code=1", allow},
      {"port 443 on plain http", "http://quendarimox.app:443/?code=1", allow},
      {"other default port", "https://quendarimox.app:80/?code=1", allow},
      {"forbidden host code point", "https://quendarimox.app^/?code=1", allow},
  };
  for (const auto& r : rows) EXPECT_EQ(web_return_target(r.url), r.target) << r.what << ": " << r.url;
}

// Records where the main window is sent.
class NavigationRecorder : public qdx::test::FakeWindow {
 public:
  // The test does not rely on which thread calls this, so the list grows under the lock and the
  // waiter is woken after the push.
  void navigate(std::string url) override {
    std::lock_guard lock(mu);
    urls.push_back(std::move(url));
    cv.notify_all();
  }

  // Guards urls; the test holds it while it checks and reads the list.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> urls;
};

TEST(WebReturnFilter, BlocksReturnAndNavigatesMain) {
  auto app = std::make_shared<qdx::test::FakeApp>();
  auto main = std::make_shared<NavigationRecorder>();
  app->put_window("main", main);
  auto filter = web_return_filter(app);

  EXPECT_TRUE(filter("https://example.com/"));
  EXPECT_FALSE(filter("https://quendarimox.app/?code=42&state=s"));

  std::unique_lock lock(main->mu);
  // The wait gives up the lock while it sleeps, and tests the predicate first, so a navigation
  // that came before the wait is not missed. The 30 seconds only limit how long a failing run
  // takes.
  ASSERT_TRUE(main->cv.wait_for(lock, std::chrono::seconds(30), [&] { return !main->urls.empty(); }));
  // Comparing the whole list also shows that the example.com page sent the window nowhere up to
  // here.
  EXPECT_EQ(main->urls, std::vector<std::string>{"app://localhost/#code=42&state=s"});
}

// Stopping the page must not depend on being able to navigate: the return address is blocked even
// when there is no window to send on.
TEST(WebReturnFilter, WithoutMainWindowStillBlocks) {
  auto app = std::make_shared<qdx::test::FakeApp>();
  auto filter = web_return_filter(app);
  EXPECT_FALSE(filter("https://quendarimox.app/"));
  // An empty weak_ptr locks to null, just as one does whose app has been destroyed.
  std::weak_ptr<qdx::shell::App> gone;
  EXPECT_FALSE(web_return_filter(gone)("https://quendarimox.app/"));
}

}  // namespace
