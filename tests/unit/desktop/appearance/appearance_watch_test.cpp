// The colour-scheme watcher against a scripted Settings portal on a bus of
// the test's own.
#include "desktop/appearance/appearance_watch.h"

#include <stdlib.h>

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/glib_owner.h"
#include "desktop/appearance/appearance.h"
#include "shell/api/app.h"
#include "support/fake_app.h"
#include "support/private_bus.h"

namespace qdx::desktop::appearance {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records the themes asked of it, in order; "dark" or "none".
class ThemeRecorder : public qdx::test::FakeWindow {
 public:
  // Called from the watcher's thread while the test waits on its own, hence the lock. Only whether
  // a theme is given is recorded, not which one.
  void set_theme(std::optional<shell::Theme> theme) override {
    std::lock_guard lock(mu_);
    themes_.push_back(theme ? "dark" : "none");
    cv_.notify_all();
  }

  // The themes once there are n of them (or after a few seconds).
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout the themes seen so far are returned, so a missing one shows up as a readable
    // difference and not as a hang. With n = 0 it returns at once.
    cv_.wait_for(lock, 5s, [&] { return themes_.size() >= n; });
    return themes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> themes_;
};

// Gives each test a message bus and a portal process of its own, so neither the desktop's real
// settings nor its session bus can affect the result.
class AppearanceWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart. The directory is cleared first in case an
    // earlier run with the same id left one behind.
    dir_ = fs::temp_directory_path() / ("qdx-appearance-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    bus_.emplace(dir_);
    ASSERT_TRUE(bus_->ok());
    // The bus has to be up before this, as the portal is given its address through the
    // environment.
    portal_ = test::start_child({std::string(QDX_TEST_PEERS) + "/fake_settings_portal.py"},
                                {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
    // Starting the process does not mean it can answer yet. Its name is polled for up to 500 x 10
    // ms = 5 s, and the assertion after the loop tells a timeout from success.
    for (int i = 0; i < 500 && !bus_->has_owner("org.freedesktop.portal.Desktop"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(bus_->has_owner("org.freedesktop.portal.Desktop"));
  }
  void TearDown() override {
    test::stop_child(portal_);
    bus_.reset();
    fs::remove_all(dir_);
  }

  // Starts the watcher and waits until it listens.
  std::future<void> watch(std::shared_ptr<ThemeRecorder> window) {
    // Shared between this function and the callback on the watcher's thread, so the promise
    // outlives whichever finishes first.
    auto ready = std::make_shared<std::promise<void>>();
    auto listening = ready->get_future();
    // A future from std::async blocks in its destructor until the thread ends. A test must
    // therefore end the bus itself before it returns: TearDown would come too late, since it runs
    // after the test's locals are gone.
    auto done = std::async(std::launch::async, [addr = bus_->address(), window, ready] {
      watch_appearance_settings_at(addr, window, [ready] { ready->set_value(); });
    });
    // A signal sent before the watcher has subscribed would be lost, so callers get the future
    // only after this wait.
    EXPECT_EQ(listening.wait_for(5s), std::future_status::ready);
    return done;
  }

  GObjectRef<GDBusConnection> connect() {
    GErrorOwner e;
    // Opens a new private connection each time instead of the process-wide shared one. The
    // message-bus flag makes it register with the bus and get a sender name of its own, which the
    // foreign-sender check below needs.
    auto bus = GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, e.out()));
    EXPECT_TRUE(bus) << e.message();
    return bus;
  }

  // Blocks until the portal replies, for at most 5 s. The assertions here leave only this helper:
  // a failure is recorded, but the calling test goes on.
  void control(const char* method, GVariant* args) {
    GErrorOwner e;
    auto bus = connect();
    ASSERT_TRUE(bus);
    auto r = GVariantRef::adopt(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "test.FakeSettings", method,
        args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, e.out()));
    ASSERT_TRUE(r) << e.message();
  }
  void send(const std::string& spec) { control("Send", g_variant_new("(s)", spec.c_str())); }

  fs::path dir_;
  std::optional<test::PrivateBus> bus_;
  pid_t portal_ = -1;
};

TEST_F(AppearanceWatch, FollowsTheColourSchemeAndSkipsTheRest) {
  auto window = std::make_shared<ThemeRecorder>();
  auto done = watch(window);
  struct Row {
    const char* spec;
    const char* theme;  // null: nothing is asked of the window
  };
  // The last number of a "setting" row is how many variants the value is wrapped in. Value 1 asks
  // for dark and any other unsigned number for none, repeats included. Another namespace, key,
  // letter case, value type or signal shape asks for nothing.
  const Row rows[] = {
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", 1, 1])", "dark"},
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", 0, 1])", "none"},
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", 1, 2])", "dark"},  // boxed twice
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", 2, 3])", "none"},
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", 1, 1])", "dark"},  // repeats
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", 1, 1])", "dark"},
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", 7, 1])", "none"},
      {R"(["setting", "org.freedesktop.appearance", "accent-color", "u", 1, 1])", nullptr},
      {R"(["setting", "org.gnome.desktop.interface", "color-scheme", "u", 1, 1])", nullptr},
      {R"(["setting", "org.freedesktop.appearance", "Color-Scheme", "u", 1, 1])", nullptr},
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "i", 1, 1])", nullptr},
      {R"(["setting", "org.freedesktop.appearance", "color-scheme", "s", "1", 2])", nullptr},
      {R"(["shape", "ss", "org.freedesktop.appearance", "color-scheme"])", nullptr},
      {R"(["shape", "ssu", "org.freedesktop.appearance", "color-scheme", 1])", nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& r : rows) {
    send(r.spec);
    if (r.theme) expected.push_back(r.theme);
  }
  // The right signal from a connection that is not the portal's.
  {
    // The content would mean dark, so only the sender can be the reason to skip it. If it were
    // accepted, an extra "dark" would stand before the closing "none".
    auto other = connect();
    ASSERT_TRUE(other);
    GErrorOwner e;
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        other.get(), nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1)), e.out()))
        << e.message();
    // Emitting only queues the signal. The flush sends it off before the portal is asked for the
    // closing one.
    ASSERT_TRUE(g_dbus_connection_flush_sync(other.get(), nullptr, e.out()));
  }
  // Signals of one sender arrive in order: once this one is seen, every
  // row before it has been judged.
  send(R"(["setting", "org.freedesktop.appearance", "color-scheme", "u", 0, 1])");
  expected.push_back("none");
  // Seven rows with a theme plus the closing signal make eight entries. A wrongly accepted row
  // would shift the list and break the comparison.
  EXPECT_EQ(window->wait_for(expected.size()), expected);

  // The end of the bus ends the watcher; nothing reconnects.
  test::stop_child(portal_);
  // Closing the bus here also lets the future's destructor return at the end of the test.
  bus_.reset();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// The start-up probe with the real gdbus against the same portal.
TEST_F(AppearanceWatch, ProbeReadsThePortal) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  struct Row {
    unsigned scheme;
    bool dark;
  };
  // The unknown value 5 counts as not dark. Value 1 comes again at the end to show that each probe
  // asks afresh and keeps no earlier answer.
  for (const Row r : {Row{1, true}, Row{2, false}, Row{0, false}, Row{5, false}, Row{1, true}}) {
    control("SetScheme", g_variant_new("(u)", r.scheme));
    EXPECT_EQ(read_color_scheme(ColourProbeLimits::standard()), r.dark) << r.scheme;
  }
  // Taken down in two steps, so that a bus without a portal and no bus at all are each tried.
  test::stop_child(portal_);
  EXPECT_FALSE(read_color_scheme(ColourProbeLimits::standard())) << "no portal on the bus";
  bus_.reset();
  EXPECT_FALSE(read_color_scheme(ColourProbeLimits::standard())) << "no bus";
  // Restored in the test body, as the fixture does not know of this change. The checks above do
  // not leave the test early, so this is reached even when one fails.
  if (saved)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(AppearanceWatchNoBus, EndsAtOnce) {
  // The directory is never created, so the socket path below cannot exist and connecting must
  // fail.
  const auto dir = fs::temp_directory_path() / ("qdx-appearance-none-" + std::to_string(::getpid()));
  auto window = std::make_shared<ThemeRecorder>();
  // Written on the other thread without a lock; reading it is fine once the future is ready. It is
  // also declared before the future, whose destructor waits for the thread that uses it.
  bool listened = false;
  auto done = std::async(std::launch::async, [&] {
    watch_appearance_settings_at("unix:path=" + (dir / "no-such-bus").string(), window, [&] { listened = true; });
  });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(listened);
  // With a count of 0 this does not wait; the watcher has already ended, so no theme can still
  // arrive.
  EXPECT_TRUE(window->wait_for(0).empty());
}

}  // namespace
}  // namespace qdx::desktop::appearance
