// The IDLE watcher against the scripted fake server, with short time limits.
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mail/idle/watcher.h"
#include "mail/model/account_key.h"
#include "support/fake_server.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using qdx::mail::Account;
using qdx::mail::WatcherState;
using qdx::test::FakeServer;
using qdx::test::FakeServerOptions;
namespace fs = std::filesystem;

// Before the first TLS connection of the process.
[[maybe_unused]] const auto& kTestCa = qdx::test::test_ca();

FakeServerOptions tls_options() { return qdx::test::ca_tls(true); }

struct Event {
  std::string name;
  qdx::Json payload;
};

// The watcher's event sink, recording.
class Recorder {
 public:
  void emit(std::string_view event, const qdx::Json& payload) {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// Polls until `done` holds or the limit passes; the limit only stops a
// broken watcher from hanging the test.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::size_t count_lines(const FakeServer& server, const std::string& pattern) {
  std::regex re(pattern);
  std::size_t n = 0;
  for (const std::string& line : server.received())
    if (std::regex_match(line, re)) ++n;
  return n;
}

std::string xoauth2(const std::string& user, const std::string& token) {
  std::string raw = "user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01";
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The part of every session up to the selected INBOX: login, capabilities
// with IDLE, EXAMINE.
std::string opening(const std::string& user, const std::string& caps = "IMAP4rev1 IDLE") {
  return "S: * OK fake ready\n"
         "C: {l} LOGIN \"" + user + "\" \"secret\"\n"
         "S: {l} OK logged in\n"
         "C: {c} CAPABILITY\n"
         "S: * CAPABILITY " + caps + "\n"
         "S: {c} OK done\n";
}

const char* kExamine =
    "C: {x} EXAMINE \"INBOX\"\n"
    "S: * 3 EXISTS\n"
    "S: {x} OK [READ-ONLY] done\n";

class IdleWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    session_limits_.open_step = 5s;
    session_limits_.logout = 1s;
    session_limits_.backoff_scale = 0.01;  // about 20 ms, 40 ms, 80 ms, ...
    limits_.examine = 5s;
    limits_.start = 5s;
    limits_.wait = 60s;
    limits_.done = 5s;
    limits_.stop_done = 250ms;
    limits_.pause = 10ms;
    limits_.renew = 60s;
    use_limits(limits_);
  }
  void TearDown() override { stop_all(); }

  void stop_all() {
    if (!watchers_) return;
    for (const std::string& id : ids_) watchers_->forget(id);
    // No task may outlive the test: the process's exit would pull the TLS
    // layer away under it.
    EXPECT_TRUE(eventually([&] { return watchers_->live_tasks() == 0; }));
  }
  void use_limits(const qdx::mail::IdleLimits& l) {
    stop_all();
    limits_ = l;
    watchers_ = std::make_unique<qdx::mail::Watchers>(limits_, session_limits_);
  }

  Account account(std::uint16_t port, std::string user) {
    Account a;
    a.user = std::move(user);
    a.pass = "secret";
    a.imap = {"127.0.0.1", port, true};
    a.smtp = {"127.0.0.1", 25, true};
    ids_.push_back(qdx::mail::short_account_id(a));
    return a;
  }

  std::string watch(const Account& a, bool on = true) {
    auto app = app_;
    auto id = watchers_->watch(a, on, [app](std::string_view event, const qdx::Json& payload) {
      app->emit(event, payload);
    });
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : std::string();
  }

  std::optional<WatcherState> state(const std::string& id) { return watchers_->state(id); }

  // A stop while IDLE is still being started closes the connection without
  // DONE; one inside the wait is answered with DONE.
  bool in_idle_wait(const std::string& id) {
    return eventually([&] { return state(id) && state(id)->idle_waiting; });
  }

  std::shared_ptr<Recorder> app_ = std::make_shared<Recorder>();
  std::vector<std::string> ids_;
  qdx::mail::SessionLimits session_limits_;
  qdx::mail::IdleLimits limits_;
  std::unique_ptr<qdx::mail::Watchers> watchers_;
};

TEST_F(IdleWatcher, ServerWithoutIdleIsLoggedOutAndTheWatcherEnds) {
  FakeServer server(opening("nidle@example.test", "IMAP4rev1 MOVE") +
                        "C: {o} LOGOUT\n"
                        "S: * BYE bye\n"
                        "S: {o} OK done\n"
                        "E\n",
                    tls_options());
  Account a = account(server.port(), "nidle@example.test");
  std::string id = watch(a);
  ASSERT_TRUE(server.wait(15s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  ASSERT_TRUE(eventually([&] { return state(id) && !state(id)->running; }));
  WatcherState s = *state(id);
  EXPECT_EQ(s.supported, false);
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(watchers_->diagnosis(id).dump(),
            R"({"active":false,"error":null,"pushes":0,"supported":false})");

  // The ended watcher keeps its entry; switching it on again starts nothing.
  EXPECT_EQ(watch(a), id);
  EXPECT_EQ(watchers_->live_tasks(), 0u);
  EXPECT_FALSE(state(id)->running);
}

// One event per IDLE cycle however many changes come in the burst; a stop
// while idling leaves IDLE with DONE and logs out.
TEST_F(IdleWatcher, BurstGivesOneEventAndStopSendsDoneThenLogout) {
  FakeServer server(opening("burst@example.test") + kExamine +
                        "C: {i} IDLE\n"
                        "S: + idling\n"
                        "W: 30\n"
                        "I: * 4 EXISTS\\r\\n* 5 EXISTS\\r\\n* 1 RECENT\\r\\n* 2 FETCH (FLAGS (\\\\Seen))\\r\\n\n"
                        "C: DONE\n"
                        "S: * 6 EXISTS\n"
                        "S: {i} OK idle done\n"
                        "C: {j} IDLE\n"
                        "M: second IDLE\n"
                        "S: + idling\n"
                        "C: DONE\n"
                        "S: {j} OK idle done\n"
                        "C: {o} LOGOUT\n"
                        "S: * BYE bye\n"
                        "S: {o} OK done\n"
                        "E\n",
                    tls_options());
  Account a = account(server.port(), "burst@example.test");
  std::string id = watch(a);
  ASSERT_TRUE(server.wait_mark("second IDLE")) << server.report();
  // The second IDLE goes out only after the event and the pause.
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "mail-imap-push");
  EXPECT_EQ(events[0].payload, qdx::Json(id));
  WatcherState s = *state(id);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.supported, true);
  EXPECT_EQ(s.pushes, 1u);

  ASSERT_TRUE(in_idle_wait(id));
  EXPECT_EQ(watch(a, false), id);
  EXPECT_FALSE(state(id));
  ASSERT_TRUE(server.wait(15s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  EXPECT_EQ(app_->events().size(), 1u);
}

// Keep-alives never wake the web interface, and they cannot keep one IDLE
// running past the renewal limit: the quiet limit here is far away and the
// keep-alives go on for longer than the renewal limit, so only the renewal
// can make the DONE arrive before the server's step limit runs out.
TEST_F(IdleWatcher, IdleIsRenewedInTimeDespiteKeepAlives) {
  qdx::mail::IdleLimits t = limits_;
  t.renew = 300ms;
  use_limits(t);
  std::string keepalives;
  for (int i = 0; i < 12; ++i) keepalives += "W: 100\nS: * OK still here\n";
  FakeServer server(opening("renew@example.test") + kExamine +
                        "C: {i} IDLE\n"
                        "S: + idling\n" +
                        keepalives +
                        "C: DONE\n"
                        "S: {i} OK idle done\n"
                        "C: {j} IDLE\n"
                        "S: + idling\n"
                        "X\n",
                    [] {
                      auto o = tls_options();
                      o.step_timeout = 1500ms;
                      return o;
                    }());
  Account a = account(server.port(), "renew@example.test");
  std::string id = watch(a);
  ASSERT_TRUE(server.wait(20s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  EXPECT_EQ(count_lines(server, R"(\S+ IDLE)"), 2u);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(state(id)->pushes, 0u);
}

// A stop while IDLE waits for its continuation: the connection is closed
// without DONE or LOGOUT.
TEST_F(IdleWatcher, StopWhileIdleStartsClosesWithoutDone) {
  FakeServer server(opening("starting@example.test") + kExamine +
                        "C: {i} IDLE\n"
                        "M: IDLE sent\n"
                        "E\n",
                    tls_options());
  Account a = account(server.port(), "starting@example.test");
  std::string id = watch(a);
  ASSERT_TRUE(server.wait_mark("IDLE sent")) << server.report();
  EXPECT_TRUE(watchers_->forget(id));
  ASSERT_TRUE(server.wait(15s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  EXPECT_TRUE(eventually([&] { return watchers_->live_tasks() == 0; }));
}

// The server hanging up while IDLE waits is a failed attempt: its error is
// shown until the next attempt, after the back-off, reaches INBOX again.
TEST_F(IdleWatcher, ServerClosingDuringIdleIsAFailedAttempt) {
  FakeServer server(opening("closing@example.test") + kExamine +
                        "C: {i} IDLE\n"
                        "S: + idling\n"
                        "X\n" +
                        opening("closing@example.test") + kExamine +
                        "C: {j} IDLE\n"
                        "M: IDLE again\n"
                        "S: + idling\n"
                        "C: DONE\n"
                        "S: {j} OK idle done\n"
                        "C: {o} LOGOUT\n"
                        "S: {o} OK done\n"
                        "E\n",
                    tls_options());
  Account a = account(server.port(), "closing@example.test");
  std::string id = watch(a);
  ASSERT_TRUE(server.wait_mark("IDLE again")) << server.report();
  EXPECT_TRUE(state(id)->active);
  EXPECT_FALSE(state(id)->error);
  EXPECT_EQ(state(id)->pushes, 0u) << "a closed connection is no change";
  ASSERT_TRUE(in_idle_wait(id));
  EXPECT_TRUE(watchers_->forget(id));
  ASSERT_TRUE(server.wait(15s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

TEST_F(IdleWatcher, RefusedPasswordIsStoredAndNotTriedAgain) {
  FakeServer server(
      "S: * OK fake ready\n"
      "C: {l} LOGIN \"refused@example.test\" \"secret\"\n"
      "S: {l} NO [AUTHENTICATIONFAILED] Authentication failed.\n"
      "E\n",
      tls_options());
  Account a = account(server.port(), "refused@example.test");
  std::string id = watch(a);
  ASSERT_TRUE(server.wait(15s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  ASSERT_TRUE(eventually([&] { return state(id) && !state(id)->running; }));
  WatcherState s = *state(id);
  ASSERT_TRUE(s.error);
  EXPECT_NE(s.error->find("Anmeldung abgelehnt"), std::string::npos) << *s.error;
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(watch(a), id);
  EXPECT_FALSE(state(id)->running);
}

TEST_F(IdleWatcher, RefusedTokenWaitsForANewRecordAndTriesAtOnce) {
  const std::string user = "token@example.test";
  FakeServer server("S: * OK fake ready\n"
                    "C: {a} AUTHENTICATE XOAUTH2\n"
                    "I: + \\r\\n\n"
                    "C: " + xoauth2(user, "old-token") + "\n"
                    "S: {a} NO [AUTHENTICATIONFAILED] invalid token\n"
                    "E\n"
                    "S: * OK fake ready\n"
                    "C: {b} AUTHENTICATE XOAUTH2\n"
                    "I: + \\r\\n\n"
                    "C: " + xoauth2(user, "new-token") + "\n"
                    "S: {b} OK welcome\n"
                    "C: {c} CAPABILITY\n"
                    "S: * CAPABILITY IMAP4rev1 IDLE\n"
                    "S: {c} OK done\n" +
                        std::string(kExamine) +
                        "C: {i} IDLE\n"
                        "M: IDLE\n"
                        "S: + idling\n"
                        "C: DONE\n"
                        "S: {i} OK idle done\n"
                        "C: {o} LOGOUT\n"
                        "S: {o} OK done\n"
                        "E\n",
                    tls_options());
  Account a = account(server.port(), user);
  a.oauth = "ravok";
  a.pass = "old-token";
  std::string id = watch(a);
  ASSERT_TRUE(eventually([&] { return state(id) && state(id)->error; })) << server.report();
  // Refused and waiting for a new token; an attempt with the old one would
  // not match the script.
  EXPECT_TRUE(state(id)->running);

  a.pass = "new-token";
  EXPECT_EQ(watch(a), id);
  ASSERT_TRUE(server.wait_mark("IDLE")) << server.report();
  EXPECT_TRUE(state(id)->active);
  EXPECT_FALSE(state(id)->error);
  ASSERT_TRUE(in_idle_wait(id));
  EXPECT_TRUE(watchers_->forget(id));
  ASSERT_TRUE(server.wait(15s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

// A server that hangs up at once: attempt after attempt, each after a
// back-off wait, and the error of the last one is shown.
TEST_F(IdleWatcher, UnreachableServerIsTriedAgainAfterBackOff) {
  FakeServer server("X\nX\nX\nX\n", tls_options());
  Account a = account(server.port(), "gone@example.test");
  std::string id = watch(a);
  ASSERT_TRUE(server.wait(15s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  ASSERT_TRUE(eventually([&] { return state(id) && state(id)->error; }));
  WatcherState s = *state(id);
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(*s.error, "Mailserver nicht erreichbar (ECONNRESET)");
  EXPECT_TRUE(watchers_->forget(id));
}

}  // namespace
