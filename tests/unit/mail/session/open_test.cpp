// Opening, pooling and running IMAP sessions against the scripted fake
// server: TLS and STARTTLS, greetings, capabilities, LOGIN and XOAUTH2, the
// pool's idle rules and permits, back-off, and the runner's one retry.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/session/session.h"
#include "net/tls.h"
#include "mail/model/account_key.h"
#include "mail/routes/frame.h"
#include "mail/routes/select.h"
#include "mail/routes/table.h"
#include "support/fake_server.h"
#include "support/test_ca.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qdx::test::FakeServer;
using qdx::test::FakeServerOptions;
using tcp = asio::ip::tcp;

// Shared by failures of the certificate and of the handshake itself; the user gets one text for
// both.
const char kTlsText[] = "Fehler beim Mailserver (TLS-Zertifikat des Posteingangsservers ungültig)";
const char kRefused[] =
    "Anmeldung abgelehnt – Benutzername oder Passwort prüfen (ggf. App-Passwort oder IMAP-Freigabe beim Anbieter).";

// Before the first TLS connection of the process.
[[maybe_unused]] const auto& kTestCa = qdx::test::test_ca();

// With `implicit` the handshake starts when the client connects; without it the script says where,
// by its T step.
FakeServerOptions tls_options(bool implicit, bool other_name = false) {
  return qdx::test::ca_tls(implicit, other_name);
}

// The greeting, LOGIN and CAPABILITY of one opening over implicit TLS.
std::string login_lines(const std::string& user, const std::string& pass = "p",
                        const std::string& caps = "IMAP4rev1") {
  // User and password are put between the quotes as given, so a caller with special characters
  // passes them already escaped. There is no end step, which lets callers append further commands
  // or a second connection.
  return "S: * OK ready\n"
         "C: {l} LOGIN \"" + user + "\" \"" + pass + "\"\n"
         "S: {l} OK logged in\n"
         "C: {c} CAPABILITY\n"
         "S: * CAPABILITY " + caps + "\n"
         "S: {c} OK done\n";
}

// Port 0 lets the system pick a free port. The acceptor is closed on return, so nothing listens
// there and a connection is refused at once. Tests that must live from the pool alone use it too.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// One loop, one registry and one user name per test. Nothing runs between calls of `run`:
// coroutines left detached move on only while some `run` drives the loop.
class MailOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The generous limits are for steps that should succeed. The probe and the logout get 300 ms
    // because tests let them run out against a server that stays silent for 600.
    SessionLimits t;
    t.open_step = 3s;
    t.noop_probe = 300ms;
    t.permit_wait = 3s;
    t.command = 3s;
    t.logout = 300ms;
    use_limits(t);
    user_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // Pooled sessions belong to io_: close them while it still exists.
    sessions_.reset();
  }

  // Limits are fixed for the life of a registry: a test that needs others
  // starts with a fresh one.
  void use_limits(SessionLimits l) {
    // Replacing the registry also drops its pooled sessions, back-off and cached flags, so this
    // belongs at the start of a test.
    limits_ = l;
    // Every account lives on the test's loop, which run() drives.
    sessions_ = std::make_unique<Sessions>(l, [this] { return io_.get_executor(); });
  }
  // The route as the runner gets it, with the table's flags.
  static ImapRoute route(std::string_view name, ImapRoute::Run run) {
    // The name decides how the runner treats the route, whatever function is passed in: "folders"
    // may be repeated and "move" may not, even when both just send a NOOP. An unknown name gets
    // neither flag.
    const RouteRow* row = find_route(name);
    return ImapRoute{name, row && row->repeatable, std::move(run), row && row->patient};
  }

  Account account(std::uint16_t port, bool secure = true, std::string pass = "p") {
    Account a;
    a.user = user_;
    a.pass = std::move(pass);
    a.imap = {"127.0.0.1", port, secure};
    a.smtp = {"127.0.0.1", 465, true};
    return a;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    // Stays empty if the coroutine throws or the time runs out, and needs no default value for T.
    std::optional<T> out;
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
                   [&](std::exception_ptr e) {
                     // Set before rethrowing, so the waiting loop's condition holds in either
                     // case. The exception leaves through the loop and so reaches the test.
                     done = true;
                     if (e) std::rethrow_exception(e);
                   });
    drive(done);
    if (!out) throw std::runtime_error("coroutine did not finish");
    return std::move(*out);
  }
  void run(asio::awaitable<void> aw) {
    bool done = false;
    asio::co_spawn(io_, std::move(aw), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    drive(done);
  }
  void drive(bool& done) {
    // The context counts as stopped once it has run out of work in an earlier call; without the
    // restart it would return at once and the new coroutine would never run.
    io_.restart();
    // Slices of at most one second, so that a loop with nothing to do still notices the 30 second
    // limit.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < until) io_.run_one_for(1s);
  }

  // A pooled session on a socket that was never connected: any byte it
  // tried to send would fail.
  void inject(const Account& a, std::vector<std::string> names) {
    // Names are appended in order and the pool gives out the last one first. With `last_use` at
    // now the sessions are fresh and are leased without a NOOP, which could not be sent on these
    // sockets. More may be put in than there are permits.
    auto entry = sessions_->entry(a);
    for (auto& n : names)
      entry->pool.push_back(PooledSession{std::make_unique<imap::Client>(imap::Stream(tcp::socket(io_))),
                                          std::move(n), SteadyClock::now(), CapabilityFlags{}});
  }

  static void expect_error(const Result<PooledSession, MailError>& r, std::uint16_t status, MailErrorKind kind,
                           const std::string& message) {
    // Ends this helper, not the test, and keeps the checks below from reading an error that is not
    // there.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
  }
  static void expect_clean(FakeServer& srv) {
    // The script's end step is reached when the client has gone, so a test drops its session
    // before calling this; otherwise the wait would run out.
    EXPECT_TRUE(srv.wait(10s)) << srv.report();
    EXPECT_TRUE(srv.failures().empty()) << srv.report();
  }

  // Declared before `sessions_`, so it is destroyed after it even if TearDown were not reached.
  asio::io_context io_;
  std::string user_;
  SessionLimits limits_;
  std::unique_ptr<Sessions> sessions_;
};

// One NOOP on the leased session: a route that talks to the server.
asio::awaitable<Result<Json, MailError>> noop_op(SessionLease& lease, const Json&, const Account&) {
  // The result shows whether the connection is alive: a lost connection comes back as an error the
  // runner may act on.
  auto r = co_await with_command_deadline(lease, "NOOP");
  if (!r) co_return err(imap_error_to_mail_error(r.error()));
  co_return Json{{"ok", true}};
}

// ---- opening ----

TEST_F(MailOpen, StarttlsRefusedSendsNoLogin) {
  // The end step follows the NO directly, so a LOGIN sent in clear text would be reported as a
  // mismatch.
  FakeServer srv("S: * OK hi\n"
                 "C: {s} STARTTLS\n"
                 "S: {s} NO not today\n"
                 "E\n");
  auto r = run(open_session(account(srv.port(), false), limits_));
  expect_error(r, 502, MailErrorKind::tls,
               "Fehler beim Mailserver (STARTTLS nicht möglich – unverschlüsselt wird nicht verbunden)");
  expect_clean(srv);
}

TEST_F(MailOpen, StarttlsDropsBytesInjectedAfterOk) {
  FakeServer srv("S: * OK hi\n"
                 "C: {s} STARTTLS\n"
                 "S: {s} OK Begin TLS\n"
                 "I: * OK [CAPABILITY IMAP4rev1] injected\\r\\n* BYE fake\\r\\n\n"
                 "T\n"
                 "C: {l} LOGIN \"" + user_ + "\" \"p\"\n"
                 "S: {l} OK logged in\n"
                 "C: {c} CAPABILITY\n"
                 "S: * CAPABILITY IMAP4rev1 IDLE\n"
                 "S: {c} OK done\n"
                 "E\n",
                 tls_options(false));
  auto r = run(open_session(account(srv.port(), false), limits_));
  ASSERT_TRUE(r.ok()) << r.error().message << "\n" << srv.report();
  // Comes from the CAPABILITY asked under TLS; the injected list did not name IDLE.
  EXPECT_TRUE(r->caps.idle);
  // The injected BYE would show up here if it had been kept.
  EXPECT_TRUE(r->client->unsolicited().empty());
  EXPECT_FALSE(r->selected);
  r->client.reset();
  expect_clean(srv);
}

TEST_F(MailOpen, GreetingIsNotExamined) {
  {
    // PREAUTH says that the connection is logged in already, yet the client sends its LOGIN all
    // the same. The usual greeting is cut off login_lines and this one put in its place.
    FakeServer srv("S: * PREAUTH already in\n" + login_lines(user_).substr(std::string("S: * OK ready\n").size()) +
                       "E\n",
                   tls_options(true));
    auto r = run(open_session(account(srv.port()), limits_));
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << srv.report();
    r->client.reset();
    expect_clean(srv);
  }
  {
    // A BYE greeting: the login then meets a closed connection, which is no
    // refused login.
    FakeServer srv("S: * BYE going down\nX\n", tls_options(true));
    auto r = run(open_session(account(srv.port()), limits_));
    // The kind matters beyond the text: a refused login is held back for about two minutes, a
    // connection failure for a much shorter time.
    expect_error(r, 502, MailErrorKind::connect, "Mailserver nicht erreichbar (ECONNRESET)");
    expect_clean(srv);
  }
}

TEST_F(MailOpen, TransportAndTlsFailures) {
  SessionLimits t = limits_;
  // Below the 800 ms of silence in the scripts, so those cases end by the limit and not because
  // the server hangs up.
  t.open_step = 300ms;
  use_limits(t);
  struct Case {
    const char* name;
    std::string script;
    FakeServerOptions options;
    // Implicit TLS or not; the plain scripts with `secure` set are a TLS client meeting a server
    // that does not speak it.
    bool secure;
    std::uint16_t status;
    MailErrorKind kind;
    std::string message;
  };
  // Silence counts as a connection failure even in the middle of a handshake, whereas a wrong
  // answer to it counts as a TLS failure: "* OK plain" is no TLS record. All are 502, so kind and
  // text carry the difference.
  const Case cases[] = {
      {"silent before the greeting", "W: 800\n", {}, false, 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ETIMEDOUT)"},
      {"silent during the handshake", "W: 800\n", {}, true, 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ETIMEDOUT)"},
      {"plain IMAP on a TLS port", "S: * OK plain\nW: 500\n", {}, true, 502, MailErrorKind::tls, kTlsText},
      {"untrusted certificate", "T!\n", FakeServerOptions{}, true, 502, MailErrorKind::tls, kTlsText},
      {"certificate for another name", "T!\n", tls_options(false, true), true, 502, MailErrorKind::tls, kTlsText},
      {"closed before the greeting", "X\n", {}, false, 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ECONNRESET)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv(c.script, c.options);
    auto r = run(open_session(account(srv.port(), c.secure), limits_));
    expect_error(r, c.status, c.kind, c.message);
    EXPECT_TRUE(srv.wait(10s));
    EXPECT_TRUE(srv.failures().empty()) << srv.report();
  }
  expect_error(run(open_session(account(closed_port()), limits_)), 502, MailErrorKind::connect,
               "Mailserver nicht erreichbar (ECONNREFUSED)");
}

TEST_F(MailOpen, UnusableServerNameRefusedBeforeAnyByte) {
  FakeServer srv("E\n");
  // The lambda is called on the spot and its captures live until the end of the whole statement,
  // which `run` does not leave before the coroutine has finished.
  auto r = run([&]() -> asio::awaitable<Result<std::unique_ptr<net::TlsStream>, MailError>> {
    tcp::socket s(io_);
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), srv.port()), asio::use_awaitable);
    // The TCP connection stands already. The empty label between the two dots makes the name
    // unusable for the certificate check, so it is turned down before the handshake starts, as a
    // bad request (400) and not as a failing server (502).
    co_return co_await tls_connect(std::move(s), "mail..example", limits_.open_step);
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Ungültiger Servername");
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().kind, MailErrorKind::bad);
  expect_clean(srv);
}

TEST_F(MailOpen, CapabilityFlags) {
  struct Case {
    const char* name;
    std::string answer;  // untagged lines and the tagged completion
    // Given by position; flags left off the end are false, so {true, false, true} sets the first
    // and the third.
    CapabilityFlags want;
  };
  // Words count once their untagged line has arrived, even when the command then ends in BAD.
  // QRESYNC counts for CONDSTORE, which it builds on, and LITERAL- counts for the literal flag.
  const Case cases[] = {
      {"lower-case words count for nothing", "S: * CAPABILITY IMAP4rev1 idle move\nS: {c} OK\n", {}},
      {"QRESYNC and LITERAL-", "S: * CAPABILITY IMAP4rev1 QRESYNC LITERAL-\nS: {c} OK\n",
       {false, true, false, false, true, false, false}},
      {"two lines are united",
       "S: * CAPABILITY IMAP4rev1 IDLE MOVE\nS: * CAPABILITY UIDPLUS LIST-STATUS SPECIAL-USE CONDSTORE LITERAL+\n"
       "S: {c} OK\n",
       {true, true, true, true, true, true, true}},
      {"then BAD", "S: * CAPABILITY IDLE\nS: * CAPABILITY MOVE\nS: {c} BAD later\n", {true, false, true}},
      {"refused", "S: {c} NO not now\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the greeting and the LOGIN answer already carry a capability list. It must not be used:
    // the refused case expects all flags false although IDLE, MOVE and UIDPLUS were announced
    // twice.
    FakeServer srv("S: * OK [CAPABILITY IMAP4rev1 IDLE MOVE UIDPLUS] ready\n"
                   "C: {l} LOGIN \"" + user_ + "\" \"p\"\n"
                   "S: {l} OK [CAPABILITY IMAP4rev1 IDLE MOVE UIDPLUS] in\n"
                   "C: {c} CAPABILITY\n" + c.answer + "E\n",
                   tls_options(true));
    auto r = run(open_session(account(srv.port()), limits_));
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << srv.report();
    EXPECT_EQ(r->caps, c.want);
    r->client.reset();
    expect_clean(srv);
  }
}

// A CAPABILITY that gets no answer in time, or one that cannot be read,
// leaves every flag false but the session in order: the first route on it
// works, the late completion is dropped.
TEST_F(MailOpen, CapabilityTimeOutOrUnreadableAnswerKeepsTheSession) {
  SessionLimits t = limits_;
  // The limit the unanswered CAPABILITY runs into; the opening must then go on instead of failing.
  t.open_step = 300ms;
  use_limits(t);
  struct Case {
    const char* name;
    std::string answer;  // from CAPABILITY on
    bool late_completion;  // it comes after the client gave the command up
  };
  // In the first case the script waits for the NOOP before it answers the CAPABILITY, so the
  // answer is late by order and not by a guess at timing.
  const Case cases[] = {
      {"answered only after the limit",
       "C: {c} CAPABILITY\nC: {n} NOOP\nS: * CAPABILITY IMAP4rev1 IDLE\nS: {c} OK late\nS: {n} OK\nE\n", true},
      {"a line that cannot be read, then OK",
       "C: {c} CAPABILITY\nS: * CAPABILITY IMAP4rev1 IDLE MOVE\nS: ) garbage (\nS: {c} OK\nC: {n} NOOP\n"
       "S: {n} OK\nE\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv("S: * OK ready\n"
                   "C: {l} LOGIN \"" + user_ + "\" \"p\"\n"
                   "S: {l} OK in\n" + c.answer,
                   tls_options(true));
    Account a = account(srv.port());
    std::optional<CapabilityFlags> seen;
    // Copies the flags the route is given, then hands over to the NOOP, which needs a connection
    // in working order. It is no coroutine itself and just returns the other one's awaitable.
    auto op = [&](SessionLease& lease, const Json& body, const Account& acc) {
      seen = lease.session.caps;
      return noop_op(lease, body, acc);
    };
    auto r = run(run_imap_route(*sessions_, route("folders", op), Json::object(), a));
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << srv.report();
    // Neither the late IDLE nor the words before the unreadable line may count, for the running
    // route or in the cache that later calls read.
    EXPECT_EQ(seen, CapabilityFlags{});
    EXPECT_EQ(sessions_->cached_caps(a), CapabilityFlags{});
    // Takes the entry out of the registry, so that resetting it below closes the pooled connection
    // and lets the script end.
    auto entry = sessions_->remove(account_key(a));
    ASSERT_EQ(entry->pool.size(), 1u);
    if (c.late_completion) {
      // The tagged OK of the command given up was recognised and dropped; taken for the NOOP's
      // answer, it would have put all later answers one command behind.
      EXPECT_EQ(entry->pool.back().client->dropped_completions(), 1u);
    }
    entry.reset();
    expect_clean(srv);
  }
}

// A server that closes the connection during CAPABILITY: the words it sent
// before count, and the opening still gives the (dead) session.
TEST_F(MailOpen, CapabilityEndingInCloseKeepsTheWordsSoFar) {
  // The close comes without a tagged completion, after two lines of words.
  FakeServer srv("S: * OK ready\n"
                 "C: {l} LOGIN \"" + user_ + "\" \"p\"\n"
                 "S: {l} OK in\n"
                 "C: {c} CAPABILITY\n"
                 "S: * CAPABILITY IMAP4rev1 IDLE\n"
                 "S: * CAPABILITY MOVE\n"
                 "X\n",
                 tls_options(true));
  auto r = run(open_session(account(srv.port()), limits_));
  ASSERT_TRUE(r.ok()) << r.error().message << "\n" << srv.report();
  CapabilityFlags want;
  want.idle = true;
  want.move = true;
  EXPECT_EQ(r->caps, want);
  // The opening reports success all the same, so the loss shows when the first command is sent on
  // the session.
  EXPECT_TRUE(r->client->broken());
  expect_clean(srv);
}

// After a CAPABILITY the server never answers, the routes work as on a
// server without extensions: a SELECT's answers and a LIST's are their
// own, not held back for the CAPABILITY given up before them.
TEST_F(MailOpen, SilentCapabilityLeavesRoutesWorkingWithoutExtensions) {
  SessionLimits t = limits_;
  t.open_step = 300ms;
  use_limits(t);
  // The CAPABILITY has no answer here at all. One LOGIN serves both routes below, so the script
  // also shows that the session went back to the pool and was taken again. The folders come from a
  // plain LIST followed by a STATUS per folder, as no extension is known.
  FakeServer srv("S: * OK ready\n"
                 "C: {l} LOGIN \"" + user_ + "\" \"p\"\n"
                 "S: {l} OK in\n"
                 "C: {c} CAPABILITY\n"
                 "C: {s} SELECT \"INBOX\"\n"
                 "S: * FLAGS (\\Seen \\Flagged)\n"
                 "S: * OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.\n"
                 "S: * 4 EXISTS\n"
                 "S: * 0 RECENT\n"
                 "S: * OK [UIDVALIDITY 7] UIDs valid\n"
                 "S: * OK [UIDNEXT 9] Predicted next UID\n"
                 "S: * OK Still here\n"
                 "S: {s} OK [READ-WRITE] Select completed\n"
                 "C: {t} LIST \"\" \"*\"\n"
                 "S: * LIST (\\HasNoChildren) \"/\" INBOX\n"
                 "S: {t} OK done\n"
                 "C: {a} STATUS \"INBOX\" (MESSAGES UNSEEN)\n"
                 "S: * STATUS INBOX (MESSAGES 4 UNSEEN 1)\n"
                 "S: {a} OK done\n"
                 "E\n",
                 tls_options(true));
  Account a = account(srv.port());
  // Brings home the numbers of the SELECT, since the runner hands back JSON. It runs under the
  // name "body" to get that route's flags.
  auto select_op = [](SessionLease& lease, const Json&, const Account&) -> asio::awaitable<Result<Json, MailError>> {
    auto st = co_await select_folder(lease, "INBOX", false);
    if (!st) co_return err(std::move(st.error()));
    co_return Json{{"exists", st->exists}, {"uidvalidity", st->uidvalidity.value_or(0)},
                   {"uidnext", st->uidnext.value_or(0)}, {"flags", st->flags}};
  };
  auto selected = run(run_imap_route(*sessions_, route("body", select_op), Json::object(), a));
  ASSERT_TRUE(selected.ok()) << selected.error().message << "\n" << srv.report();
  // If the answers had been held back for the CAPABILITY, the counts would be zero and the flags
  // empty.
  EXPECT_EQ(*selected, (Json{{"exists", 4}, {"uidvalidity", 7}, {"uidnext", 9}, {"flags", {"\\Seen", "\\Flagged"}}}));
  EXPECT_EQ(sessions_->cached_caps(a), CapabilityFlags{});

  // The table's own handler this time, which sends the LIST and the STATUS itself.
  auto folders = run(run_imap_route(*sessions_, route("folders", find_route("folders")->imap), Json::object(), a));
  ASSERT_TRUE(folders.ok()) << folders.error().message << "\n" << srv.report();
  EXPECT_EQ(folders->dump(), R"([{"name":"Posteingang","path":"INBOX","role":"inbox","total":4,"unread":1}])");
  sessions_->remove(account_key(a)).reset();
  expect_clean(srv);
}

TEST_F(MailOpen, LoginQuotingAndRefusal) {
  {
    // The backslash is doubled first, so the one added before the quote is
    // not doubled again; UTF-8 goes inside the quotes as it is.
    FakeServer srv(login_lines("jürgen", "a\\\"b\\\\c") + "E\n", tls_options(true));
    // The password a"b\c has five characters and goes out as a\"b\\c, seven. Adding the backslash
    // for the quote first and doubling afterwards would give three backslashes before it.
    Account a = account(srv.port(), true, "a\"b\\c");
    a.user = "jürgen";
    auto r = run(open_session(a, limits_));
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << srv.report();
    r->client.reset();
    expect_clean(srv);
  }
  {
    // A line feed cannot stand inside a quoted string and would start a new command. The password
    // is therefore refused after the greeting but before any LOGIN is written, as the bare end
    // step shows.
    FakeServer srv("S: * OK ready\nE\n", tls_options(true));
    expect_error(run(open_session(account(srv.port(), true, "line\nfeed"), limits_)), 400, MailErrorKind::bad,
                 "Ungültige Zeichen in der Anfrage");
    expect_clean(srv);
  }
  {
    // A tagged NO is the one outcome here that means wrong credentials, and it gives 401.
    FakeServer srv("S: * OK ready\n"
                   "C: {l} LOGIN \"" + user_ + "\" \"wrong\"\n"
                   "S: {l} NO [AUTHENTICATIONFAILED] nope\n"
                   "E\n",
                   tls_options(true));
    expect_error(run(open_session(account(srv.port(), true, "wrong"), limits_)), 401, MailErrorKind::auth, kRefused);
    expect_clean(srv);
  }
}

TEST_F(MailOpen, Xoauth2Exchanges) {
  // Belongs to the user and token set in the loop below; changing either of them needs a new
  // string here.
  const std::string initial = "dXNlcj1vbGxpZUBleGFtcGxlLnRlc3QBYXV0aD1CZWFyZXIgdG9rMTIzAQE=";
  // What follows a successful login, as after LOGIN; the refused cases end without it.
  const std::string tail = "C: {c} CAPABILITY\nS: * CAPABILITY IMAP4rev1\nS: {c} OK\nE\n";
  struct Case {
    const char* name;
    std::string exchange;
    std::optional<MailError> want;  // none: logged in
  };
  // After an error report the client has to send an empty line, or the server would wait and never
  // give its tagged NO. A continuation that is no base64 gives 500 and not 401: the token was not
  // judged, so the user is not told to check it.
  const Case cases[] = {
      {"bare continuation gets the initial response", "S: +\nC: " + initial + "\nS: {a} OK in\n" + tail, {}},
      {"error report answered with an empty line",
       "S: + \nC: " + initial + "\nS: + eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\nC:\nS: {a} NO denied\nE\n",
       MailError{401, MailErrorKind::auth, kRefused}},
      {"mechanism refused at once", "S: {a} NO no such mechanism\nE\n", MailError{401, MailErrorKind::auth, kRefused}},
      {"continuation that is no base64", "S: + Ready for more text\nE\n",
       MailError{500, MailErrorKind::server, "Fehler beim Mailserver"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The command goes out without the initial response, which waits for the server's
    // continuation.
    FakeServer srv("S: * OK ready\nC: {a} AUTHENTICATE XOAUTH2\n" + c.exchange, tls_options(true));
    Account a = account(srv.port(), true, "tok123");
    a.user = "ollie@example.test";
    a.oauth = "ravok";
    auto r = run(open_session(a, limits_));
    if (c.want) {
      expect_error(r, c.want->status, c.want->kind, c.want->message);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message << "\n" << srv.report();
      r->client.reset();
    }
    expect_clean(srv);
  }
}

// ---- pool ----

TEST_F(MailOpen, PoolReusesFreshProbesOlderAndDropsStale) {
  // Two connections, the second beginning at the second login_lines. Exactly one NOOP stands in
  // the script, so a probe of the fresh or of the stale session would be a mismatch.
  FakeServer srv(login_lines(user_) +
                     "C: {n} NOOP\n"
                     "S: * 3 EXISTS\n"
                     "S: {n} OK\n"
                     "E\n" +
                     login_lines(user_) + "E\n",
                 tls_options(true));
  Account a = account(srv.port());
  auto entry = sessions_->entry(a);
  // Moves the time of last use back instead of sleeping. It expects one pooled session, so it is
  // called after a release and before the next lease.
  auto age_pooled = [&](std::chrono::seconds by) {
    ASSERT_EQ(entry->pool.size(), 1u);
    entry->pool.back().last_use -= by;
  };

  auto l1 = run(acquire_session(*sessions_, a));
  ASSERT_TRUE(l1.ok()) << l1.error().message << "\n" << srv.report();
  EXPECT_FALSE(l1->reused);
  // Of the two permits an account has, one is out with the lease.
  EXPECT_EQ(entry->permits->available(), 1u);
  run(release_session(std::move(*l1)));
  EXPECT_EQ(entry->permits->available(), 2u);

  age_pooled(30s);  // fresh: no NOOP
  auto l2 = run(acquire_session(*sessions_, a));
  ASSERT_TRUE(l2.ok());
  EXPECT_TRUE(l2->reused);
  run(release_session(std::move(*l2)));

  age_pooled(300s);  // probed
  auto l3 = run(acquire_session(*sessions_, a));
  ASSERT_TRUE(l3.ok());
  EXPECT_TRUE(l3->reused);
  run(release_session(std::move(*l3)));
  // The probe's untagged answer was dropped with the rest on release.
  ASSERT_EQ(entry->pool.size(), 1u);
  EXPECT_TRUE(entry->pool.back().client->unsolicited().empty());

  age_pooled(660s);  // stale: closed unprobed, a new session is opened
  auto l4 = run(acquire_session(*sessions_, a));
  ASSERT_TRUE(l4.ok()) << l4.error().message << "\n" << srv.report();
  EXPECT_FALSE(l4->reused);
  // Replacing the lease by an error destroys it without release_session: the connection is not
  // pooled, but the permit has to come back all the same.
  l4 = err(MailError{});  // dropping the lease closes the connection
  EXPECT_EQ(entry->permits->available(), 2u);
  expect_clean(srv);
}

TEST_F(MailOpen, ProbeWithoutAnswerOpensNewSession) {
  // The server reads the NOOP and keeps silent for 600 ms, twice the probe's limit. The caller
  // must not notice more than the delay: it gets a new session instead of an error.
  FakeServer srv(login_lines(user_) +
                     "C: {n} NOOP\n"
                     "W: 600\n"
                     "E\n" +
                     login_lines(user_) + "E\n",
                 tls_options(true));
  Account a = account(srv.port());
  auto entry = sessions_->entry(a);
  auto l1 = run(acquire_session(*sessions_, a));
  ASSERT_TRUE(l1.ok()) << l1.error().message;
  run(release_session(std::move(*l1)));
  // Old enough to be probed, not old enough to be closed unasked.
  entry->pool.back().last_use -= 300s;
  auto l2 = run(acquire_session(*sessions_, a));
  ASSERT_TRUE(l2.ok()) << l2.error().message << "\n" << srv.report();
  EXPECT_FALSE(l2->reused);
  // The session that failed its probe was not put back, and the new one is out on lease.
  EXPECT_TRUE(entry->pool.empty());
  l2 = err(MailError{});
  expect_clean(srv);
}

TEST_F(MailOpen, PermitsLimitTwoSessionsLifo) {
  Account a = account(closed_port());
  // Three sessions for two permits, so when the third caller has to wait it is for a permit and
  // not for want of a session. The closed port makes sure that none of them was opened on the way.
  inject(a, {"older", "newer", "third"});
  auto entry = sessions_->entry(a);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l1 = co_await acquire_session(*sessions_, a);
    auto l2 = co_await acquire_session(*sessions_, a);
    // EXPECT and co_return throughout this coroutine: the ASSERT macros leave by a plain return,
    // which a coroutine does not allow.
    EXPECT_TRUE(l1.ok() && l2.ok());
    if (!l1.ok() || !l2.ok()) co_return;
    EXPECT_EQ(l1->session.selected, "third") << "last in, first out";
    EXPECT_EQ(l2->session.selected, "newer");

    std::optional<Result<SessionLease, MailError>> waiting;
    // Runs beside this coroutine on the same loop and can only move on when this one suspends,
    // hence the timers below.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { waiting.emplace(co_await acquire_session(*sessions_, a)); },
                   asio::detached);
    asio::steady_timer pause(ex, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(waiting) << "a third route waits for a permit";

    co_await release_session(std::move(*l1));
    // Polls for at most 100 x 10 ms, one second, well inside the three seconds the waiting call
    // allows itself.
    for (int i = 0; i < 100 && !waiting; ++i) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(waiting && waiting->ok());
    if (waiting && waiting->ok()) {
      EXPECT_TRUE((*waiting)->reused);
      // "older" has been in the pool all along, but the returned session lies on top.
      EXPECT_EQ((*waiting)->session.selected, "third") << "the session just returned";
    }
  }());
}

// mail_forget holds the pool's lock across its LOGOUTs: a route that starts
// or ends meanwhile waits for the lock, and neither takes nor returns a
// session under it.
TEST_F(MailOpen, PoolLockHeldElsewhereMakesLeaseAndReturnWait) {
  Account a = account(closed_port());
  inject(a, {"pooled"});
  auto entry = sessions_->entry(a);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Goes to the back of the loop's queue, so other ready coroutines get their turn without any
    // time passing.
    auto yield = [&]() -> asio::awaitable<void> { co_await asio::post(ex, asio::use_awaitable); };
    auto held = co_await entry->pool_mu.lock();
    std::optional<Result<SessionLease, MailError>> leased;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { leased.emplace(co_await acquire_session(*sessions_, a)); },
                   asio::detached);
    // Ten turns give the lease the chance to run as far as it can; that it has not finished is
    // then down to the lock.
    for (int i = 0; i < 10; ++i) co_await yield();
    EXPECT_FALSE(leased) << "waits for the pool's lock";
    EXPECT_EQ(entry->pool.size(), 1u);
    held.unlock();
    for (int i = 0; i < 100 && !leased; ++i) co_await yield();
    EXPECT_TRUE(leased && leased->ok());
    if (!leased || !leased->ok()) co_return;
    EXPECT_TRUE((*leased)->reused);
    EXPECT_EQ((*leased)->session.selected, "pooled");

    // The same again for the way back, with the lock taken before the release starts.
    held = co_await entry->pool_mu.lock();
    bool returned = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await release_session(std::move(**leased));
      returned = true;
    }, asio::detached);
    for (int i = 0; i < 10; ++i) co_await yield();
    EXPECT_FALSE(returned) << "waits for the pool's lock";
    EXPECT_TRUE(entry->pool.empty());
    // Were the permit given back first, a waiting route could start, find the pool empty and open
    // one more connection.
    EXPECT_EQ(entry->permits->available(), 1u) << "the permit is kept until the session is back";
    held.unlock();
    for (int i = 0; i < 100 && !returned; ++i) co_await yield();
    EXPECT_TRUE(returned);
    EXPECT_EQ(entry->pool.size(), 1u);
    EXPECT_EQ(entry->permits->available(), 2u);
  }());
}

TEST_F(MailOpen, PermitWaitRunsOutWithoutBackoff) {
  SessionLimits t = limits_;
  t.permit_wait = 200ms;
  use_limits(t);
  Account a = account(closed_port());
  inject(a, {"one", "two"});
  // Both leases stay alive to the end of the test and hold the two permits.
  auto l1 = run(acquire_session(*sessions_, a));
  auto l2 = run(acquire_session(*sessions_, a));
  ASSERT_TRUE(l1.ok() && l2.ok());
  auto third = run(acquire_session(*sessions_, a));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), unreachable_error("ETIMEDOUT"));
  // The caller sees the same error as for a dead server, but the wait was caused by the account's
  // own routes. A back-off here would hold back calls to a server that works.
  EXPECT_FALSE(sessions_->entry(a)->backoff);
}

TEST_F(MailOpen, ConnectFailureHoldsLaterCallsBack) {
  Account a = account(closed_port());
  auto first = run(acquire_session(*sessions_, a));
  ASSERT_FALSE(first.ok());
  // This call did try, so it carries the plain failure; the time to wait is told to the calls that
  // come after.
  EXPECT_EQ(first.error(), unreachable_error("ECONNREFUSED")) << "no retryAfterMs on the failure itself";

  auto second = run(acquire_session(*sessions_, a));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "Mailserver nicht erreichbar (ECONNREFUSED)");
  EXPECT_EQ(second.error().kind, MailErrorKind::connect);
  ASSERT_TRUE(second.error().retry_after_ms);
  // An upper bound only, since part of the delay has passed by now.
  EXPECT_LE(*second.error().retry_after_ms, 2400u);
  // Still one: the second call was answered from the record and did not connect.
  EXPECT_EQ(sessions_->entry(a)->backoff->failures, 1u);

  // Past retry_at the record stays and the next failure counts on.
  {
    auto entry = sessions_->entry(a);
    // Ends the delay without sleeping. The block closes before the next acquire_session so that
    // the lock is free again by then.
    std::lock_guard lock(entry->backoff_mu);
    entry->backoff->retry_at = SteadyClock::now();
  }
  auto third = run(acquire_session(*sessions_, a));
  // No time to wait means that this call really connected, and its failure is counted on top of
  // the first.
  EXPECT_FALSE(third.error().retry_after_ms);
  EXPECT_EQ(sessions_->entry(a)->backoff->failures, 2u);
}

TEST_F(MailOpen, RefusedLoginBacksOffButNewPasswordIsNotHeldBack) {
  // One connection for the wrong password and one for the right one. The repeated wrong attempt
  // has no place in the script, so it must be answered without reaching the server.
  FakeServer srv("S: * OK ready\n"
                 "C: {l} LOGIN \"" + user_ + "\" \"wrong\"\n"
                 "S: {l} NO [AUTHENTICATIONFAILED] nope\n"
                 "E\n" +
                     login_lines(user_, "right") + "E\n",
                 tls_options(true));
  auto first = run(acquire_session(*sessions_, account(srv.port(), true, "wrong")));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, MailErrorKind::auth);
  EXPECT_FALSE(first.error().retry_after_ms);

  auto second = run(acquire_session(*sessions_, account(srv.port(), true, "wrong")));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kRefused);
  EXPECT_EQ(second.error().status, 401);
  ASSERT_TRUE(second.error().retry_after_ms);
  // Two minutes less the time passed since the first refusal; ten seconds are allowed for a slow
  // machine.
  EXPECT_GT(*second.error().retry_after_ms, 110000u);
  EXPECT_LE(*second.error().retry_after_ms, 120000u);

  // Same user and server, hence the same entry and the same back-off record. A refusal holds for
  // the password it was given for, so the user can correct it at once.
  Account changed = account(srv.port(), true, "right");
  auto third = run(acquire_session(*sessions_, changed));
  ASSERT_TRUE(third.ok()) << third.error().message << "\n" << srv.report();
  EXPECT_FALSE(third->reused);
  // Kept on its own because the lease, which also holds it, is dropped in the next line.
  auto entry = third->entry;
  third = err(MailError{});
  // The successful login cleared the record, and with it the count of failures.
  EXPECT_FALSE(entry->backoff);
  ASSERT_TRUE(entry->caps);
  expect_clean(srv);
}

TEST_F(MailOpen, ForgetLogsOutPooledSessionsAndDropsTheEntry) {
  // Two servers behind one entry: the sessions are opened directly and put into the pool by hand.
  // The second never answers its LOGOUT and is left after 300 ms, so forgetting has to end even
  // so.
  FakeServer answers(login_lines(user_) +
                         "C: {x} LOGOUT\n"
                         "S: * BYE bye\n"
                         "S: {x} OK done\n"
                         "E\n",
                     tls_options(true));
  FakeServer silent(login_lines(user_) +
                        "C: {x} LOGOUT\n"
                        "W: 600\n",
                    tls_options(true));
  Account a = account(answers.port());
  auto one = run(open_session(a, limits_));
  auto two = run(open_session(account(silent.port()), limits_));
  ASSERT_TRUE(one.ok() && two.ok());
  auto entry = sessions_->entry(a);
  entry->pool.push_back(std::move(*one));
  entry->pool.push_back(std::move(*two));

  Account other_case = a;
  other_case.user = "X" + a.user;  // unknown: nothing to do
  // Must leave the pool alone: the checks further down find that the LOGOUTs were sent, which can
  // then only come from the next call.
  run(forget_sessions(*sessions_, other_case));
  other_case.user = a.user;
  // The user name counts without regard to case, so the name in capitals finds the entry. The cast
  // is needed because toupper is undefined for negative char values.
  for (char& ch : other_case.user) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  other_case.pass.clear();  // no completeness check
  run(forget_sessions(*sessions_, other_case));

  EXPECT_TRUE(entry->pool.empty());
  EXPECT_EQ(sessions_->remove(account_key(a)), nullptr);
  expect_clean(answers);
  expect_clean(silent);  // LOGOUT was sent to the server that never answers it, too
}

// ---- runner and frame ----

// The server drops a pooled connection in the middle of the next route: a
// read route runs once more on a new session, a write route answers the
// failure.
TEST_F(MailOpen, RunnerRepeatsOnlyReadRoutesOnADeadPooledSession) {
  struct Case {
    const char* route;
    std::string then;  // after the dropped connection
    std::optional<MailError> want;  // none: the second run's answer
  };
  // The second `login_lines` of the read route stands for its new connection. The write route may
  // have taken effect before the connection broke, and running it twice could do it twice, so it
  // reports the failure.
  const Case cases[] = {
      {"folders", login_lines(user_) + "C: {n} NOOP\nS: {n} OK\nE\n", std::nullopt},
      {"move", "", unreachable_error("ECONNRESET")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // The first run's NOOP is answered and its session pooled; the second run finds it fresh,
    // sends its NOOP unprobed and meets the close.
    FakeServer srv(login_lines(user_) +
                       "C: {n} NOOP\n"
                       "S: {n} OK\n"
                       "C: {m} NOOP\n"
                       "X\n" +
                       c.then,
                   tls_options(true));
    Account a = account(srv.port());
    auto first = run(run_imap_route(*sessions_, route(c.route, noop_op), Json::object(), a));
    ASSERT_TRUE(first.ok()) << first.error().message << "\n" << srv.report();
    auto second = run(run_imap_route(*sessions_, route(c.route, noop_op), Json::object(), a));
    if (c.want) {
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error(), *c.want);
      EXPECT_TRUE(sessions_->entry(a)->pool.empty()) << "a connection failure drops the session";
    } else {
      ASSERT_TRUE(second.ok()) << second.error().message << "\n" << srv.report();
      EXPECT_EQ(*second, (Json{{"ok", true}}));
    }
    // Lets go of the pooled session, so that the script can come to its end.
    sessions_->remove(account_key(a));
    expect_clean(srv);
  }
}

TEST_F(MailOpen, RunnerOutcomesTable) {
  SessionLimits t = limits_;
  t.route = 100ms;
  use_limits(t);
  struct Case {
    const char* name;
    const char* route;
    std::function<std::optional<MailError>()> outcome;  // none: hang past the route limit
    int runs;
    MailError want;
    // Counts down by one for each run that loses its session: two failed runs leave one of three.
    std::size_t pooled_after;  // of the three injected
  };
  auto server_error = [] { return std::optional<MailError>(MailError{500, MailErrorKind::server, "kaputt"}); };
  auto tls_error = [] { return std::optional<MailError>(tls_certificate_error()); };
  auto hang = [] { return std::optional<MailError>(); };
  // A reader over the server's answer that throws, as parse_mail_date did
  // on "Date: 1 (\\": the route's own server error, not the exception's
  // text, and the session is closed, not pooled.
  auto throws = []() -> std::optional<MailError> {
    throw std::out_of_range("basic_string_view::substr: __pos (which is 6) > __size (which is 5)");
  };
  // A throwing reader is not repeated even though "search" may be: the same answer would throw
  // again. The server error leaves the connection usable, so all three sessions remain. The TLS
  // error and the time-out of a read route spend two sessions, the time-out of "expunge" one.
  const Case cases[] = {
      {"a throwing reader answers the server error, session dropped", "search", throws, 1,
       MailError{500, MailErrorKind::server, "Fehler beim Mailserver"}, 2},
      {"server error is answered, session kept", "body", server_error, 1, *server_error(), 3},
      {"tls error on a pooled session runs once more", "body", tls_error, 2, tls_certificate_error(), 1},
      {"time-out of a read route runs once more", "search", hang, 2, unreachable_error("ETIMEDOUT"), 1},
      {"time-out of a write route does not", "expunge", hang, 1, unreachable_error("ETIMEDOUT"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = account(closed_port());
    // Clears what an earlier case may have left, so each one starts with exactly the three
    // sessions put in here.
    sessions_->remove(account_key(a));
    inject(a, {"INBOX", "INBOX", "INBOX"});
    int runs = 0;
    auto op = [&](SessionLease& lease, const Json&, const Account&) -> asio::awaitable<Result<Json, MailError>> {
      ++runs;
      auto failure = c.outcome();
      if (failure) co_return err(*failure);
      // Ten seconds against a route limit of 100 ms: the runner ends the wait, and the last line
      // is not reached.
      asio::steady_timer forever(co_await asio::this_coro::executor, 10s);
      co_await forever.async_wait(asio::use_awaitable);
      co_return Json(lease.reused);
    };
    auto r = run(run_imap_route(*sessions_, route(c.route, op), Json::object(), a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(runs, c.runs);
    auto entry = sessions_->entry(a);
    EXPECT_EQ(entry->pool.size(), c.pooled_after);
    if (c.pooled_after == 3) {
      // It went in with INBOX selected. After an error the server's selection is no longer
      // certain, so the memory is cleared even though the session is kept.
      EXPECT_FALSE(entry->pool.back().selected) << "the next route selects again";
    }
    // The permit comes back on each of these ways out: answer, exception and time-out.
    EXPECT_EQ(entry->permits->available(), 2u);
  }
}

// Copying a huge folder takes a server many minutes; while it keeps saying
// so, moveall outlasts both its command limit and its route limit (the
// other routes keep limits counted from the start: RunnerOutcomesTable). A
// server that falls silent is given up before anything is marked \Deleted.
TEST_F(MailOpen, MoveAllRunsWhileTheServerTalks) {
  SessionLimits t = limits_;
  // The server speaks every 100 ms, so 300 ms of silence is a clear sign, while the whole talk
  // lasts far longer than either limit.
  t.command = 300ms;
  t.route = 600ms;
  use_limits(t);
  std::string talking;  // 1.5 s: five command limits, two and a half route limits
  for (int i = 0; i < 15; ++i) talking += "W: 100\nS: * OK Hang in there..\n";
  const std::string select = "C: {s} SELECT \"INBOX\"\nS: * 3 EXISTS\nS: {s} OK [READ-WRITE] done\n";
  const std::string search = "C: {q} UID SEARCH ALL\nS: * SEARCH 1 2 3\nS: {q} OK\n";
  const Json all = {{"path", "INBOX"}, {"destination", "Ziel"}};
  struct Case {
    const char* name;
    const char* route;
    std::string caps;
    std::string script;  // after the login
    Json body;
    std::optional<Json> want;  // none: ETIMEDOUT
  };
  // In the MOVE case the count of 3 can only come from "3 EXISTS", as the script reports a single
  // EXPUNGE. In the last case a third of the talk is five whole lines, 500 ms: already past the
  // command limit, so it is the silence after it that ends the COPY. Its script stops there, and a
  // STORE would be a mismatch.
  const Case cases[] = {
      {"MOVE", "moveall", "IMAP4rev1 MOVE",
       select + "C: {m} MOVE 1:* \"Ziel\"\n" + talking + "S: * 1 EXPUNGE\nS: {m} OK moved\n", all,
       Json{{"count", 3}, {"ok", true}}},
      {"COPY, STORE and UID EXPUNGE", "moveall", "IMAP4rev1 UIDPLUS",
       select + search + "C: {m} UID COPY 1:3 \"Ziel\"\n" + talking +
           "S: {m} OK [COPYUID 7 1:3 10:12] copied\n"
           "C: {d} UID STORE 1:3 +FLAGS.SILENT (\\Deleted)\nS: {d} OK\n"
           "C: {e} UID EXPUNGE 1:3\nS: * 1 EXPUNGE\nS: {e} OK\n",
       all, Json{{"count", 3}, {"ok", true}}},
      {"COPY given up when the server falls silent: nothing marked", "moveall", "IMAP4rev1 UIDPLUS",
       select + search + "C: {m} UID COPY 1:3 \"Ziel\"\n" + talking.substr(0, talking.size() / 3), all,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session that succeeds goes back to the pool, and the script ends
    // when the test drops it.
    FakeServer srv(login_lines(user_, "p", c.caps) + c.script + "E\n", tls_options(true));
    Account a = account(srv.port());
    // The table's own handler with the table's flags; the `patient` flag is what lets this route
    // outlast its limits.
    auto r = run(run_imap_route(*sessions_, route(c.route, find_route(c.route)->imap), c.body, a));
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message << "\n" << srv.report();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), unreachable_error("ETIMEDOUT"));
    }
    sessions_->remove(account_key(a));
    expect_clean(srv);
  }
}

TEST_F(MailOpen, FrameAnswersWithoutTraffic) {
  Account a = account(closed_port());
  inject(a, {"INBOX"});
  auto entry = sessions_->entry(a);
  // Set on the pooled session, so the answer below shows that the flags come from the lease and
  // not from a question to the server.
  entry->pool.back().caps.idle = true;
  auto lease = run(acquire_session(*sessions_, a));
  ASSERT_TRUE(lease.ok());

  // Called directly, without the runner, so nothing but the handler itself can touch the
  // connection.
  auto caps = run(find_route("capabilities")->imap(*lease, Json(), a));
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->dump(),
            R"({"condstore":false,"idle":true,"list_status":false,"literal_plus":false,"move":false,)"
            R"("special_use":false,"uidplus":false})");
  // A body that is not even an object, to show that the handler does not read it.
  auto verify = run(find_route("verify")->imap(*lease, Json("ignored"), a));
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(verify->dump(), R"({"ok":true})");
  EXPECT_FALSE(lease->session.client->broken()) << "nothing was sent on the unconnected socket";
}

}  // namespace
}  // namespace qdx::mail
