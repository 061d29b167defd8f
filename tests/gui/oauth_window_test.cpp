// The sign-in window in the real shell under Xvfb, against a provider on
// port 443 in a network namespace of the test's own (the binary starts
// itself again inside one): capture through a 302 and a script, the user's
// close, later sign-ins while the first waits, and the time limit.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "config/app_context.h"
#include "shell/shell.h"
#include "support/file_setup.h"
#include "support/gui_app.h"
#include "trust/oauth/commands.h"
#include "trust/oauth/limits.h"
#include "trust/oauth/sign_in_window.h"

namespace {

namespace shell = qdx::shell;
namespace config = qdx::config;

// Inside the namespace with the provider, or started again in one, before
// this file's tests begin.
[[maybe_unused]] const bool kRestarted = qdx::test::before_file_tests(__FILE__, [] {
  if (getenv("QDX_SIGN_IN_NETNS")) return;
  setenv("QDX_SIGN_IN_NETNS", "1", 1);
  // The 600 s limit becomes 30 s: short enough to wait for, long enough
  // for a window to load its page on a busy machine.
  setenv("QDX_TIME_SCALE", "0.05", 1);
  std::ifstream cmdline("/proc/self/cmdline");
  std::vector<std::string> args{"unshare", "-m", "-n", "bash", std::string(QDX_TEST_PEERS) + "/sign_in_netns.sh",
                                "/proc/self/exe"};
  std::string arg;
  bool first = true;
  while (std::getline(cmdline, arg, '\0')) {
    if (!first) args.push_back(arg);
    first = false;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) args[5] = std::string(self, static_cast<std::size_t>(n));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp("unshare", argv.data());
  // Not restarted: the tests see no namespace.
  unsetenv("QDX_SIGN_IN_NETNS");
});

bool in_namespace() { return getenv("QDX_SIGN_IN_NETNS") != nullptr; }

// The provider's host is an address: the web view's network process does
// not resolve names through the namespace's /etc/hosts.
const std::string kAuthorize =
    "https://127.0.0.1/v1/authorize?client_id=c&redirect_uri=https%3A%2F%2Fquendarimox.app%2F&state=s1";

using namespace std::chrono_literals;

// Polls from the test's thread while the shell's loop runs.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

// Each test body runs on a thread of its own while the shell's loop runs
// on the main thread, as in the program.
class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_namespace()) << "unshare -m -n failed";
    shell::Builder b;
    // Calls from pages reach the commands as in the program: the shell's
    // gate decides first.
    b.invoke_handler([this](shell::Invocation& inv) { return table.dispatch(inv); });
    auto built = b.build(config::generated_context(shell::embedded_asset_provider()));
    ASSERT_TRUE(built.ok()) << built.error();
    application = std::move(built.value());
    app = application->handle();
    for (const auto& r : qdx::trust::oauth::command_rows()) table.add(r);
    auto hosts = qdx::trust::oauth::sign_in_hosts();
    hosts.webex_api = "127.0.0.1";
    qdx::trust::oauth::set_sign_in_hosts(hosts);
  }
  void in_loop(std::function<void()> body) {
    std::thread worker;
    application->run([&](shell::App&, shell::RunEvent ev) {
      if (ev != shell::RunEvent::Ready) return;
      // "main" keeps the program running between sign-in windows and
      // becomes their owner.
      EXPECT_TRUE(qdx::test::open_stand_in_main(*app));
      worker = std::thread([&] {
        body();
        for (auto& w : app->windows()) w->destroy();
        wait_until([&] { return app->windows().empty(); }, 2s);
        app->exit(0);
      });
    });
    if (worker.joinable()) worker.join();
    application.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  template <class T>
  T on_gui(std::function<T()> fn) {
    std::promise<T> p;
    app->run_on_gui([&] { p.set_value(fn()); });
    return p.get_future().get();
  }

  struct Pending {
    std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
    std::shared_future<std::string> answer = promise->get_future().share();
    bool answered() const { return answer.wait_for(0s) == std::future_status::ready; }
  };
  Pending sign_in(const std::string& url, const std::string& title = "Webex verbinden") {
    Pending p;
    shell::Invocation inv{"oauth_window", shell::Json{{"url", url}, {"title", title}}, {}, nullptr, app,
                          [pr = p.promise](shell::Answer r) {
                            pr->set_value((r.kind == shell::Answer::Kind::Ok ? "ok " : "err ") + r.value.dump());
                          }};
    EXPECT_TRUE(table.dispatch(inv));
    return p;
  }
  std::string answer_of(const Pending& p, std::chrono::seconds limit = 60s) {
    if (p.answer.wait_for(limit) != std::future_status::ready) return "(no answer)";
    return p.answer.get();
  }
  bool window_open() { return app->window("anmeldung") != nullptr; }

  std::unique_ptr<shell::Application> application;
  std::shared_ptr<shell::App> app;
  qdx::CommandTable table;
};

TEST_F(SignInWindow, CaptureThroughRedirectAndScript) {
  in_loop([&] {
    for (const char* mode : {"", "&mode=script"}) {
      auto p = sign_in(kAuthorize + mode);
      EXPECT_EQ(answer_of(p), "ok \"https://quendarimox.app/?code=abc&state=s1\"") << mode;
      EXPECT_TRUE(wait_until([&] { return !window_open(); })) << "the window goes after the capture";
    }
  });
}

TEST_F(SignInWindow, ProviderPageGetsNoCommandsAndNoWindows) {
  in_loop([&] {
    EXPECT_EQ(answer_of(sign_in(kAuthorize + "&mode=command")), "ok \"https://quendarimox.app/?probe=refused\"");
    EXPECT_EQ(answer_of(sign_in(kAuthorize + "&mode=popup")), "ok \"https://quendarimox.app/?probe=blocked\"");
    EXPECT_TRUE(wait_until([&] { return app->windows().size() == 1; })) << "only \"main\" is left";
  });
}

TEST_F(SignInWindow, WindowSettings) {
  in_loop([&] {
    auto p = sign_in(kAuthorize + "&mode=stay", std::string("Slack\n") + std::string(100, 'x'));
    ASSERT_TRUE(wait_until([&] { return window_open(); }));
    auto w = app->window("anmeldung");
    using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    ASSERT_TRUE(wait_until([&] { return on_gui<bool>([&] { return w->is_visible().value_or(false); }); }));
    EXPECT_EQ(on_gui<Size>([&] { return w->inner_size(); }), Size(std::pair<std::uint32_t, std::uint32_t>(560, 760)));
    w->close();
    EXPECT_EQ(answer_of(p), "err \"abgebrochen\"");
  });
}

TEST_F(SignInWindow, UserClosesTheWindow) {
  in_loop([&] {
    auto p = sign_in(kAuthorize + "&mode=stay");
    ASSERT_TRUE(wait_until([&] { return window_open(); }));
    ASSERT_EQ(app->window("anmeldung")->close(), std::nullopt);
    EXPECT_EQ(answer_of(p), "err \"abgebrochen\"");
    EXPECT_FALSE(window_open());
  });
}

TEST_F(SignInWindow, SecondSignInReplacesTheFirst) {
  in_loop([&] {
    auto first = sign_in(kAuthorize + "&mode=stay");
    ASSERT_TRUE(wait_until([&] { return window_open(); }));
    auto first_window = app->window("anmeldung");
    auto second = sign_in(kAuthorize + "&mode=stay");
    EXPECT_EQ(answer_of(first), "err \"abgebrochen\"");
    ASSERT_TRUE(wait_until([&] { return window_open() && app->window("anmeldung") != first_window; }));
    wait_until([] { return false; }, 300ms);
    EXPECT_TRUE(window_open()) << "the first call's ending left the second window alone";
    EXPECT_FALSE(second.answered());
    app->window("anmeldung")->close();
    EXPECT_EQ(answer_of(second), "err \"abgebrochen\"");
  });
}

TEST_F(SignInWindow, OfThreeSignInsInARowTheNewestWins) {
  in_loop([&] {
    for (int round = 0; round < 4; ++round) {
      auto first = sign_in(kAuthorize + "&mode=stay");
      auto second = sign_in(kAuthorize + "&mode=stay");
      auto third = sign_in(kAuthorize + "&mode=stay");
      EXPECT_EQ(answer_of(first), "err \"abgebrochen\"") << round;
      EXPECT_EQ(answer_of(second), "err \"abgebrochen\"") << round;
      ASSERT_TRUE(wait_until([&] { return window_open(); })) << round;
      wait_until([] { return false; }, 200ms);
      EXPECT_FALSE(third.answered()) << round;
      app->window("anmeldung")->close();
      EXPECT_EQ(answer_of(third), "err \"abgebrochen\"") << round;
      EXPECT_TRUE(wait_until([&] { return !window_open(); })) << round;
    }
  });
}

// The window's own limit, shorter than the command's 30 s here: the wait
// is the same code, and a test of its own need not sit out the long one.
TEST_F(SignInWindow, TimeLimit) {
  in_loop([&] {
    auto limit = qdx::trust::oauth::SignInWindowLimits::standard(0.005).overall;
    Pending p;
    gint64 start = g_get_monotonic_time();
    app->run_on_gui([&, pr = p.promise, limit] {
      qdx::trust::oauth::SignInWindowLimits limits;
      limits.overall = limit;
      qdx::trust::oauth::run_sign_in_window(app, kAuthorize + "&mode=stay", "Webex verbinden", limits,
                                            [pr](shell::Answer r) {
                                              pr->set_value((r.kind == shell::Answer::Kind::Ok ? "ok " : "err ") +
                                                            r.value.dump());
                                            });
    });
    EXPECT_EQ(answer_of(p), "err \"Zeitüberschreitung bei der Anmeldung\"");
    EXPECT_GE(g_get_monotonic_time() - start, std::chrono::microseconds(limit).count() - 200000);
    EXPECT_TRUE(wait_until([&] { return !window_open(); }, 5s));
  });
}

TEST_F(SignInWindow, RefusedBeforeAnyWindow) {
  in_loop([&] {
    auto p = sign_in("https://127.0.0.1/v1/authorize/?redirect_uri=https%3A%2F%2Fquendarimox.app%2F");
    EXPECT_EQ(answer_of(p), "err \"Anmeldeseite nicht erlaubt\"");
    EXPECT_FALSE(window_open());
  });
}

}  // namespace
