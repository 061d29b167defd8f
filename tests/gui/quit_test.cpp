// Quitting while a call waits on a user or a peer: the real shell with the
// program's command table, in a child process of its own, its last window
// closed while a loopback sign-in, a long transcription, a keyring that
// never answers or a privileged installer that never ends is pending, or
// after a keyring daemon died during its unlock prompt. The process must
// be gone within 2 s of its last window, the call answered (with its abort
// text when it was pending), and the single-instance name given up before
// the blocking pool is joined.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <whisper.h>

#include "app/command_table.h"
#include "base/base64.h"
#include "base/worker_pool.h"
#include "config/app_context.h"
#include "shell/desktop_services.h"
#include "shell/modules/updater.h"
#include "shell/shell.h"
#include "support/gui_app.h"
#include "support/minisign_key.h"
#include "support/private_bus.h"
#include "support/whisper_model.h"
#include "unit/desktop/dictation/dictation_fixture.h"

namespace {

// Called once, on the recognition's thread, when whisper.cpp first looks at
// the abort flag of a recognition.
std::function<void()> g_first_look;

struct Look {
  ggml_abort_callback real;
  void* data;
};

bool first_look(void* p) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (g_first_look) g_first_look();
  });
  auto* look = static_cast<Look*>(p);
  return look->real && look->real(look->data);
}

}  // namespace

// The test links with --wrap=whisper_full_with_state: the program's call
// comes here.
extern "C" int __real_whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params,
                                              const float* samples, int n_samples);
extern "C" int __wrap_whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params,
                                              const float* samples, int n_samples) {
  Look look{params.abort_callback, params.abort_callback_user_data};
  params.abort_callback = first_look;
  params.abort_callback_user_data = &look;
  return __real_whisper_full_with_state(ctx, state, params, samples, n_samples);
}

namespace {

namespace fs = std::filesystem;
namespace shell = qdx::shell;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAppId = "app.quendarimox.desktop";

// ---- the child: the program with one call pending ------------------------

class Child {
 public:
  Child(std::string which, int report) : which_(std::move(which)), report_(report) {}

  [[noreturn]] void play() {
    // One processor: a recognition of the long recording then takes
    // seconds on any machine.
    if (which_ == "transcription") qdx::desktop::dictation::test::quiet_single_processor();
    shell::Builder b;
    b.single_instance([](std::vector<std::string>, std::string) {});
    b.invoke_handler([](shell::Invocation& inv) { return qdx::dispatch_command(inv); });
    auto built = b.build(qdx::config::generated_context(shell::embedded_asset_provider()));
    if (!built.ok()) {
      say("error " + built.error());
      std::exit(1);
    }
    auto application = std::move(built.value());
    app_ = application->handle();
    int code = application->run([this](shell::App& app, shell::RunEvent ev) {
      if (ev == shell::RunEvent::Ready) ready(app);
      if (ev == shell::RunEvent::Exit) say("answer " + answer().value_or("(none)"));
    });
    // As the program ends.
    std::exit(code);
  }

 private:
  void say(const std::string& line) {
    std::lock_guard lock(say_mu_);
    const std::string l = line + "\n";
    if (::write(report_, l.data(), l.size()) < 0) {
    }
  }
  void answered(std::string text) {
    std::lock_guard lock(mu_);
    if (!answer_) answer_ = std::move(text);
  }
  std::optional<std::string> answer() {
    std::lock_guard lock(mu_);
    return answer_;
  }
  static std::string text_of(const shell::Answer& a) {
    return (a.kind == shell::Answer::Kind::Err ? "err " : "ok ") +
           (a.value.is_string() ? a.value.get<std::string>() : a.json_text());
  }
  // Through the program's command table, as a page's call comes.
  void call(const std::string& name, shell::Json args, std::function<void(const shell::Answer&)> then = {}) {
    shell::Invocation inv{name, std::move(args), {}, nullptr, app_, [this, then](shell::Answer a) {
                            if (then)
                              then(a);
                            else
                              answered(text_of(a));
                          }};
    if (!qdx::dispatch_command(inv)) answered("not handled");
  }

  void ready(shell::App& app) {
    if (!qdx::test::open_stand_in_main(app)) say("error no window");
    watch_the_name();
    int settle_ms = 500;
    if (which_ == "loopback") {
      call("oauth_loopback_listen", shell::Json::object(), [this](const shell::Answer& a) {
        call("oauth_loopback_wait", {{"port", a.value}});
      });
    } else if (which_ == "keyring") {
      call("vault_key_load", shell::Json::object());
    } else if (which_ == "keyring prompt") {
      // The keyring's daemon dies while its unlock prompt is open; the user
      // quits after that (at the latest after 10 s).
      call("vault_key_load", shell::Json::object(), [this](const shell::Answer& a) {
        answered(text_of(a));
        g_idle_add(
            [](gpointer p) -> gboolean {
              static_cast<Child*>(p)->quit();
              return G_SOURCE_REMOVE;
            },
            this);
      });
      settle_ms = 10000;
    } else if (which_ == "transcription") {
      // Once the recognition is under way: whisper.cpp computes the
      // spectrogram of the whole recording before it first looks at the
      // abort flag, and that takes seconds on one busy processor.
      g_first_look = [this] {
        g_idle_add(
            [](gpointer p) -> gboolean {
              static_cast<Child*>(p)->quit();
              return G_SOURCE_REMOVE;
            },
            this);
      };
      call("dictation_local_transcribe", {{"samples", long_recording()}, {"lang", "de"}});
      return;
    } else if (which_ == "handover") {
      hand_over();
    }
    g_timeout_add(
        settle_ms,
        [](gpointer p) -> gboolean {
          static_cast<Child*>(p)->quit();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void quit() {
    if (auto early = answer()) say("answered before the end: " + *early);
    say("quitting");
    for (auto& w : app_->windows()) w->destroy();
  }

  // A job that wakes when the pool stops and asks the bus whether this
  // process still holds the instance name.
  void watch_the_name() {
    auto woken = std::make_shared<std::promise<void>>();
    qdx::shared_workers().post([this, woken] {
      auto f = woken->get_future();
      qdx::StopHook hook([woken] { woken->set_value(); });
      f.wait();
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GVariant* r = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", kAppId), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)
                        : nullptr;
      gboolean owned = TRUE;
      if (r) g_variant_get(r, "(b)", &owned);
      say(std::string("name owned while the pool stops: ") + (r ? (owned ? "yes" : "no") : "unknown"));
      if (r) g_variant_unref(r);
      if (bus) g_object_unref(bus);
    });
  }

  // 120 s of a tone with a little noise, the longest recording taken.
  static std::string long_recording() {
    std::string bytes;
    bytes.reserve(16000 * 120 * 4);
    std::uint32_t noise = 12345;
    for (int i = 0; i < 16000 * 120; ++i) {
      noise = noise * 1664525u + 1013904223u;
      float v = 0.4f * std::sin(2 * 3.14159f * 220 * static_cast<float>(i) / 16000.0f) +
                0.05f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
      auto bits = std::bit_cast<std::uint32_t>(v);
      for (int k = 0; k < 4; ++k) bytes += static_cast<char>(bits >> (8 * k) & 0xFF);
    }
    return qdx::base64_encode(bytes);
  }

  // The updater's hand-over of a verified package to the privileged
  // installer, whose stand-in never ends.
  void hand_over() {
    qdx::test::TestKey key;
    const std::string package = "deb-Inhalt";
    shell::modules::UpdaterSettings s;
    s.pubkey = key.public_key_b64();
    s.current_version = "0.25.6";
    s.staging_dir = fs::path(std::getenv("QDX_QUIT_DIR")) / "staging";
    s.install_program = (fs::path(std::getenv("QDX_QUIT_DIR")) / "installer").string();
    s.install_args = {};
    (void)shell::modules::make_updater_module(s);
    shell::UpdateCheck offer{"9.0.0", "https://127.0.0.1/pkg.deb", qdx::test::b64(key.sign(package))};
    qdx::shared_workers().post([this, offer, package] {
      auto r = shell::install_update(offer, package);
      answered(r ? "ok" : "err " + r.error());
    });
  }

  std::string which_;
  int report_;
  std::shared_ptr<shell::App> app_;
  std::mutex mu_, say_mu_;
  std::optional<std::string> answer_;
};

// ---- the test: one child per pending job ----------------------------------

struct ChildRun {
  std::vector<std::string> lines;
  bool quit = false;
  bool ended = false;
  int status = -1;
  std::chrono::milliseconds end_after_quit{0};
};

ChildRun run_child(const std::string& which, const std::map<std::string, std::string>& env) {
  ChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return run;
  self[n] = 0;
  const std::string filter = "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  pid_t pid = ::fork();
  if (pid == 0) {
    int report = ::dup(fds[1]);  // without close-on-exec
    ::setenv("QDX_QUIT_CASE", which.c_str(), 1);
    ::setenv("QDX_QUIT_REPORT", std::to_string(report).c_str(), 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(self, self, filter.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string pending;
  Clock::time_point quit_at;
  const auto give_up = Clock::now() + 120s;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[512];
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got > 0) pending.append(buf, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        run.lines.push_back(pending.substr(0, nl));
        if (run.lines.back() == "quitting") {
          run.quit = true;
          quit_at = Clock::now();
        }
      }
    }
    if (::waitpid(pid, &run.status, WNOHANG) == pid) {
      run.ended = true;
      run.end_after_quit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit_at);
      break;
    }
    // Far past the limit: the test has failed; end the child.
    const auto limit = run.quit ? quit_at + 15s : give_up;
    if (Clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      run.end_after_quit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit_at);
      break;
    }
  }
  // What the child said last (its exit report) may still be in the pipe.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[512];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) pending.append(buf, static_cast<std::size_t>(got));
  for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
    run.lines.push_back(pending.substr(0, nl));
  ::close(fds[0]);
  return run;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Quit, NoPendingJobHoldsTheEnd) {
  if (const char* which = std::getenv("QDX_QUIT_CASE")) {
    Child(which, std::atoi(std::getenv("QDX_QUIT_REPORT"))).play();
  }
  char tmpl[] = "/tmp/qdx-quit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;

  // The keyring: a Secret Service on a bus of the test's own that never answers.
  qdx::test::PrivateBus bus(dir / "bus");
  ASSERT_TRUE(bus.ok());
  pid_t secrets = qdx::test::start_child({std::string(QDX_TEST_PEERS) + "/silent_secrets.py"},
                                         {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  for (int i = 0; i < 300 && !bus.has_owner("org.freedesktop.secrets"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(bus.has_owner("org.freedesktop.secrets"));
  // And one whose item is locked and whose daemon dies once its unlock
  // prompt is shown.
  qdx::test::PrivateBus prompt_bus(dir / "prompt-bus");
  ASSERT_TRUE(prompt_bus.ok());
  pid_t prompting = qdx::test::start_child({std::string(QDX_TEST_PEERS) + "/prompting_secrets.py", "dies"},
                                           {{"DBUS_SESSION_BUS_ADDRESS", prompt_bus.address()}});
  for (int i = 0; i < 300 && !prompt_bus.has_owner("org.freedesktop.secrets"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(prompt_bus.has_owner("org.freedesktop.secrets"));

  // The speech model where the program looks for it.
  const fs::path data = dir / "data";
  fs::create_directories(data / kAppId / "whisper");
  // A long text context: the decoder then writes text for seconds per
  // 30 s of the recording.
  qdx::test::TinyWhisperModel model;
  model.n_text_ctx = 448;
  ASSERT_TRUE(qdx::test::write_tiny_whisper_model(data / kAppId / "whisper/ggml-base-q5_1.bin", model));

  // The privileged installer's stand-in: it records its pid and never ends.
  const fs::path installer = dir / "installer";
  std::ofstream(installer) << "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\necho $$ > '" << (dir / "installer.pid").string()
                           << "'\nexec sleep 120\n";
  ::chmod(installer.c_str(), 0755);

  struct Case {
    const char* which;
    std::map<std::string, std::string> env;
    std::string answer;
  } cases[] = {
      {"loopback", {}, "answer err das Programm wird beendet"},
      {"keyring", {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, "answer err das Programm wird beendet"},
      {"keyring prompt", {{"DBUS_SESSION_BUS_ADDRESS", prompt_bus.address()}},
       "answer err Der Schlüsselbund-Dienst wurde während der Anfrage beendet"},
      {"transcription", {{"XDG_DATA_HOME", data.string()}},
       "answer err Spracherkennung abgebrochen: das Programm wird beendet"},
      {"handover", {{"QDX_QUIT_DIR", dir.string()}}, "answer err das Programm wird beendet"},
  };
  for (const auto& c : cases) {
    ChildRun run = run_child(c.which, c.env);
    const std::string said = joined(run.lines);
    std::printf("%s: gone %lld ms after its last window%s\n", c.which, static_cast<long long>(run.end_after_quit.count()),
                said.c_str());
    ASSERT_TRUE(run.quit) << c.which << ": never quit" << said;
    EXPECT_TRUE(run.ended) << c.which << ": still running 15 s after its last window" << said;
    EXPECT_LT(run.end_after_quit, 2s) << c.which << said;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.which << said;
    EXPECT_TRUE(has(run.lines, c.answer)) << c.which << said;
    EXPECT_TRUE(has(run.lines, "name owned while the pool stops: no")) << c.which << said;
  }

  // The installer was left to finish on its own.
  std::ifstream pid_file(dir / "installer.pid");
  pid_t helper = 0;
  pid_file >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::kill(helper, 0), 0) << "the installer was ended with the program";
  ::kill(helper, SIGKILL);
  qdx::test::stop_child(secrets);
  qdx::test::stop_child(prompting);
  fs::remove_all(dir);
}

}  // namespace
