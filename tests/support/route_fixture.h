// Route tests against a real Dovecot, and against the scripted fake server
// for what a real server will not do.
//
// Dovecot is the binary's one instance (support/dovecot_peer.h), with its
// rules for skipping and failing. Each test gets a fresh
// Engine, so no pooled session or cached capability leaks between tests,
// and makes its own users, so no mail does either:
//
//   class FlagRoute : public qdx::test::RouteTest {};
//
//   TEST_F(FlagRoute, MarksSeen) {
//     auto user = make_user();                       // alice-like, rawlog on
//     seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", Json::array({Json::object()})}}}}});
//     auto mark = rawlog_mark(user);
//     auto r = call(account(user), "flag", {{"path", "INBOX"}, {"uid", 1}, {"flag", "seen"}, {"on", true}});
//     ASSERT_TRUE(r.ok()) << r.error();
//     EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\" (CONDSTORE)",
//                                            "UID STORE 1 +FLAGS.SILENT (\\Seen)"}));
//   }
//
// Listeners (account(user, Listener::...)): every listener serves every
// user. Full announces all of Dovecot's extensions; each No* listener hides
// one (NoCondstore hides QRESYNC too). Dovecot still accepts what it hides
// and still sends COPYUID, so a fallback test asserts the commands the
// client sent; only NoQuota (no quota commands at all) and NoSpecialUse (no
// special-use folder flags) really lack theirs. Reduced announces
// "IMAP4rev1" only, with neither quota nor special use.
//
// Users: make_user('.') gives a user whose namespace separator is "."
// instead of "/"; make_user('/', UserQuota::None) one without Dovecot's
// quota plugin, whose count quota makes moving a huge folder quadratic
// (tests/peers/dovecot.sh user). Every user made here has Dovecot's rawlog on: the lines
// its clients sent after login, per connection (the LOGIN itself is not in
// it). The client's tags are "A<n>"; commands() strips them.
//
// Seeding (seed()): the input of tests/peers/seed_maildir.py as JSON;
// messages get the UIDs, flags, keywords, sizes and INTERNALDATEs asked for,
// and folders their UIDVALIDITY. A folder is written anew only before a
// session has selected it (Dovecot's index of it is rebuilt); {"add": true}
// puts messages into a folder in use, as new mail that Dovecot numbers when
// it next looks. 10,000 generated messages take about 1.5 s with indexing.
//
// Running things: call() goes the way of mail_call (run_mail_route);
// with_session() runs steps of the test's own on a leased session through
// the route runner (pooling, the runner's error rules); run_task() runs any
// coroutine on the runtime and waits for it. For the fake server,
// fake_lease() makes a lease over plain TCP with the capability flags given,
// so a script starts with the first route command (no greeting, no login).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/api/engine.h"
#include "mail/session/session.h"
#include "support/dovecot_peer.h"

namespace qdx::mail {
// Readable assertion output.
void PrintTo(const MailError& e, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const MailError& e);
}  // namespace qdx::mail

namespace qdx::test {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// high, high - 1, ..., low (never below 1).
inline std::vector<std::uint32_t> descending_uids(std::uint32_t high, std::uint32_t low) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t u = high; u >= low && u != 0; --u) v.push_back(u);
  return v;
}
using RouteResult = Result<Json, mail::MailError>;

// Runs `task` on the shared runtime and blocks until it has finished. A
// task that does not finish within `limit` aborts the binary: it still
// refers to the caller's frame, so the test cannot go on.
void run_task_void(std::function<asio::awaitable<void>()> task, std::chrono::seconds limit);

template <class T>
T run_task(std::function<asio::awaitable<T>()> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  run_task_void([&]() -> asio::awaitable<void> { out.emplace(co_await task()); }, limit);
  return std::move(*out);
}

// A lease on a connection to 127.0.0.1:`port` without TLS, greeting or
// login: the first line the server reads is the first command. Create, use
// and drop it inside one task.
asio::awaitable<mail::SessionLease> fake_lease(std::uint16_t port, mail::CapabilityFlags caps,
                                               mail::SessionLimits limits,
                                               mail::SessionExtensions extensions = {});

// `steps` on a fake_lease, in one task; the connection closes after them.
template <class T>
T on_fake_session(std::uint16_t port, mail::CapabilityFlags caps,
                  std::function<asio::awaitable<T>(mail::SessionLease&)> steps,
                  mail::SessionLimits limits = mail::SessionLimits::standard(),
                  mail::SessionExtensions extensions = {}) {
  return run_task<T>([&]() -> asio::awaitable<T> {
    mail::SessionLease lease = co_await fake_lease(port, caps, limits, extensions);
    co_return co_await steps(lease);
  });
}

enum class Listener {
  Full,
  Starttls,  // Full's extensions, plain port with STARTTLS
  Reduced,
  NoMove,
  NoUidplus,
  NoCondstore,
  NoListStatus,
  NoLiteralPlus,
  NoSpecialUse,
  NoQuota,
  NoUnselect,
};

enum class UserQuota { Standard, None };

struct TestUser {
  std::string user;  // name@example.test
  std::string pass;
  std::string home;
  std::string maildir;
  std::string rawlog_dir;
  char separator = '/';
};

struct SeededFolder {
  std::uint32_t uidvalidity = 0;
  std::vector<std::uint32_t> uids;
};

// Where each connection's rawlog stood: lines read per file.
using RawlogMark = std::map<std::string, std::size_t>;

// A user with its mail seeded, a logged-in session of `account` in the
// pool, and the rawlog mark taken after that session's opening.
struct WarmUser {
  TestUser user;
  mail::Account account;
  RawlogMark mark;
};

class RouteTest : public DovecotTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A user of this test only, named after it.
  TestUser make_user(char separator = '/', UserQuota quota = UserQuota::Standard);
  // A user named after `name`, for what a suite sets up once for its tests
  // (SetUpTestSuite).
  static TestUser make_suite_user(std::string_view name, char separator = '/', UserQuota quota = UserQuota::Standard);
  mail::Account account(const TestUser& user, Listener listener = Listener::Full) const;
  // Folder path -> what was written.
  static std::map<std::string, SeededFolder> seed(const TestUser& user, const Json& seeding);

  // make_user(), seed() (unless `seeding` is null), account(), warm_up() and
  // rawlog_mark() in turn: what a test of the commands a route sends
  // starts from.
  WarmUser warm_user(const Json& seeding, Listener listener = Listener::Full);

  RouteResult call(const mail::Account& account, std::string route, Json body = Json::object());
  // A logged-in session of the account waiting in the pool (a route that
  // sends nothing): a rawlog mark taken afterwards sees route commands
  // only, without the opening's CAPABILITY.
  void warm_up(const mail::Account& account);
  using SessionSteps = std::function<asio::awaitable<RouteResult>(mail::SessionLease&)>;
  // `repeatable`: the runner may run the steps once more on a fresh
  // connection after the pooled one died.
  RouteResult with_session(const mail::Account& account, SessionSteps steps, bool repeatable = false);

  // Every line the user's clients sent, per connection (oldest first),
  // without Dovecot's time stamps.
  std::vector<Lines> rawlog(const TestUser& user) const;
  RawlogMark rawlog_mark(const TestUser& user) const;
  // The lines since `since`, all connections in turn, tags removed.
  Lines commands(const TestUser& user, const RawlogMark& since = {}) const;

  // Flags ("\Recent" left out), INTERNALDATE and bytes of every message of
  // the folder, read on a session of the account; fails the test when
  // that read fails.
  Json stored(const mail::Account& account, const std::string& folder);

  // doveadm against the full instance; its standard output, nullopt when it
  // failed.
  std::optional<std::string> doveadm(const std::string& args) const;

  // A fresh engine with these limits (scaled ones for deadline tests).
  void use_limits(const mail::SessionLimits& limits);
  std::shared_ptr<mail::Engine> engine_;
};

// INBOX with an ordinary mail and one whose Date comment ends in a
// backslash ("1 (\"), which once made parse_mail_date read past its end
// and throw for the whole batch: routes list both, the bad one under its
// INTERNALDATE.
inline const char* const kBackslashDateMail =
    "From: a@example.org\r\nTo: b@example.org\r\nSubject: Bericht kaputt\r\nDate: 1 (\\\r\n\r\nText\r\n";

inline Json backslash_date_folder() {
  return {{"path", "INBOX"},
          {"messages",
           {{{"subject", "Bericht heil"}, {"date", "2024-03-05T14:04:05Z"}},
            {{"raw", kBackslashDateMail}, {"date", "2024-03-06T09:10:11Z"}}}}};
}

}  // namespace qdx::test
