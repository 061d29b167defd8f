// Desktop notifications against a scripted notification service and against
// dunst, on a private session bus (with-display.sh).
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "app/notify/commands.h"
#include "app/notify/notify.h"
#include "base/glib_owner.h"
#include "support/fake_app.h"

namespace qdx::app::notify {
namespace {
using namespace std::chrono_literals;

// A helper program, ended by its PID.
struct Child {
  // Stays -1 or becomes fork's -1 on failure. The destructor acts on positive values alone,
  // because kill with -1 would signal every process the user may signal.
  pid_t pid = -1;
  // argv[0] must be a full path, since execv does not search PATH. The parent never learns whether
  // the exec worked, so callers poll for something the program does, such as owning a bus name or
  // creating a socket.
  explicit Child(std::vector<std::string> argv) {
    pid = fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
      // test process, which would otherwise run or be flushed a second time.
      _exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Blocks until the program has ended and reaps it, so callers may then delete the directory
      // it was using.
      waitpid(pid, nullptr, 0);
    }
  }
};

// Asks the bus daemon itself, and NameHasOwner does not start an activatable service. A missing
// bus or a failed call also gives false, so a polling caller simply tries again.
bool name_owned(const char* name) {
  GErrorOwner e;
  auto bus = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  if (!bus) return false;
  auto r = GVariantRef::adopt(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner",
                                                          g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, e.out()));
  gboolean b = FALSE;
  if (r) g_variant_get(r.get(), "(b)", &b);
  return b;
}

// Polls every 20 ms. The limit is not exact: a condition that blocks, such as name_owned with its
// 2 s call timeout, can overrun it.
bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return ok();
}

// Calls the scripted service's own test interface and waits for the reply. `args` may be a fresh
// floating variant, which the call consumes. A failed ASSERT leaves just this helper, and the
// calling test goes on.
void call_service(const char* method, GVariant* args) {
  GErrorOwner e;
  auto bus = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  ASSERT_TRUE(bus);
  auto r = GVariantRef::adopt(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications",
                                                          "/org/freedesktop/Notifications", "test.FakeNotifications",
                                                          method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                                          nullptr, e.out()));
  ASSERT_TRUE(r) << e.message();
}

// Shows one notification through its command row and answers what the
// call answers.
qdx::shell::Answer show(std::shared_ptr<test::FakeApp> app, std::string tag, bool silent, Actions actions) {
  // Built on the first call and shared by the later ones.
  static const CommandTable table = [] {
    CommandTable t;
    for (const auto& row : command_rows()) t.add(row);
    return t;
  }();
  // Ends up as [["reply","Antworten"]]. The arrays are built explicitly because nlohmann turns a
  // braced list of string-keyed pairs into an object.
  Json offered = Json::array();
  for (const auto& [id, label] : actions) offered.push_back(Json::array({id, label}));
  // Shared with the responder, so an answer that comes after the 10 s limit still finds its
  // promise. The pointer also makes the lambda copyable, which std::function requires. A second
  // answer would make set_value throw.
  auto answer = std::make_shared<std::promise<qdx::shell::Answer>>();
  qdx::shell::Invocation inv;
  inv.name = "notify_show";
  inv.payload = Json{
      {"title", "Neue E-Mail"}, {"body", "Von Alice"}, {"tag", tag}, {"silent", silent}, {"actions", offered}};
  inv.app = std::move(app);
  inv.respond = [answer](qdx::shell::Answer a) { answer->set_value(std::move(a)); };
  if (!table.dispatch(inv)) return qdx::shell::Answer::err_text("not handled");
  auto f = answer->get_future();
  if (f.wait_for(10s) != std::future_status::ready) return qdx::shell::Answer::err_text("no answer");
  return f.get();
}

// Expects one JSON document per line, and parse throws on a line that is not complete JSON. A file
// that cannot be opened gives an empty list.
std::vector<Json> log_lines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

class ScriptedService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "no python3 for the scripted service";
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/qdx-notify-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log = dir + "/notify.log";
    service = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", QDX_TEST_PEERS "/fake_notifications.py", log});
    // The child has merely been forked at this point; notifications can be sent once the script
    // owns the name.
    ASSERT_TRUE(wait_for([] { return name_owned("org.freedesktop.Notifications"); }))
        << "scripted notification service did not start (python3-dbus or python3-gi missing?)";
    app = std::make_shared<test::FakeApp>();
    // The tests expect this name again as app name, icon, desktop-entry hint and label of the
    // default action.
    app->state().manage<NotifySettings>("Quendarimox.app");
  }
  void TearDown() override {
    // The service goes first, since its log lies in the directory. TearDown also runs after a
    // failed SetUp, when `service` may be null and `dir` empty.
    service.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir, log;
  std::unique_ptr<Child> service;
  std::shared_ptr<test::FakeApp> app;
};

TEST_F(ScriptedService, ComposedAsOffered) {
  // Of these four, "reply" alone comes through as offered: the expected list below has the app's
  // own "default" in place of "x" and no ids starting with "__".
  auto a = show(app, "t1", true, {{"reply", "Antworten"}, {"default", "x"}, {"__closed", "y"}, {"__z", "z"}});
  ASSERT_EQ(a.kind, qdx::shell::Answer::Kind::Ok) << a.value;
  auto b = show(app, "t2", false, {});
  ASSERT_EQ(b.kind, qdx::shell::Answer::Kind::Ok);
  // Read without polling, so this relies on the script writing its line before it answers the
  // call.
  auto lines = log_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["app"], "Quendarimox.app");
  EXPECT_EQ(lines[0]["icon"], "Quendarimox.app");
  EXPECT_EQ(lines[0]["summary"], "Neue E-Mail");
  // A flat list in which id and label alternate.
  EXPECT_EQ(lines[0]["actions"], Json::array({"default", "Quendarimox.app", "reply", "Antworten"}));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(lines[0]["hints"], (Json{{"desktop-entry", "Quendarimox.app"}, {"suppress-sound", true}}));
  EXPECT_EQ(lines[0]["timeout"], -1);
  EXPECT_EQ(lines[1]["actions"], Json::array({"default", "Quendarimox.app"}));
  EXPECT_EQ(lines[1]["hints"], (Json{{"desktop-entry", "Quendarimox.app"}})) << "no sound hint when not silent";
  EXPECT_TRUE(wait_for([] { return waiting_workers() == 2; }));
  // Each test starts a new service process, so ids count from 1 in the order of the show calls.
  call_service("Close", g_variant_new("(u)", 1u));
  call_service("Close", g_variant_new("(u)", 2u));
  // The worker count is shared by the whole process; going back to 0 keeps this test's waits out
  // of the next one's count.
  EXPECT_TRUE(wait_for([] { return waiting_workers() == 0; }));
  EXPECT_TRUE(app->events().empty()) << "a closed notification emits nothing";
}

TEST_F(ScriptedService, AnswersBecomeEvents) {
  ASSERT_EQ(show(app, "tag-a", false, {{"reply", "Antworten"}}).kind, qdx::shell::Answer::Kind::Ok);
  ASSERT_EQ(show(app, "tag-b", false, {{"reply", "Antworten"}}).kind, qdx::shell::Answer::Kind::Ok);
  ASSERT_TRUE(wait_for([] { return waiting_workers() == 2; }));
  // A key that was never offered is not passed on; the wait goes on.
  call_service("Invoke", g_variant_new("(us)", 1u, "delete-everything"));
  // The same notification again: its wait must have outlived the unknown key for this to arrive.
  call_service("Invoke", g_variant_new("(us)", 1u, "reply"));
  call_service("Invoke", g_variant_new("(us)", 2u, "default"));
  ASSERT_TRUE(wait_for([&] { return app->events().size() == 2 && waiting_workers() == 0; }));
  auto ev = app->events();
  // The two waits may end in either order. Sorted by name, "notification-action" comes before
  // "notification-clicked".
  std::sort(ev.begin(), ev.end(), [](auto& x, auto& y) { return x.name < y.name; });
  EXPECT_EQ(ev[0].name, "notification-action");
  EXPECT_EQ(ev[0].payload, Json::array({"tag-a", "reply"}));
  EXPECT_EQ(ev[1].name, "notification-clicked");
  EXPECT_EQ(ev[1].payload, "tag-b");
}

// Regression: any client on the bus could emit ActionInvoked for a known id
// and trigger a click.
TEST_F(ScriptedService, ForgedSignalIgnored) {
  ASSERT_EQ(show(app, "tag-f", false, {{"reply", "Antworten"}}).kind, qdx::shell::Answer::Kind::Ok);
  ASSERT_TRUE(wait_for([] { return waiting_workers() == 1; }));
  GErrorOwner e;
  auto bus = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  // Path, interface, id and key match a real answer. What differs is the sender: the test's own
  // connection, not the owner of the service name.
  ASSERT_TRUE(g_dbus_connection_emit_signal(bus.get(), nullptr, "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "ActionInvoked",
                                            g_variant_new("(us)", 1u, "reply"), e.out()));
  // Emitting just queues the signal; without the flush, the pause below could pass before it was
  // sent.
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  // An event that must not come cannot be polled for, hence a fixed pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(waiting_workers(), 1u);
  call_service("Close", g_variant_new("(u)", 1u));
  EXPECT_TRUE(wait_for([] { return waiting_workers() == 0; }));
}

TEST_F(ScriptedService, ThirtyWaitAtMost) {
  // Tag n0 gets id 1 and n30 gets id 31, one more than the 30 places.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(show(app, "n" + std::to_string(i), false, {}).kind, qdx::shell::Answer::Kind::Ok);
  ASSERT_TRUE(wait_for([] { return waiting_workers() == 30; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waiting_workers(), 30u);
  // Sent before the answer to id 1, so a wait for it would show up as an extra event with the
  // payload "n30".
  call_service("Invoke", g_variant_new("(us)", 31u, "default"));  // the 31st: not waited for
  call_service("Invoke", g_variant_new("(us)", 1u, "default"));
  ASSERT_TRUE(wait_for([&] { return app->events().size() == 1; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].payload, "n0");
  ASSERT_TRUE(wait_for([] { return waiting_workers() == 29; }));
  ASSERT_EQ(show(app, "again", false, {}).kind, qdx::shell::Answer::Kind::Ok);
  EXPECT_TRUE(wait_for([] { return waiting_workers() == 30; })) << "a free place is taken again";
  // "again" received id 32. Id 1 is already answered, so closing 2 to 32 ends the remaining waits.
  for (unsigned id = 2; id <= 32; ++id) call_service("Close", g_variant_new("(u)", id));
  EXPECT_TRUE(wait_for([] { return waiting_workers() == 0; }));
}

// A bus of its own without activatable services: nothing owns the name.
TEST(NoService, FailsWithText) {
  ASSERT_EQ(access("/usr/bin/dbus-daemon", X_OK), 0) << "no dbus-daemon (tools/install-deps.sh installs dbus)";
  char tmpl[] = "/tmp/qdx-nobus-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, sock = dir + "/bus";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(dir + "/bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                      "<busconfig><type>session</type><listen>unix:path=" << sock
                                   << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                      "<allow user=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                      "<allow own=\"*\"/></policy></busconfig>\n";
  const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because setenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  {
    Child bus({"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork"});
    ASSERT_TRUE(wait_for([&] { return access(sock.c_str(), F_OK) == 0; }));
    // Affects connections opened from now on; one already open stays on its old bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
    auto app = std::make_shared<test::FakeApp>();
    auto a = show(app, "x", false, {});
    // Put back before the assertions, since a failed ASSERT returns at once and would leave later
    // tests pointing at this bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    ASSERT_EQ(a.kind, qdx::shell::Answer::Kind::Err);
    // rfind from position 0 compares the beginning alone; the error text after it may vary.
    EXPECT_EQ(a.value.get<std::string>().rfind("Benachrichtigungsdienst nicht verfügbar: ", 0), 0u) << a.value;
    EXPECT_EQ(waiting_workers(), 0u);
  }
  std::filesystem::remove_all(dir);
}

// The real daemon: a click on the notification itself ("default").
TEST(Dunst, ClickAndClose) {
  ASSERT_TRUE(access("/usr/bin/dunst", X_OK) == 0 && access("/usr/bin/dunstctl", X_OK) == 0)
      << "dunst is not installed (tools/install-deps.sh installs it)";
  ASSERT_TRUE(getenv("DISPLAY")) << "no display: run under tests/peers/with-display.sh";
  // With another owner, the notification would not reach the dunst started here.
  if (name_owned("org.freedesktop.Notifications")) GTEST_SKIP() << "another service owns the name";
  char tmpl[] = "/tmp/qdx-dunst-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string conf = std::string(tmpl) + "/dunstrc";
  std::ofstream(conf) << "[global]\n font = Monospace 8\n";
  {
    Child dunst({"/usr/bin/dunst", "-config", conf});
    ASSERT_TRUE(wait_for([] { return name_owned("org.freedesktop.Notifications"); }));
    auto app = std::make_shared<test::FakeApp>();
    ASSERT_EQ(show(app, "echt", false, {{"reply", "Antworten"}}).kind, qdx::shell::Answer::Kind::Ok);
    ASSERT_TRUE(wait_for([] { return waiting_workers() == 1; }));
    // The 0 is a position on the screen, not a notification id.
    ASSERT_EQ(system("/usr/bin/dunstctl action 0 >/dev/null 2>&1"), 0);
    ASSERT_TRUE(wait_for([&] { return app->events().size() == 1; }));
    EXPECT_EQ(app->events()[0].name, "notification-clicked");
    EXPECT_EQ(app->events()[0].payload, "echt");
    EXPECT_TRUE(wait_for([] { return waiting_workers() == 0; }));

    ASSERT_EQ(show(app, "zu", false, {}).kind, qdx::shell::Answer::Kind::Ok);
    ASSERT_TRUE(wait_for([] { return waiting_workers() == 1; }));
    ASSERT_EQ(system("/usr/bin/dunstctl close-all >/dev/null 2>&1"), 0);
    EXPECT_TRUE(wait_for([] { return waiting_workers() == 0; }));
    // The one event is still the click from above.
    EXPECT_EQ(app->events().size(), 1u) << "closing emits nothing";
  }
  // mkdtemp wrote the real path into tmpl. The block above has ended dunst by now.
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace qdx::app::notify
