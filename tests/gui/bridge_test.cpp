// The call bridge in a real WebKitGTK window: the embedded page calls own and
// module commands through the real permission gate and dispatcher, events go
// round, and a page loaded from the network is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/launch/launch.h"
#include "config/app_context.h"
#include "gui/page_driver.h"
#include "shell/shell.h"

namespace {

using Json = nlohmann::json;

// A loopback HTTP server: serves one remote page and collects reports.
class ReportServer {
 public:
  // The port stays 0 for bind, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so port() is valid once the constructor returns and
  // early connections wait in the queue.
  explicit ReportServer(std::string remote_page) : page_(std::move(remote_page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: stop_ is set first, then shutdown wakes a blocked accept so that loop()
  // ends, and only then can join return.
  ~ReportServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Called on the server's thread, not the GUI thread. Set it before the first page can report,
  // since loop() reads it without a lock.
  std::function<void(const std::string& path, const std::string& body)> on_report;

 private:
  // Serves one connection at a time and closes it after a single answer, so reports arrive one
  // after another.
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      std::string req;
      char buf[8192];
      // npos means that the end of the header has not been seen yet; afterwards this is the full
      // request size in bytes.
      std::size_t need = std::string::npos;
      while (true) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto head_end = req.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        if (need == std::string::npos) {
          std::size_t cl = 0;
          auto p = req.find("Content-Length: ");
          if (p == std::string::npos) p = req.find("content-length: ");
          // The header name with its colon and space is 16 characters long, and stoul stops at the
          // line end after the digits.
          if (p != std::string::npos) cl = std::stoul(req.substr(p + 16));
          // With the blank line found at 100 and a Content-Length of 20, the request is complete
          // at 100 + 4 + 20 = 124 bytes. Without a length header the body counts as empty.
          need = head_end + 4 + cl;
        }
        if (req.size() >= need) break;
      }
      // The path is the text between the first two spaces: "POST /report-remote HTTP/1.1" gives
      // "/report-remote".
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string body = req.substr(std::min(req.size(), req.find("\r\n\r\n") + 4));
      std::string resp;
      if (req.rfind("GET", 0) == 0) {
        resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) +
               "\r\nConnection: close\r\n\r\n" + page_;
      } else {
        resp = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
      }
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
      // The page has its answer before the callback runs, so its fetch does not wait for the next
      // test step.
      if (req.rfind("POST", 0) == 0 && on_report) on_report(path, body);
    }
  }

  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each call records its outcome instead of stopping the script, so one refusal does not hide the
// next. A rejected value that is not an Error is kept as it is, which lets the test compare the
// refusal text exactly.
const char* kRemotePage = R"(<!doctype html><html><body><script>
(async () => {
  const out = [];
  const calls = [['spellcheck_configure', {enabled: true, languages: []}],
                 ['plugin:app|version', {}],
                 ['plugin:event|listen', {event: 'x', handler: 1}]];
  for (const [cmd, args] of calls) {
    try { out.push({cmd, ok: true, value: await window.__QDX__.invoke(cmd, args)}); }
    catch (e) { out.push({cmd, ok: false, value: e instanceof Error ? String(e) : e}); }
  }
  await fetch('/report-remote', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";

// Turns the list of results into an object keyed by "name", or by "cmd" for the remote page's
// entries. If a key occurs twice, the later entry wins.
Json by_name(const Json& results) {
  Json out = Json::object();
  for (const auto& r : results) out[r.value("name", r.value("cmd", ""))] = r;
  return out;
}

// Each report starts the next step: the main page reports, a second window opens and reports, then
// the main window goes to the remote page, whose report ends the run with code 0.
TEST(Bridge, CommandsEventsAndRefusalsInRealWindows) {
  ReportServer server(kRemotePage);
  // Filled only in tasks given to run_on_gui and read after run() has returned, so it needs no
  // lock.
  std::map<std::string, Json> reports;  // step -> results
  std::atomic<int> own_calls_while_remote{0};
  std::atomic<bool> remote_step{false};

  qdx::shell::Builder builder;
  builder.invoke_handler([&](qdx::shell::Invocation& inv) {
    if (remote_step) ++own_calls_while_remote;
    return qdx::dispatch_command(inv);
  });

  // Empty until the application is built; the server's thread and the watchdog lock it for each
  // use instead of holding the application handle throughout.
  std::weak_ptr<qdx::shell::App> app_weak;
  // The address carries the report port and the step name, as the port is known only at run time.
  auto page = [&](const std::string& step) {
    return "app://localhost/index.html?report=" + std::to_string(server.port()) + "&step=" + step;
  };
  std::string step = "main";
  server.on_report = [&](const std::string& path, const std::string& body) {
    auto app = app_weak.lock();
    if (!app) return;
    // The path and body are copied because they are locals of the server's loop and may be gone
    // when the task runs; the copied app keeps the handle alive until then.
    app->run_on_gui([&, path, body, app] {
      // Stored under the current step before the branches below advance it. Malformed JSON gives a
      // discarded value instead of an exception.
      reports[path == "/report-remote" ? "remote" : step] = Json::parse(body, nullptr, false);
      if (step == "main") {
        step = "fenster";
        qdx::shell::WindowBuilder b("fenster-1a", page("fenster"));
        auto w = b.build(*app);
        ASSERT_TRUE(w.ok()) << w.error();
      } else if (step == "fenster") {
        step = "remote";
        // Set before navigating, so that even the remote page's first call would be counted.
        remote_step = true;
        app->window("main")->navigate("http://127.0.0.1:" + std::to_string(server.port()) + "/remote.html");
      } else {
        app->exit(0);
      }
    });
  };

  builder.setup([&](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    qdx::shell::WindowBuilder b("main", page("main"));
    auto w = b.build(app);
    if (!w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });

  auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  // Must be set before run(), because a report that finds no handle is dropped and the chain of
  // steps would stop there.
  app_weak = application->handle();
  std::atomic<bool> finished{false};
  // 600 waits of 100 ms give the pages about a minute; then exit(1) ends the run and the code
  // check fails instead of the test hanging.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto app = app_weak.lock(); app && !finished) app->exit(1);
  });
  int code = application->run([](qdx::shell::App&, qdx::shell::RunEvent) {});
  // Set before join, so the watchdog leaves its loop at the next check and does not call exit(1).
  finished = true;
  watchdog.join();
  ASSERT_EQ(code, 0) << "not all pages reported";

  Json main = by_name(reports["main"]);
  EXPECT_EQ(main["name"]["value"], "quendarimox.app");
  EXPECT_EQ(main["version"]["value"], "0.25.6");
  EXPECT_TRUE(main["spellcheck"]["ok"].get<bool>());
  EXPECT_EQ(main["spellcheck"]["value"], nullptr);
  EXPECT_EQ(main["missing-key"]["value"],
            "invalid args `enabled` for command `spellcheck_configure`: command spellcheck_configure missing "
            "required key enabled");
  EXPECT_EQ(main["unknown"]["value"], "Command Mail_call not found");
  EXPECT_EQ(main["acl"]["value"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(main["event"]["value"], (Json{{"n", 1}, {"text", "Grüße"}}));

  // A separate window may use events and own commands, not the app module.
  Json fenster = by_name(reports["fenster"]);
  EXPECT_EQ(fenster["version"]["value"], "Command plugin:app|version not allowed by ACL");
  EXPECT_TRUE(fenster["spellcheck"]["ok"].get<bool>());
  EXPECT_EQ(fenster["event"]["value"], (Json{{"n", 1}, {"text", "Grüße"}}));

  // A page from the network reaches nothing, and never the dispatcher.
  Json remote = by_name(reports["remote"]);
  EXPECT_EQ(remote["spellcheck_configure"]["value"], "Command spellcheck_configure not allowed by ACL");
  EXPECT_EQ(remote["plugin:app|version"]["value"], "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(remote["plugin:event|listen"]["value"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(own_calls_while_remote.load(), 0);
}

// The page reads an answer's keys in the order the native side wrote them.
TEST(Bridge, LaunchTakeKeepsItsKeyOrder) {
  qdx::shell::Builder builder;
  builder.manage<qdx::app::launch::Pending>();
  builder.invoke_handler([](qdx::shell::Invocation& inv) { return qdx::dispatch_command(inv); });
  builder.setup([](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    qdx::shell::WindowBuilder b("main", "index.html?w=main");
    if (auto w = b.build(app); !w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  std::vector<std::string> seen;
  // Only Ready starts the work; other events return at once.
  int code = application->run([&](qdx::shell::App& app, qdx::shell::RunEvent ev) {
    if (ev != qdx::shell::RunEvent::Ready) return;
    app.run_on_gui([&app, &seen] {
      // The view is found by the query part that the setup hook put into the window's address.
      WebKitWebView* view = qdx::test::view_with_uri_part("w=main");
      EXPECT_TRUE(view && qdx::test::wait_for_bridge(view));
      auto take = [&] {
        // The page itself turns the answer into text. As a parsed Json object its keys would be
        // sorted, and the order under test would be lost.
        Json t = qdx::test::run_in_page(view, "return JSON.stringify(await window.__QDX__.invoke('launch_take'));",
                                        nullptr);
        // An answer that is not a string is kept as a dump, so a failed call shows up in the
        // comparison below.
        seen.push_back(t.is_string() ? t.get<std::string>() : t.dump());
      };
      if (view) {
        // Taken once before anything is stored, to get the empty answer with all its keys.
        take();
        // The first argument does not show up in the answer; the mailto address is kept whole, and
        // "--neu=termin" becomes the action "termin".
        qdx::app::launch::store_launch_request(
            app, qdx::app::launch::parse_launch_args({"p", "mailto:b@example.test", "--neu=termin"}, ""), false);
        take();
      }
      // Also reached when no view was found, so that case fails on the size of seen instead of
      // hanging.
      app.exit(0);
    });
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seen.size(), 2u);
  // Sorted keys would begin with "action", so this text matches only if the written order
  // survived.
  EXPECT_EQ(seen[0], R"({"mailto":null,"files":[],"attach":[],"action":null})");
  EXPECT_EQ(seen[1], R"({"mailto":"mailto:b@example.test","files":[],"attach":[],"action":"termin"})");
}

}  // namespace
