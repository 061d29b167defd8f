// The mail commands through the command table: route table, argument
// reading, mail_watch's checks, mail_forget and the diagnosis report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "app/command_table.h"
#include "mail/api/engine.h"
#include "mail/api/sent_copy.h"
#include "runtime/runtime_asio.h"
#include "mail/model/account_key.h"

namespace {

using namespace std::chrono_literals;
using qdx::shell::Answer;
using qdx::shell::Json;

using qdx::test::FakeApp;

// One application for every call of this binary, with the mail engine in
// its managed state as in the program.
const std::shared_ptr<FakeApp>& test_app() {
  // A static local is set up once, so all tests in this binary share one engine with its sessions
  // and watchers. Cases therefore use user names of their own to keep cached state apart.
  static const std::shared_ptr<FakeApp> app = [] {
    auto a = std::make_shared<FakeApp>();
    a->state().manage<qdx::mail::Engine>();
    return a;
  }();
  return app;
}
qdx::mail::Engine& engine() { return *test_app()->state().get<qdx::mail::Engine>(); }

// Watchers started here end before the test does, so that none is still
// running when the process exits.
bool watchers_ended() {
  // Counts the tasks of the whole engine, not those of one account, and gives up after 20 seconds
  // so that a stuck watcher fails the test instead of hanging it.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (engine().watchers.live_tasks() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// "ok <json>" or "err <json>": the answer as one comparable line.
std::string show(const Answer& a) {
  // Raw answers lose their bytes here; the comparisons in these tests need only the JSON kinds.
  // The line after the switch covers a value outside the enumeration.
  switch (a.kind) {
    case Answer::Kind::Ok:
      return "ok " + a.value.dump();
    case Answer::Kind::Err:
      return "err " + a.value.dump();
    case Answer::Kind::Raw:
      return "raw";
  }
  return "?";
}

// Dispatches one call and waits for its answer, wherever it comes from.
Answer call(const std::string& name, Json payload) {
  // Held by a shared pointer because the answer may come from another thread, possibly after the
  // wait below has timed out and this function has returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  qdx::shell::Invocation inv;
  inv.name = name;
  inv.payload = std::move(payload);
  inv.app = test_app();
  inv.respond = [promise](Answer a) { promise->set_value(std::move(a)); };
  EXPECT_TRUE(qdx::dispatch_command(inv)) << name;
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return Answer::err_text("no answer");
  }
  return future.get();
}

// A loopback port that nothing listens on (bound once, then let go).
std::uint16_t closed_port() {
  // The port in the zeroed address is 0, which asks the system for a free one; getsockname then
  // tells which it was. Once the socket is closed, a connection to that port is refused at once,
  // so the tests get a quick connect error without a real server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The port applies to IMAP only; SMTP stays at 465, and no test here gets as far as connecting to
// it.
Json account_json(const std::string& user, std::uint16_t port = 993) {
  return Json{{"user", user},
              {"pass", "secret"},
              {"imap", {{"host", "127.0.0.1"}, {"port", port}, {"secure", true}}},
              {"smtp", {{"host", "127.0.0.1"}, {"port", 465}, {"secure", true}}}};
}

qdx::mail::Account account_of(const Json& j) { return qdx::mail::read_account(j).value(); }

// The expected texts list their keys alphabetically, as the dumped answers do, so the comparison
// covers kind, message and status together.
const std::string kUnknownRoute = R"(err {"kind":"unsupported","message":"Unbekannter Aufruf","status":404})";
const std::string kIncomplete = R"(err {"kind":"bad","message":"Zugangsdaten unvollständig","status":400})";

TEST(MailCall, RoutesOutsideTheServedSetAreUnknown) {
  // Exact comparison; none of these touches the network.
  for (const char* route : {"Send", "", "nosuch", "folders ", "SENDMIME", "send "}) {
    Json payload{{"route", route}, {"body", Json::object()}, {"account", account_json("routes@example.test")}};
    EXPECT_EQ(show(call("mail_call", payload)), kUnknownRoute) << '"' << route << '"';
  }
  // The POP3 routes are served: an account without a POP3 server connects
  // nowhere.
  for (const char* route : {"pop3list", "pop3fetch", "pop3verify"}) {
    // A different error from the one above is the proof that the route was found: the call got as
    // far as checking the account, which has no POP3 server.
    Json payload{{"route", route}, {"body", Json::object()}, {"account", account_json("routes@example.test")}};
    EXPECT_EQ(show(call("mail_call", payload)), kIncomplete) << '"' << route << '"';
  }
}

TEST(MailCall, SendingRoutesWithoutAMailAreIncomplete) {
  // Refused before any connection: the account's SMTP server is never asked.
  const std::string incomplete = R"(err {"kind":"bad","message":"Mail unvollständig","status":400})";
  for (const char* route : {"send", "sendmime"})
    for (const Json& body : {Json::object(), Json::array({1}), Json{{"mail", {{"subject", ""}, {"body", ""}}}}}) {
      Json payload{{"route", route}, {"body", body}, {"account", account_json("send@example.test")}};
      EXPECT_EQ(show(call("mail_call", payload)), incomplete) << route << " " << body.dump();
    }
}

// The order is route, body, account, and all of them are read before the route is looked up. That
// is why nosuch without a body complains about the body, and the unknown route is reported only
// once all three are present.
TEST(MailCall, ArgumentsAreReadInOrderAndBodyMustBePresent) {
  Json account = account_json("args@example.test");
  struct Case {
    Json payload;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {Json{{"route", "nosuch"}, {"account", account}},
       "err \"invalid args `body` for command `mail_call`: command mail_call missing required key body\""},
      {Json::object(),
       "err \"invalid args `route` for command `mail_call`: command mail_call missing required key route\""},
      {Json{{"route", "nosuch"}, {"body", nullptr}},
       "err \"invalid args `account` for command `mail_call`: command mail_call missing required key account\""},
      // null is a value: the call gets as far as the route table.
      {Json{{"route", "nosuch"}, {"body", nullptr}, {"account", account}}, kUnknownRoute},
      {Json{{"route", "nosuch"}, {"body", Json::array({1, 2})}, {"account", account}}, kUnknownRoute},
  };
  for (const Case& c : cases) EXPECT_EQ(show(call("mail_call", c.payload)), c.answer) << c.payload.dump();

  // Here the key account exists but its content cannot be read, so the message names the missing
  // field and not a missing key.
  Json no_pass = account;
  no_pass.erase("pass");
  Answer a = call("mail_call", Json{{"route", "folders"}, {"body", nullptr}, {"account", no_pass}});
  EXPECT_EQ(show(a), "err \"invalid args `account` for command `mail_call`: missing field `pass`\"");
}

// An IMAP route's task starts on the loop of the account's sessions: even
// an argument error is answered there, with no hop through another loop.
TEST(MailCall, ImapRouteTasksStartOnTheAccountsLoop) {
  // With a single loop every task would run on the right one and the check below would prove
  // nothing.
  ASSERT_GE(qdx::rt::loop_count(), 2u);
  // Several users, since the loop is chosen per account and one account alone could match by
  // chance.
  for (int i = 0; i < 4; ++i) {
    Json account = account_json("loop" + std::to_string(i) + "@example.test");
    qdx::rt::Executor home = engine().sessions.executor_for(account_of(account));
    auto promise = std::make_shared<std::promise<std::pair<bool, Answer>>>();
    auto future = promise->get_future();
    qdx::shell::Invocation inv;
    inv.name = "mail_call";
    // The body is left out on purpose: the call ends with an argument error and needs no server.
    inv.payload = Json{{"route", "folders"}, {"account", account}};
    inv.app = test_app();
    // The thread is checked inside the callback, where the answer is given. After future.get() the
    // code runs on the test's own thread and the question could no longer be answered.
    inv.respond = [promise, home](Answer a) { promise->set_value({home.running_in_this_thread(), std::move(a)}); };
    ASSERT_TRUE(qdx::dispatch_command(inv));
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    auto [at_home, answer] = future.get();
    EXPECT_TRUE(at_home) << i;
    EXPECT_EQ(show(answer),
              "err \"invalid args `body` for command `mail_call`: command mail_call missing required key body\"");
  }
}

// Only a non-empty string counts as a path. An empty string, a number, null, a missing key and a
// body that is an array all give no value, so the caller has one case to handle.
TEST(MailCall, SentPath) {
  using qdx::mail::sent_path;
  EXPECT_EQ(sent_path(Json{{"sentPath", "Sent"}}), "Sent");
  EXPECT_EQ(sent_path(Json{{"sentPath", "Gesendete Objekte"}}), "Gesendete Objekte");
  EXPECT_FALSE(sent_path(Json{{"sentPath", ""}}));
  EXPECT_FALSE(sent_path(Json{{"sentPath", 5}}));
  EXPECT_FALSE(sent_path(Json{{"sentPath", nullptr}}));
  EXPECT_FALSE(sent_path(Json::object()));
  EXPECT_FALSE(sent_path(Json::array({"Sent"})));
}

TEST(MailWatch, ArgumentOrderAndIncompleteAccounts) {
  Json account = account_json("watchargs@example.test");
  EXPECT_EQ(show(call("mail_watch", Json{{"account", account}})),
            "err \"invalid args `on` for command `mail_watch`: command mail_watch missing required key on\"");
  EXPECT_EQ(show(call("mail_watch", Json::object())),
            "err \"invalid args `account` for command `mail_watch`: command mail_watch missing required key "
            "account\"");
  // An empty password can still be read as an account, unlike a missing one, and is caught by the
  // later completeness check. That check comes before on is acted upon, so switching off is
  // refused too.
  Json incomplete = account;
  incomplete["pass"] = "";
  for (bool on : {true, false})
    EXPECT_EQ(show(call("mail_watch", Json{{"account", incomplete}, {"on", on}})), kIncomplete) << on;
  // The refused call must not leave a watcher entry behind.
  EXPECT_FALSE(engine().watchers.state(qdx::mail::short_account_id(account_of(incomplete))));
}

TEST(MailWatch, SameIdForTheSameAccountKeyAndOneWatcher) {
  // Nothing listens on this port, so the watcher stays registered without getting a connection,
  // and the test depends on no server.
  std::uint16_t port = closed_port();
  Json account = account_json("twice@example.test", port);
  std::string id = qdx::mail::short_account_id(account_of(account));
  std::string ok_id = "ok " + Json(id).dump();

  // Switching off an account without a watcher is no error.
  EXPECT_EQ(show(call("mail_watch", Json{{"account", account}, {"on", false}})), ok_id);
  EXPECT_EQ(show(call("mail_watch", Json{{"account", account}, {"on", true}})), ok_id);
  // Upper-case letters in the user name and another password still give the same id: neither makes
  // it a different account. The second call therefore meets the existing watcher.
  Json upper = account;
  upper["user"] = "TWICE@Example.TEST";
  upper["pass"] = "other";
  EXPECT_EQ(show(call("mail_watch", Json{{"account", upper}, {"on", true}})), ok_id);
  ASSERT_TRUE(engine().watchers.state(id));

  EXPECT_EQ(show(call("mail_watch", Json{{"account", account}, {"on", false}})), ok_id);
  // The entry is gone as soon as the command answers, while its task may need a moment longer to
  // finish; hence the separate wait.
  EXPECT_FALSE(engine().watchers.state(id));
  EXPECT_TRUE(watchers_ended());
}

TEST(MailForget, RemovesTheWatcherAndAnswersNull) {
  Json account = account_json("forget@example.test", closed_port());
  std::string id = qdx::mail::short_account_id(account_of(account));
  EXPECT_EQ(show(call("mail_forget", Json{{"account", account}})), "ok null");  // never used
  call("mail_watch", Json{{"account", account}, {"on", true}});
  // Makes sure that there is a watcher to remove; otherwise the check after mail_forget would pass
  // without showing anything.
  ASSERT_TRUE(engine().watchers.state(id));
  Json empty_pass = account;
  empty_pass["pass"] = "";  // no completeness check here
  EXPECT_EQ(show(call("mail_forget", Json{{"account", empty_pass}})), "ok null");
  EXPECT_FALSE(engine().watchers.state(id));
  EXPECT_EQ(show(call("mail_forget", Json::object())),
            "err \"invalid args `account` for command `mail_forget`: command mail_forget missing required key "
            "account\"");
  EXPECT_TRUE(watchers_ended());
}

class MailDiagnose : public ::testing::Test {
 protected:
  // Writes the state a failed connection would leave, without making one. The lock is needed
  // because the engine's loops can use the same entry. A negative from_now puts retry_at into the
  // past and so gives a back-off that has already run out.
  static void set_backoff(const qdx::mail::Account& a, std::chrono::milliseconds from_now) {
    auto entry = engine().sessions.entry(a);
    std::lock_guard lock(entry->backoff_mu);
    qdx::mail::Backoff b;
    b.error = qdx::mail::unreachable_error("ECONNREFUSED");
    b.retry_at = qdx::mail::SteadyClock::now() + from_now;
    b.failures = 1;
    entry->backoff = b;
  }
  // Capabilities have a mutex of their own, separate from the one for the back-off. Storing them
  // lets mail_diagnose answer without opening a session.
  static void set_caps(const qdx::mail::Account& a, qdx::mail::CapabilityFlags caps) {
    auto entry = engine().sessions.entry(a);
    std::lock_guard lock(entry->caps_mu);
    entry->caps = caps;
  }
};

// Cached capabilities make the report without any connection, also while
// the account is held back (its server port is closed here).
TEST_F(MailDiagnose, ReportFromCachedCapsShowsRunningBackOff) {
  Json account = account_json("cached@example.test", closed_port());
  qdx::mail::Account a = account_of(account);
  qdx::mail::CapabilityFlags caps;
  caps.idle = true;
  caps.special_use = true;
  // Both are needed: with the back-off alone the command would have to connect and would answer
  // with the stored error, as the next test shows.
  set_caps(a, caps);
  set_backoff(a, 60s);

  Answer answer = call("mail_diagnose", Json{{"account", account}});
  ASSERT_EQ(answer.kind, Answer::Kind::Ok) << show(answer);
  const Json& r = answer.value;
  EXPECT_EQ(r["native"], true);
  EXPECT_EQ(r["caps"].dump(),
            R"({"condstore":false,"idle":true,"list_status":false,"literal_plus":false,"move":false,)"
            R"("special_use":true,"uidplus":false})");
  // No watcher was started for this account, so there is no idle state to report.
  EXPECT_TRUE(r["idle"].is_null());
  ASSERT_TRUE(r["backoff"].is_object());
  EXPECT_EQ(r["backoff"]["error"], "Mailserver nicht erreichbar (ECONNREFUSED)");
  // Some time passes between setting the back-off and the report, so only the range can be
  // checked: more than 0 and at most the 60000 ms that were set.
  std::uint64_t left = r["backoff"]["retryAfterMs"].get<std::uint64_t>();
  EXPECT_GT(left, 0u);
  EXPECT_LE(left, 60000u);

  // The number is fixed here and in the check for duplicates below, so a new route in the report
  // means changing both. The set has the same size as the list only if no name appears twice.
  ASSERT_EQ(r["routes"].size(), 30u);
  std::vector<std::string> routes = r["routes"].get<std::vector<std::string>>();
  EXPECT_EQ(routes.front(), "verify");
  EXPECT_EQ(routes.back(), "pop3fetch");
  for (const char* name : {"sendmime", "capabilities", "send", "pop3list"})
    EXPECT_NE(std::find(routes.begin(), routes.end(), name), routes.end()) << name;
  EXPECT_EQ(std::set<std::string>(routes.begin(), routes.end()).size(), 30u);

  // Looks at the written text and not at the parsed value, because key order is part of what is
  // checked: backoff comes first and routes last.
  std::string text = r.dump();
  EXPECT_EQ(text.rfind("{\"backoff\":", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(",\"routes\":" + r["routes"].dump() + "}")) << text;

  // A back-off whose time has passed is not shown.
  set_backoff(a, -1ms);
  answer = call("mail_diagnose", Json{{"account", account}});
  ASSERT_EQ(answer.kind, Answer::Kind::Ok) << show(answer);
  EXPECT_TRUE(answer.value["backoff"].is_null());
}

TEST_F(MailDiagnose, NeverUsedAccountWithoutServerFailsWithTheConnectError) {
  // No capabilities are cached for this user, so the report needs a connection, and the closed
  // port refuses it.
  Json account = account_json("nobody@example.test", closed_port());
  Answer first = call("mail_diagnose", Json{{"account", account}});
  ASSERT_EQ(first.kind, Answer::Kind::Err) << show(first);
  EXPECT_EQ(first.value["kind"], "connect");
  EXPECT_EQ(first.value["status"], 502);
  EXPECT_TRUE(first.value["message"].get<std::string>().starts_with("Mailserver nicht erreichbar (")) << show(first);
  // The first answer comes from the attempt itself and has no waiting time yet. Only the second,
  // given from the stored back-off, carries retryAfterMs, while its message stays the same.
  EXPECT_FALSE(first.value.contains("retryAfterMs"));
  // The failure started the back-off: the next call answers with the
  // stored error and the time left, without a new attempt.
  Answer again = call("mail_diagnose", Json{{"account", account}});
  ASSERT_EQ(again.kind, Answer::Kind::Err);
  EXPECT_EQ(again.value["message"], first.value["message"]);
  EXPECT_TRUE(again.value.contains("retryAfterMs"));
}

// A watcher that has not connected yet: the server accepts the connection
// but never greets, so the opening waits.
TEST_F(MailDiagnose, WatcherThatHasNotConnectedYet) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for the client's connection to succeed: the system completes it from the
  // backlog although accept is not called. Nothing is sent, so the client keeps waiting for the
  // greeting.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Json account = account_json("silent@example.test", ntohs(addr.sin_port));
  qdx::mail::Account a = account_of(account);
  // Even an empty set of capabilities counts as cached. Without it mail_diagnose would have to
  // open a session to the silent server and wait as well.
  set_caps(a, {});
  call("mail_watch", Json{{"account", account}, {"on", true}});

  Answer answer = call("mail_diagnose", Json{{"account", account}});
  ASSERT_EQ(answer.kind, Answer::Kind::Ok) << show(answer);
  // The idle object is present because a watcher exists, unlike the null in the cached report.
  // supported is null, not false: without a greeting it is not known yet whether the server offers
  // it.
  EXPECT_EQ(answer.value["idle"].dump(), R"({"active":false,"error":null,"pushes":0,"supported":null})");
  // A connection that is still waiting is not a failure, so no back-off has started.
  EXPECT_TRUE(answer.value["backoff"].is_null());
  // Closing the listener resets the waiting connection; the stopped
  // watcher then ends.
  call("mail_forget", Json{{"account", account}});
  ::close(fd);
  EXPECT_TRUE(watchers_ended());
}

}  // namespace
