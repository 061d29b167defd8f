// The sign-in window's checks that run before any window: allowed pages,
// the return address, the title, and what its web view may load; then its
// windows and watchers on a stand-in of the shell.
#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "support/fake_app.h"
#include "trust/oauth/commands.h"
#include "trust/oauth/sign_in_window.h"

namespace {

using qdx::trust::oauth::check_sign_in_address;

const std::string kRedirect = "redirect_uri=https%3A%2F%2Fquendarimox.app%2F";

TEST(SignInAddress, Table) {
  // The empty optional means the address may be opened; any other answer is the message that says
  // why not.
  const std::optional<std::string> ok;
  const std::string page = "Anmeldeseite nicht erlaubt", back = "Rücksprungadresse nicht erlaubt",
                    bad = "Ungültige Anmeldeadresse";
  struct Row {
    const char* what;
    std::string url;
    std::optional<std::string> answer;
  } rows[] = {
      {"Webex with encoded return among other pairs",
       "https://webexapis.com/v1/authorize?client_id=c&" + kRedirect + "&scope=spark%3Aall&state=s", ok},
      {"return address written plainly", "https://webexapis.com/v1/authorize?redirect_uri=https://quendarimox.app/",
       ok},
      {"Slack", "https://slack.com/oauth/v2/authorize?" + kRedirect, ok},
      {"groupware domain", "https://cloud.quendarimox.de/api/oauth/authorize?" + kRedirect, ok},
      {"groupware sub-host", "https://eu.cloud.quendarimox.de/api/oauth/authorize?" + kRedirect, ok},
      {"host case as written by the parser", "https://WebexAPIs.com/v1/authorize?" + kRedirect, ok},
      {"written-out port 443", "https://webexapis.com:443/v1/authorize?" + kRedirect, ok},
      {"fragment is no part of the check", "https://webexapis.com/v1/authorize?" + kRedirect + "#x", ok},
      {"first redirect_uri decides", "https://slack.com/oauth/v2/authorize?" + kRedirect + "&redirect_uri=x", ok},
      {"empty pieces skipped", "https://slack.com/oauth/v2/authorize?&&" + kRedirect, ok},
      {"trailing slash on the path", "https://webexapis.com/v1/authorize/?" + kRedirect, page},
      {"path case", "https://webexapis.com/V1/authorize?" + kRedirect, page},
      {"Webex sub-host", "https://api.webexapis.com/v1/authorize?" + kRedirect, page},
      {"Slack sub-host", "https://x.slack.com/oauth/v2/authorize?" + kRedirect, page},
      {"domain text without the dot", "https://evilcloud.quendarimox.de/api/oauth/authorize?" + kRedirect, page},
      {"Slack path on Webex", "https://webexapis.com/oauth/v2/authorize?" + kRedirect, page},
      {"port 8443", "https://webexapis.com:8443/v1/authorize?" + kRedirect, page},
      {"plain http", "http://webexapis.com/v1/authorize?" + kRedirect, page},
      {"no return address", "https://webexapis.com/v1/authorize?client_id=c", back},
      {"no query", "https://webexapis.com/v1/authorize", back},
      {"second redirect_uri does not count", "https://slack.com/oauth/v2/authorize?redirect_uri=x&" + kRedirect, back},
      {"without the final slash", "https://slack.com/oauth/v2/authorize?redirect_uri=https%3A%2F%2Fquendarimox.app",
       back},
      {"http return", "https://slack.com/oauth/v2/authorize?redirect_uri=http%3A%2F%2Fquendarimox.app%2F", back},
      {"return with port",
       "https://slack.com/oauth/v2/authorize?redirect_uri=https%3A%2F%2Fquendarimox.app%3A443%2F", back},
      {"plus is a blank", "https://slack.com/oauth/v2/authorize?redirect_uri=https://quendarimox.app/+", back},
      {"backslash ends the user part: the host is evil.example",
       "https://evil.example\\@webexapis.com/v1/authorize?" + kRedirect, page},
      {"tab inside the host is dropped", "https://webex\tapis.com/v1/authorize?" + kRedirect, ok},
      {"IPv4 number form of no allowed host", "https://0x7f.1/v1/authorize?" + kRedirect, page},
      {"full-width letter in an allowed host", "https://webex\xef\xbd\x81pis.com/v1/authorize?" + kRedirect, ok},
      {"dot segments resolved before the path check", "https://webexapis.com/v1/x/%2e%2e/authorize?" + kRedirect, ok},
      {"percent-encoded letter in the path", "https://webexapis.com/v1/%61uthorize?" + kRedirect, page},
      {"backslash after the groupware domain starts the path",
       "https://cloud.quendarimox.de\\.evil.example/api/oauth/authorize?" + kRedirect, page},
      {"forbidden code point in the host", "https://webexapis.com^/v1/authorize?" + kRedirect, bad},
      {"not a URL", "webexapis.com/v1/authorize?" + kRedirect, bad},
      {"empty", "", bad},
  };
  // Webex and Slack must match by whole host, while the groupware domain also admits sub-hosts,
  // but only after a dot. The checks work on the parsed URL: %2e%2e counts as a parent step, so
  // /v1/x/%2e%2e/authorize becomes /v1/authorize, whereas %61 stays encoded and the path no longer
  // matches. The parser reads a backslash in an https address as a slash, which ends the host
  // there.
  for (const auto& r : rows) EXPECT_EQ(check_sign_in_address(r.url), r.answer) << r.what << ": " << r.url;
}

TEST(SignInAddress, FormValue) {
  using qdx::trust::oauth::form_value;
  // Names are decoded before they are compared, so x%3Dy is found as x=y, and a pair splits at its
  // first equals sign. A name without one has an empty value, which differs from nullopt for a
  // name that does not occur. Broken escapes such as %zz stay as they are, and a decoded byte that
  // is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(form_value("a=1&b=2", "b"), "2");
  EXPECT_EQ(form_value("a&b=2", "a"), "");
  EXPECT_EQ(form_value("x%3Dy=1", "x=y"), "1");
  EXPECT_EQ(form_value("a=%zz%4", "a"), "%zz%4");
  EXPECT_EQ(form_value("a=%ff", "a"), "\xef\xbf\xbd");
  EXPECT_EQ(form_value("a=b=c", "a"), "b=c");
  EXPECT_EQ(form_value("", "a"), std::nullopt);
}

TEST(SignInWindow, Title) {
  using qdx::trust::oauth::sign_in_title;
  EXPECT_EQ(sign_in_title(std::string(100, 'x')), std::string(80, 'x'));
  // Control characters are dropped first; when nothing is left, the fallback title stands in, just
  // as for an empty title.
  EXPECT_EQ(sign_in_title("\n\t\r\n"), "Anmeldung");
  EXPECT_EQ(sign_in_title(""), "Anmeldung");
  EXPECT_EQ(sign_in_title("Webex\x7f verbinden\xc2\x85"), "Webex verbinden") << "DEL and C1 controls";
  std::string umlauts;
  for (int i = 0; i < 90; ++i) umlauts += "\xc3\xa4";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xc3\xa4";
  // Each ä takes two bytes, so 90 of them are 180 bytes and the cut leaves 160. A cut at 80 bytes
  // would keep only 40 letters.
  EXPECT_EQ(sign_in_title(umlauts), eighty) << "characters, not bytes";
}

// The return value says whether the web view may load the address; the callback receives a return
// address that was caught. In these rows a caught address is never loaded as well. Only the root
// path on the default port counts as the return address: /callback and port 8443 on the same host
// load like any other https page.
TEST(SignInWindow, Navigation) {
  struct Row {
    const char* url;
    bool allowed;
    bool captured;
    const char* written = nullptr;  // the captured text, when not url itself
  } rows[] = {
      {"HTTPS://Quendarimox.APP:443/?code=a b", false, true, "https://quendarimox.app/?code=a%20b"},
      {"https://quendarimox.app\\?code=abc", false, true, "https://quendarimox.app/?code=abc"},
      {"https://evil.example\\@quendarimox.app/?code=abc", true, false},
      {"https://quendarimox.app/?code=abc&state=s", false, true},
      {"https://quendarimox.app/?error=access_denied", false, true},
      {"https://quendarimox.app/", false, true},
      {"https://quendarimox.app/callback?code=abc", true, false},
      {"https://quendarimox.app:8443/?code=abc", true, false},
      {"https://webexapis.com/v1/login", true, false},
      {"about:blank", true, false},
      {"http://example.com/", false, false},
      {"data:text/html,hi", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"app://localhost/", false, false},
  };
  for (const auto& r : rows) {
    std::optional<std::string> got;
    bool allowed = qdx::trust::oauth::sign_in_navigation(r.url, [&](std::string a) { got = std::move(a); });
    EXPECT_EQ(allowed, r.allowed) << r.url;
    EXPECT_EQ(got.has_value(), r.captured) << r.url;
    if (got) {
      // The captured text is the parser's spelling: host in lower case, port 443 dropped, a blank
      // written as %20. Rows without a text of their own are already spelled that way.
      EXPECT_EQ(*got, r.written ? r.written : r.url);
    }
  }
}

// The shell as the sign-in sees it: windows that can be built and
// destroyed, window-event handlers, and a GUI thread that is a queue the
// test runs.
class SignInShell : public qdx::test::FakeApp {
 public:
  // Keeps a plain reference to its shell, so the shell has to outlive each window that is still
  // going to be destroyed or focused.
  class Win : public qdx::test::FakeWindow {
   public:
    Win(SignInShell& shell, std::string label) : FakeWindow(std::move(label)), shell_(shell) {}
    // The shell lets go of the window during this call, so a caller holds a shared_ptr of its own
    // until it returns. The empty result means no error.
    qdx::shell::OpError destroy() override {
      shell_.destroyed(label(), this);
      return std::nullopt;
    }
    void set_focus() override { shell_.focused = label(); }
    // The hook from the window's spec. A test calls it in place of a web view that is about to
    // load an address.
    std::function<bool(const std::string&)> navigation;

   private:
    SignInShell& shell_;
  };

  // Only queues the work, even when called from work that is running, so nothing happens until the
  // test calls run_gui. That lets a test place several calls before the first window is built.
  bool run_on_gui(std::function<void()> fn) override {
    queue_.push_back(std::move(fn));
    return true;
  }
  void run_gui() {
    while (!queue_.empty()) {
      // Taken out of the queue before it runs, because the function may queue more work, and a
      // growing vector would move its elements away under a reference. The loop also runs what was
      // added meanwhile.
      auto fn = std::move(queue_.front());
      queue_.erase(queue_.begin());
      fn();
    }
  }
  std::variant<std::shared_ptr<qdx::shell::Window>, std::string> build_window(
      const qdx::shell::WindowSpec& spec) override {
    // A label belongs to one window at a time, so a new sign-in window can only be built once the
    // previous one is destroyed. The string alternative of the result is the error.
    if (window(spec.label)) return std::string("label in use");
    auto w = std::make_shared<Win>(*this, spec.label);
    w->navigation = spec.navigation;
    put_window(spec.label, w);
    if (spec.focus) focused = spec.label;
    return std::shared_ptr<qdx::shell::Window>(w);
  }
  std::uint64_t add_window_event_handler(std::function<void(qdx::shell::WindowEvent&)> h) override {
    // The handler is stored under the same number that is returned next. Numbers are not used
    // twice, so removing an old one cannot hit a newer handler.
    handlers_.emplace(next_, std::move(h));
    return next_++;
  }
  void remove_window_event_handler(std::uint64_t id) override { handlers_.erase(id); }
  std::size_t handlers() const { return handlers_.size(); }
  // The cast is unchecked: a window under this label has to be a Win, as build_window makes it.
  // The result is null when there is none.
  std::shared_ptr<Win> sign_in_window() { return std::static_pointer_cast<Win>(window("anmeldung")); }
  // The label of the window that took the focus last.
  std::string focused;

 private:
  void destroyed(const std::string& label, Win* w) {
    // A window that was already destroyed, or whose label now belongs to a newer one, changes
    // nothing and sends no second event.
    if (window(label).get() != w) return;
    // The label is freed before the handlers hear of it, so a handler that looks the window up no
    // longer finds it.
    put_window(label, nullptr);
    qdx::shell::WindowEvent ev{label, qdx::shell::WindowEvent::Kind::Destroyed};
    // A handler may remove itself or others while it runs, which would invalidate an iterator over
    // the live map. With the copy, a handler removed during the round is still called in that
    // round.
    auto copy = handlers_;
    for (auto& [id, h] : copy) h(ev);
  }
  std::vector<std::function<void()>> queue_;
  std::map<std::uint64_t, std::function<void(qdx::shell::WindowEvent&)>> handlers_;
  std::uint64_t next_ = 1;
};

// Passes both the page check and the return address check, so a call with it gets as far as
// building a window.
const std::string kAuthorize = "https://webexapis.com/v1/authorize?" + kRedirect;

struct SignIns {
  std::shared_ptr<SignInShell> shell = std::make_shared<SignInShell>();
  qdx::CommandTable table;
  SignIns() {
    for (const auto& r : qdx::trust::oauth::command_rows()) table.add(r);
  }
  // Dispatches one oauth_window call and returns without running the GUI queue, so the window work
  // waits for run_gui. The answer is kept as JSON text, which is why the expected strings carry
  // quotes.
  std::shared_future<std::string> start() {
    // Shared with the callback, since the answer can come long after this function has returned. A
    // promise takes one value, so a second answer to the same call would throw.
    auto answer = std::make_shared<std::promise<std::string>>();
    qdx::shell::Invocation inv{"oauth_window", qdx::shell::Json{{"url", kAuthorize}, {"title", "x"}}, {}, nullptr,
                               shell, [answer](qdx::shell::Answer a) { answer->set_value(a.value.dump()); }};
    EXPECT_TRUE(table.dispatch(inv));
    return answer->get_future().share();
  }
};

bool answered(const std::shared_future<std::string>& f) {
  // A wait of zero only looks at the state. Calling get on a pending sign-in would block the
  // thread that has to run the GUI queue.
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(SignInWindow, TheNewestOfCallsInARowKeepsTheWindow) {
  SignIns s;
  // All three calls are made before the queue runs once, so the later ones exist before the first
  // can build its window.
  auto first = s.start(), second = s.start(), third = s.start();
  s.shell->run_gui();
  EXPECT_EQ(first.get(), "\"abgebrochen\"");
  EXPECT_EQ(second.get(), "\"abgebrochen\"");
  // Runs whatever was queued since the first pass, so the checks below see the settled state.
  s.shell->run_gui();
  ASSERT_TRUE(s.shell->sign_in_window());
  // The surviving call stays open as long as its window does; destroying the window is what
  // answers it.
  EXPECT_FALSE(answered(third));
  s.shell->sign_in_window()->destroy();
  EXPECT_EQ(third.get(), "\"abgebrochen\"");
}

TEST(SignInWindow, TheFocusStaysWithTheNewestSignIn) {
  SignIns s;
  // The window that gets the focus back at the end. It has to be a Win, because its set_focus is
  // what records the label in focused.
  s.shell->put_window("main", std::make_shared<SignInShell::Win>(*s.shell, "main"));
  auto first = s.start();
  s.shell->run_gui();
  EXPECT_EQ(s.shell->focused, "anmeldung");
  // The first call's end, queued while the second window is built, leaves
  // the focus where it is.
  auto second = s.start();
  s.shell->run_gui();
  EXPECT_EQ(first.get(), "\"abgebrochen\"");
  EXPECT_EQ(s.shell->focused, "anmeldung");
  // The last sign-in's end gives it back to the main window.
  s.shell->sign_in_window()->destroy();
  // Work queued by the window's end has to run before the focus is checked.
  s.shell->run_gui();
  EXPECT_EQ(second.get(), "\"abgebrochen\"");
  EXPECT_EQ(s.shell->focused, "main");
}

TEST(SignInWindow, EachSettledSignInTakesItsWatcherBack) {
  SignIns s;
  for (int i = 0; i < 20; ++i) {
    auto answer = s.start();
    s.shell->run_gui();
    // Held for the rest of the round: the navigation hook lives in the window, which may be closed
    // as a result of that very call.
    auto w = s.shell->sign_in_window();
    ASSERT_TRUE(w) << i;
    // Odd rounds end by the user closing the window, even ones by the return address being caught.
    // Round 4 calls the hook with ?code=4, which must not load, and that address becomes the
    // answer.
    if (i % 2)
      w->destroy();
    else
      EXPECT_FALSE(w->navigation("https://quendarimox.app/?code=" + std::to_string(i)));
    s.shell->run_gui();
    EXPECT_EQ(answer.get(), i % 2 ? "\"abgebrochen\"" : "\"https://quendarimox.app/?code=" + std::to_string(i) + "\"");
    EXPECT_FALSE(s.shell->sign_in_window()) << i;
  }
  // Both ways of ending have to remove the handler. If one of them forgot it, ten would be left
  // after the twenty rounds.
  EXPECT_EQ(s.shell->handlers(), 0u);
}

}  // namespace
