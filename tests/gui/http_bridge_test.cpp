// The HTTP module behind the real bridge: a local page of the main window
// fetches from the loopback HTTPS peer through plugin:http, streams a large
// body into the page chunk by chunk, and is refused a URL outside its
// scope. The page is served by a front end of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "gui/page_driver.h"
#include "shell/modules/http.h"
#include "shell/shell.h"
#include "unit/shell/modules/https_peer.h"

namespace {

using Json = nlohmann::json;

// Both tests load this page. The script sits in the head and runs on each load, so what it does is
// decided by the query of the address alone.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><script src="/t.js"></script></head><body></body></html>)";

// Without a "report" parameter the script returns at once, which leaves the pages of the second
// test idle. A request goes through three calls: fetch gives the rid, fetch_send the head, and
// fetch_read_body one chunk per call until an empty one marks the end. Each case catches its own
// error, so a failure lands in the report and the POST still goes out. The no-cors mode with a
// plain string body keeps the browser from sending a preflight first.
const char* kScript = R"JS(
(async () => {
  const q = new URLSearchParams(location.search);
  if (!q.get('report')) return;
  const inv = (c, a) => window.__QDX__.invoke(c, a);
  const out = {};
  async function fetchAll(url, keep) {
    const t0 = performance.now();
    const rid = await inv('plugin:http|fetch', {url});
    const head = await inv('plugin:http|fetch_send', {rid});
    const parts = [];
    let n = 0, chunks = 0, sum = 0;
    for (;;) {
      const c = await inv('plugin:http|fetch_read_body', {rid});
      if (c.byteLength === 0) break;
      n += c.byteLength;
      chunks++;
      const v = new Uint8Array(c);
      sum = (sum + v[0] + v[v.length - 1]) % 65536;
      if (keep) parts.push(v);
    }
    const r = {status: head.status, headers: head.headers, bytes: n, chunks, sum, ms: performance.now() - t0};
    if (keep) r.text = new TextDecoder().decode(parts.length ? parts[0] : new Uint8Array());
    return r;
  }
  try { out.hello = await fetchAll(q.get('hello'), true); } catch (e) { out.hello = {error: String(e)}; }
  try { await inv('plugin:http|fetch', {url: q.get('plain')}); out.refused = 'not refused'; }
  catch (e) { out.refused = String(e); }
  try { out.big = await fetchAll(q.get('big'), false); } catch (e) { out.big = {error: String(e)}; }
  await fetch('http://127.0.0.1:' + q.get('report') + '/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(out)});
})();
)JS";

class TestFrontEnd : public qdx::config::AssetProvider {
 public:
  // The paths are compared whole, so the query of a window's address must not be part of them. Any
  // other path has no asset.
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/index.html") return std::string(kPage);
    if (path == "/t.js") return std::string(kScript);
    return std::nullopt;
  }
  const std::vector<std::string>& script_hashes() const override { return hashes_; }

 private:
  std::vector<std::string> hashes_;
};

// Takes one POST and hands its body over.
class FetchReportServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a page that connects early waits in the queue.
  FetchReportServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The shutdown wakes the thread from its blocking accept, whose error ends the loop. Without it
  // the join could wait forever.
  ~FetchReportServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Called on the server's own thread and read without a lock, so it must be set before a client
  // can connect.
  std::function<void(std::string)> on_report;

 private:
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[65536];
      // Stays npos until the blank line after the headers has arrived, and then holds the full
      // length of the request.
      std::size_t need = std::string::npos;
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) {
          std::size_t cl = 0;
          // Both spellings are 16 characters long with their colon and blank, hence the fixed
          // offset; stoul stops at the line end. With no such header the body counts as empty.
          for (const char* key : {"Content-Length: ", "content-length: "})
            if (auto p = req.find(key); p != std::string::npos) cl = std::stoul(req.substr(p + 16));
          // With the blank line found at 120 and a Content-Length of 300, the request is complete
          // at 120 + 4 + 300 = 424 bytes.
          need = end + 4 + cl;
        }
        if (req.size() >= need) break;
      }
      // Every connection gets this answer before the body is handed over, because the handover may
      // end the program while the page still waits for its reply.
      const char* resp = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
      (void)!::write(c, resp, std::strlen(resp));
      ::close(c);
      auto end = req.find("\r\n\r\n");
      // The rfind from position 0 tests for a prefix. Requests of another method are answered but
      // not reported.
      if (req.rfind("POST", 0) == 0 && end != std::string::npos && on_report) on_report(req.substr(end + 4));
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Makes a whole URL fit into one query value: "/big?n=5" becomes "%2Fbig%3Fn%3D5". The unsigned
// char matters, as isalnum is undefined for negative values and a byte must print as two hex
// digits.
std::string encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST(HttpBridge, ThePageFetchesThroughTheModule) {
  qdx::test::HttpsPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.why();
  // QDX_BRIDGE_FETCH_MIB measures other sizes (the benchmark's 50 MiB).
  const char* mib = std::getenv("QDX_BRIDGE_FETCH_MIB");
  // The shift turns MiB into bytes: 24 becomes 25165824.
  const std::size_t big = std::size_t(mib ? std::atoi(mib) : 24) << 20;
  FetchReportServer reports;
  Json report;
  // Filled in after the build, since the report callback is set up before the application exists.
  // Until then a lock gives null and a report is dropped.
  std::weak_ptr<qdx::shell::App> weak;
  reports.on_report = [&](std::string body) {
    auto app = weak.lock();
    if (!app) return;
    // The body and the handle are captured by value because the task runs after the callback may
    // have returned. The report is written on the GUI thread and read after the run has ended, so
    // it needs no lock.
    app->run_on_gui([&, body, app] {
      report = Json::parse(body, nullptr, false);
      app->exit(0);
    });
  };

  qdx::shell::modules::HttpSettings hs;
  hs.limits = qdx::shell::modules::HttpLimits::standard(1.0);
  if (const char* c = std::getenv("QDX_BRIDGE_CHUNK_MIB")) {
    hs.limits.chunk = std::size_t(std::atoi(c)) << 20;
    // The buffer keeps room for two chunks: 4 MiB chunks get a buffer of 8 MiB.
    hs.limits.buffer = 2 * hs.limits.chunk;
  }
  qdx::shell::Builder builder;
  builder.module("http", qdx::shell::modules::make_http_module(hs));
  builder.setup([&](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    // The "plain" address names the same peer and port as the others but with http, so the refusal
    // cannot come from a missing server.
    std::string url = "app://localhost/index.html?report=" + std::to_string(reports.port()) +
                      "&hello=" + encode(peer.url("/hello")) +
                      "&plain=" + encode("http://127.0.0.1:" + std::to_string(peer.port()) + "/hello") +
                      "&big=" + encode(peer.url("/big?n=" + std::to_string(big)));
    qdx::shell::WindowBuilder b("main", url);
    auto w = b.build(app);
    if (!w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(std::make_unique<TestFrontEnd>()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  weak = application->handle();
  std::atomic<bool> finished{false};
  // Gives the page 1200 steps of 100 ms, two minutes, then ends the run with code 1. It looks at
  // the flag in each step, so a finished run waits for it no longer than about one step.
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto app = weak.lock(); app && !finished) app->exit(1);
  });
  int code = application->run([](qdx::shell::App&, qdx::shell::RunEvent) {});
  finished = true;
  // Joined before the first assertion after the run, since a failing one returns and destroying a
  // joinable thread would terminate the process.
  watchdog.join();
  ASSERT_EQ(code, 0) << "the page did not report";

  EXPECT_EQ(report["hello"]["status"], 200) << report.dump();
  EXPECT_EQ(report["hello"]["text"], "hello") << report.dump();
  EXPECT_TRUE(report["refused"].get<std::string>().starts_with("URL nicht erlaubt")) << report.dump();
  EXPECT_EQ(report["big"]["bytes"], big) << report.dump();
  // More than one chunk shows that the body was streamed, so a size set through the environment
  // must exceed what a single read returns.
  EXPECT_GT(report["big"]["chunks"].get<int>(), 1) << report.dump();
  std::printf("page fetch of %zu MiB through the bridge: %.0f ms in %d chunks\n", big >> 20,
              report["big"]["ms"].get<double>(), report["big"]["chunks"].get<int>());
}

// The page fills every place with requests it never finishes: most never
// sent, a few sent with a body larger than the buffer and never read. Then
// every later fetch is refused; a reload, or the window's end, must end
// them all so that the next page can fetch again.
const char* kFill = R"JS(
  const inv = (c, a) => window.__QDX__.invoke(c, a);
  let made = 0, refused = null;
  for (let i = 0; i < 80 && refused === null; ++i) {
    try {
      const rid = await inv('plugin:http|fetch', {url: i < 4 ? arg.big : arg.hello});
      ++made;
      if (i < 4) await inv('plugin:http|fetch_send', {rid});
    } catch (e) { refused = String(e); }
  }
  return {made, refused};
)JS";

// Runs one request to its end and returns any error as a value, so a place still held by an
// earlier page shows up in the comparison with its message.
const char* kFetchHello = R"JS(
  const inv = (c, a) => window.__QDX__.invoke(c, a);
  try {
    const rid = await inv('plugin:http|fetch', {url: arg.hello});
    const head = await inv('plugin:http|fetch_send', {rid});
    let text = '';
    for (;;) {
      const body = await inv('plugin:http|fetch_read_body', {rid});
      if (body.byteLength === 0) break;
      text += new TextDecoder().decode(new Uint8Array(body));
    }
    return {status: head.status, text};
  } catch (e) { return {error: String(e)}; }
)JS";

TEST(HttpBridge, ForgottenRequestsEndWithTheirPage) {
  qdx::test::HttpsPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.why();
  const Json urls = {{"hello", peer.url("/hello")}, {"big", peer.url("/big?n=" + std::to_string(9 << 20))}};
  qdx::shell::Builder builder;
  builder.module("http", qdx::shell::modules::make_http_module({{}, qdx::shell::modules::HttpLimits::standard(1.0)}));
  builder.setup([&](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    // A second window, so that closing "main" does not end the program.
    qdx::shell::WindowBuilder other("lesen-1a", "index.html?w=lesen");
    // Its address says "w=lesen", so the search for "w=main" cannot pick this window.
    other.visible(false);
    if (auto w = other.build(app); !w.ok()) return qdx::err(w.error());
    if (auto w = qdx::shell::WindowBuilder("main", "index.html?w=main").build(app); !w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(std::make_unique<TestFrontEnd>()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());

  // Each result stays null if its step is skipped, and the comparisons at the end then fail.
  Json filled, after_reload, filled_again, after_destroy;
  int code = application->run([&](qdx::shell::App& app, qdx::shell::RunEvent ev) {
    if (ev != qdx::shell::RunEvent::Ready) return;
    app.run_on_gui([&] {
      WebKitWebView* view = qdx::test::view_with_uri_part("w=main");
      if (view && qdx::test::wait_for_bridge(view)) {
        filled = qdx::test::run_in_page(view, kFill, urls, 60000);
        webkit_web_view_reload(view);
        // The reload runs in the loop. The old page has a bridge too, so it must be gone before
        // the wait below looks for one.
        qdx::test::pump(200);
        if (qdx::test::wait_for_bridge(view)) {
          after_reload = qdx::test::run_in_page(view, kFetchHello, urls);
          // Reaching the full count again shows that neither the first page's requests nor the
          // finished fetch still hold a place. It also fills the places for the window's end.
          filled_again = qdx::test::run_in_page(view, kFill, urls, 60000);
        }
        if (auto main = app.window("main")) main->destroy();
        qdx::test::pump(200);
        auto rebuilt = qdx::shell::WindowBuilder("main", "index.html?w=main").build(app);
        WebKitWebView* fresh = rebuilt.ok() ? qdx::test::view_with_uri_part("w=main") : nullptr;
        if (fresh && qdx::test::wait_for_bridge(fresh)) after_destroy = qdx::test::run_in_page(fresh, kFetchHello, urls);
      }
      // Reached on every path, so a missing view or bridge fails the comparisons instead of
      // leaving the run without an end.
      app.exit(0);
    });
  });
  ASSERT_EQ(code, 0);
  // Four requests are sent and sixty are not, and the 65th is refused. The script would try 80, so
  // a missing limit would show as 80 made and a null refusal.
  const Json full = {{"made", 64}, {"refused", "Zu viele offene Anfragen"}};
  EXPECT_EQ(filled, full);
  EXPECT_EQ(after_reload, (Json{{"status", 200}, {"text", "hello"}}));
  EXPECT_EQ(filled_again, full);
  EXPECT_EQ(after_destroy, (Json{{"status", 200}, {"text", "hello"}}));
}

}  // namespace
