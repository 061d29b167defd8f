// The session layer against a real Dovecot (tests/peers/dovecot.sh): LOGIN
// and XOAUTH2, implicit TLS and STARTTLS with certificate checks, the
// capability flags a real server gives, pooling through the route runner on
// the shared runtime, and forgetting. Skipped without root.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "mail/api/engine.h"
#include "mail/api/mail_call.h"
#include "mail/session/session.h"
#include "mail/model/account_key.h"
#include "runtime/runtime_asio.h"
#include "support/dovecot_peer.h"
#include "unit/mail/smtp/smtp_peer.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Joins the peer's addresses and users with a fresh Engine. Tests go either through `open`, which
// gives them a session outside the pool, or through run_mail_route, which leases from the Engine's
// pool.
class Dovecot : public qdx::test::DovecotTest {
 protected:
  // `secure` chooses implicit TLS, otherwise STARTTLS is used, and it has to fit the named port.
  // The SMTP address merely fills the account; a test that reaches SMTP sets its own.
  Account account(const std::string& user, const std::string& pass, const std::string& port_name, bool secure,
                  const std::string& host = "localhost") {
    Account a;
    a.user = user;
    a.pass = pass;
    a.imap = {host, port(port_name), secure};
    a.smtp = {host, 465, true};
    return a;
  }

  // On the program's own multi-threaded runtime, as mail_call runs.
  template <class T>
  T run(std::function<asio::awaitable<T>()> make) {
    // Optional because T need not have a default value.
    std::optional<T> out;
    // The coroutine runs on the runtime's threads while the test thread blocks on the future.
    auto done = asio::co_spawn(
        qdx::rt::next_executor(), [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
    // Rethrows what the coroutine threw, so it has to come before `out` is read: after an
    // exception `out` is empty.
    done.get();
    return std::move(*out);
  }
  Result<PooledSession, MailError> open(const Account& a) {
    return run<Result<PooledSession, MailError>>([&] { return open_session(a, engine_->sessions.limits()); });
  }

  // The test framework builds a new fixture for each test, so no test finds another one's pooled
  // sessions.
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
};

TEST_F(Dovecot, LoginOverTlsPoolsAndForgets) {
  Account a = account(env("ALICE_USER"), env("ALICE_PASS"), "IMAPS_PORT", true);
  // verify tests SMTP after IMAP: the SMTP peer knows alice.
  std::string why;
  qdx::test::SmtpPeer* smtp = qdx::test::SmtpPeer::for_dovecot(env("CA_FILE"), &why);
  ASSERT_TRUE(smtp) << why;
  a.smtp = {"localhost", smtp->smtps_port(), true};
  auto caps = run<Result<Json, MailError>>([&] { return run_mail_route(engine_, "capabilities", Json::object(), a); });
  ASSERT_TRUE(caps.ok()) << caps.error().message;
  // Dovecot announces every extension the engine looks at after login.
  EXPECT_EQ(*caps, caps_to_json(CapabilityFlags{true, true, true, true, true, true, true}));
  ASSERT_TRUE(engine_->sessions.cached_caps(a));
  EXPECT_EQ(caps_to_json(*engine_->sessions.cached_caps(a)), *caps);

  auto verify = run<Result<Json, MailError>>([&] { return run_mail_route(engine_, "verify", Json::object(), a); });
  ASSERT_TRUE(verify.ok()) << verify.error().message;
  // Taken before forgetting, so the pool can still be looked at once the registry has dropped the
  // entry.
  auto entry = engine_->sessions.entry(a);
  EXPECT_EQ(entry->pool.size(), 1u) << "the second route reused the pooled session";

  // `run` keeps its result in an optional, which cannot hold void, hence the bool.
  run<bool>([&]() -> asio::awaitable<bool> {
    co_await forget_sessions(engine_->sessions, a);
    co_return true;
  });
  EXPECT_TRUE(entry->pool.empty());
  // `remove` is used to look because `entry` would create a new one.
  EXPECT_EQ(engine_->sessions.remove(account_key(a)), nullptr);
}

TEST_F(Dovecot, StarttlsLogin) {
  // By address: the test certificate names 127.0.0.1 too.
  auto r = open(account(env("BOB_USER"), env("BOB_PASS"), "IMAP_PORT", false, "127.0.0.1"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->caps.idle);
  EXPECT_TRUE(r->caps.condstore);
}

TEST_F(Dovecot, Xoauth2) {
  auto token = peer().run("token", {env("CAROL_USER")});
  auto expired = peer().run("token", {env("CAROL_USER"), "-120"});
  ASSERT_TRUE(token && expired);
  // The tokens are a command's output and end in a line break, which would otherwise become part
  // of the bearer token.
  for (std::string* t : {&*token, &*expired})
    while (!t->empty() && (t->back() == '\n' || t->back() == '\r')) t->pop_back();
  // For XOAUTH2 the token travels in `pass`, and setting `oauth` selects the mechanism.
  Account a = account(env("CAROL_USER"), *token, "IMAPS_PORT", true);
  a.oauth = "ravok";
  auto ok = open(a);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_TRUE(ok->caps.move);

  a.pass = *expired;
  auto refused = open(a);
  ASSERT_FALSE(refused.ok());
  // The same status and kind as a refused password, so callers treat both alike.
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().kind, MailErrorKind::auth);
}

TEST_F(Dovecot, ReducedCapabilitiesAndWrongPassword) {
  for (const char* port_name : {"IMAPS_REDUCED_PORT", "IMAP_REDUCED_PORT"}) {
    SCOPED_TRACE(port_name);
    // The two ports offer the same reduced list, one over implicit TLS and one over STARTTLS, and
    // the flag must match the port.
    bool secure = std::string(port_name) == "IMAPS_REDUCED_PORT";
    auto r = open(account(env("ALICE_USER"), env("ALICE_PASS"), port_name, secure));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->caps, CapabilityFlags{}) << "only " << env("REDUCED_CAPS") << " is announced";
  }

  // Back on the full server, so the password is the one thing wrong.
  auto wrong = open(account(env("ALICE_USER"), "not-the-password", "IMAPS_PORT", true));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, MailErrorKind::auth);
  EXPECT_EQ(wrong.error().message,
            "Anmeldung abgelehnt – Benutzername oder Passwort prüfen (ggf. App-Passwort oder IMAP-Freigabe beim "
            "Anbieter).");
}

}  // namespace
}  // namespace qdx::mail
