// The POP3 session against the scripted server: opening over TLS and STLS,
// CAPA and the login choice, login refusals by response code, multi-line
// answers (unstuffing, the byte limit, answers cut off), over-long lines,
// silence and QUIT.
#include "mail/pop3/session.h"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/route_fixture.h"
#include "support/test_ca.h"

namespace qdx::mail::pop3 {
namespace {

using namespace std::chrono_literals;
using qdx::test::FakeServer;

[[maybe_unused]] const auto& kSessionTestCa = qdx::test::test_ca();

const char kRefused[] =
    "Anmeldung abgelehnt – Benutzername oder Passwort prüfen (ggf. App-Passwort oder IMAP-Freigabe beim Anbieter).";
const char kMalformed[] = "Fehler beim Mailserver (unerwartete POP3-Antwort)";
const char kStls[] = "Fehler beim Mailserver (STARTTLS nicht möglich – unverschlüsselt wird nicht verbunden)";

// The last member is left empty, as the session is expected to leave it in all the errors compared
// here.
MailError error(std::uint16_t status, MailErrorKind kind, std::string text) {
  return MailError{status, kind, std::move(text), std::nullopt};
}

// Short deadlines for the silence cases; the scripts wait far longer.
Pop3Limits short_limits() {
  Pop3Limits l;
  // One value serves all four deadlines. 300 ms is far below the 2000 or 3000 ms that the scripts
  // wait, so the client gives up while the server is still silent.
  l.connect = l.tls = l.write = l.read = 300ms;
  return l;
}

// The defaults are the credentials that the scripts expect in USER and PASS; a case that changes
// them must change its script as well.
Account account_for(std::uint16_t port, bool secure, std::string user = "alice", std::string pass = "secret") {
  Account a;
  a.user = std::move(user);
  a.pass = std::move(pass);
  a.pop = ServerSettings{"127.0.0.1", port, secure};
  return a;
}

// Opens, then QUITs: the error of the opening, or whether QUIT was accepted.
Result<bool, MailError> open_and_quit(const Account& account, Pop3Limits limits = Pop3Limits::standard(),
                                      Pop3Capabilities* caps = nullptr) {
  // The account needs its pop settings, which are read without a check. An error can come only
  // from the opening: the outcome of QUIT is a plain bool, so a refused QUIT still returns a
  // value.
  return qdx::test::run_task<Result<bool, MailError>>([&]() -> asio::awaitable<Result<bool, MailError>> {
    auto s = co_await open_pop3_session(account, *account.pop, limits);
    if (!s) co_return err(std::move(s.error()));
    // The capabilities are copied out before QUIT, while the session that owns them still exists.
    if (caps) *caps = s->caps;
    const bool quit = co_await pop3_quit(*s);
    co_return quit;
  });
}

TEST(Pop3Session, OpeningAndLogin) {
  struct Case {
    const char* name;
    // False starts in plain text and has to reach TLS through STLS before any login command. If
    // STLS is not offered or is refused, the scripts end there, with no USER, PASS or AUTH
    // expected.
    bool secure;
    std::string script;
    std::optional<MailError> want;  // nullopt: logged in and QUIT accepted
    // Both fields empty means the default credentials; a case sets them to test values that must
    // be refused before they are sent.
    Account account = {};
  };
  // This ends with the CAPA command, so each script that builds on it goes on with the server's
  // answer to CAPA.
  const std::string greet_tls = "S: +OK ready\nC: CAPA\n";
  const std::string quit = "C: QUIT\nS: +OK bye\nE\n";
  // AUTH PLAIN is used when PLAIN is a whole word of the last SASL line, otherwise USER and PASS.
  // After STLS the first capabilities are dropped: there SASL PLAIN was offered in plain text
  // only, so the login uses USER and PASS. Text sent behind the +OK to STLS is dropped too. A line
  // break in a user name would start a second command, so it is refused before login. The size
  // limit counts line length plus 2: "X" and 1048573 letters make 1048574, plus 2 is exactly 1
  // MiB.
  const Case cases[] = {
      {"TLS, SASL PLAIN offered: AUTH PLAIN with the initial response", true,
       greet_tls + "S: +OK\nS: SASL PLAIN LOGIN\nS: UIDL\nS: .\nC: AUTH PLAIN AGFsaWNlAHNlY3JldA==\nS: +OK in\n" + quit,
       std::nullopt},
      {"the CAPA line is upper-cased first", true,
       greet_tls + "S: +OK\nS: sasl login plain\nS: .\nC: AUTH PLAIN AGFsaWNlAHNlY3JldA==\nS: +OK in\n" + quit,
       std::nullopt},
      {"no SASL: USER and PASS", true,
       greet_tls + "S: +OK\nS: UIDL\nS: .\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK in\n" + quit, std::nullopt},
      {"SASL without PLAIN (a longer word only): USER and PASS", true,
       greet_tls + "S: +OK\nS: SASL PLAINTEXT\nS: .\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK in\n" + quit,
       std::nullopt},
      {"of two SASL lines the later counts", true,
       greet_tls + "S: +OK\nS: SASL PLAIN\nS: SASL LOGIN\nS: .\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n" + quit,
       std::nullopt},
      {"CAPA refused over TLS: USER and PASS", true,
       greet_tls + "S: -ERR unknown\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n" + quit, std::nullopt},
      {"STLS: no greeting after it, CAPA again, only the second answer counts", false,
       "S: +OK ready\nC: CAPA\nS: +OK\nS: STLS\nS: SASL PLAIN\nS: .\nC: STLS\nS: +OK go\nT\n"
       "C: CAPA\nS: +OK\nS: UIDL\nS: .\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n" + quit,
       std::nullopt},
      {"STLS: bytes after its +OK are not read as TLS data", false,
       "S: +OK ready\nC: CAPA\nS: +OK\nS: STLS\nS: .\nC: STLS\nS: +OK go\nI: +OK\\r\\nSASL PLAIN\\r\\n.\\r\\n\nT\n"
       "C: CAPA\nS: -ERR no\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n" + quit,
       std::nullopt},
      {"plain, CAPA refused: no STLS, nothing more sent", false, "S: +OK ready\nC: CAPA\nS: -ERR what\nE\n",
       error(500, MailErrorKind::server, "Posteingangsserver bietet keine Verschlüsselung (STLS) an")},
      {"plain, STLS not offered", false, "S: +OK ready\nC: CAPA\nS: +OK\nS: USER\nS: .\nE\n",
       error(500, MailErrorKind::server, "Posteingangsserver bietet keine Verschlüsselung (STLS) an")},
      {"STLS refused with a code", false,
       "S: +OK ready\nC: CAPA\nS: +OK\nS: STLS\nS: .\nC: STLS\nS: -ERR [SYS/TEMP] later\nE\n",
       error(502, MailErrorKind::tls, kStls)},
      {"STLS answered with no status line", false,
       "S: +OK ready\nC: CAPA\nS: +OK\nS: STLS\nS: .\nC: STLS\nS: * OK\nE\n", error(502, MailErrorKind::tls, kStls)},
      {"negative greeting: its code is not looked at", true, "S: -ERR [SYS/TEMP] busy\nE\n",
       error(500, MailErrorKind::server, "Fehler beim Mailserver")},
      {"greeting without sign", true, "S: OK hello\nE\n", error(500, MailErrorKind::server, kMalformed)},
      {"USER refused with IN-USE: PASS is not sent", true,
       greet_tls + "S: -ERR\nC: USER alice\nS: -ERR [IN-USE] busy\nE\n",
       error(503, MailErrorKind::server,
             "Das Postfach wird gerade von einem anderen Gerät oder Programm abgerufen – bitte in ein paar Minuten "
             "erneut versuchen.")},
      {"PASS refused with LOGIN-DELAY", true,
       greet_tls + "S: -ERR\nC: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [login-delay] wait\nE\n",
       error(503, MailErrorKind::server,
             "Der Anbieter erlaubt den Abruf nur in größeren Abständen – bitte später erneut versuchen.")},
      {"PASS refused with SYS/TEMP", true,
       greet_tls + "S: -ERR\nC: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [SYS/TEMP]\nE\n",
       error(503, MailErrorKind::server,
             "Der Posteingangsserver ist vorübergehend gestört – bitte später erneut versuchen.")},
      {"PASS refused with SYS/PERM", true,
       greet_tls + "S: -ERR\nC: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [SYS/PERM] no\nE\n",
       error(500, MailErrorKind::server,
             "Der Posteingangsserver lehnt den Abruf dauerhaft ab – bitte beim Anbieter nachfragen.")},
      {"LOGIN-DELAY with seconds is no code: refused", true,
       greet_tls + "S: -ERR\nC: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [LOGIN-DELAY 900]\nE\n",
       error(401, MailErrorKind::auth, kRefused)},
      {"AUTH PLAIN refused: no USER and PASS after it", true,
       greet_tls + "S: +OK\nS: SASL PLAIN\nS: .\nC: AUTH PLAIN AGFsaWNlAHNlY3JldA==\nS: -ERR [AUTH] wrong\nE\n",
       error(401, MailErrorKind::auth, kRefused)},
      {"empty password: refused after CAPA, no login command", true, greet_tls + "S: +OK\nS: .\nE\n",
       error(401, MailErrorKind::auth, kRefused), {"alice", ""}},
      {"a line break in the user name: refused", true, greet_tls + "S: +OK\nS: .\nE\n",
       error(401, MailErrorKind::auth, kRefused), {"alice\r\nDELE 1", "secret"}},
      {"a CAPA answer of exactly 1 MiB is taken", true,
       greet_tls + "S: +OK\nS: X" + std::string(1048573, 'A') + "\nS: .\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n" +
           quit,
       std::nullopt},
      {"a CAPA answer one byte over 1 MiB", true, greet_tls + "S: +OK\nS: X" + std::string(1048574, 'A') + "\nS: .\n",
       error(413, MailErrorKind::bad, "Mail zu groß für den Abruf")},
      {"a greeting without line end past the bound", true, "I: +OK " + std::string(70000, 'x') + "\nW: 2000\n",
       error(500, MailErrorKind::server, "Fehler beim Mailserver (POP3-Antwortzeile zu lang)")},
      {"the server closes during CAPA", true, greet_tls + "S: +OK\nS: TOP\nX\n",
       error(502, MailErrorKind::connect, "Mailserver nicht erreichbar (ECONNRESET)")},
      {"QUIT refused: the session still opened", true,
       greet_tls + "S: +OK\nS: .\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\nC: QUIT\nS: -ERR no\nE\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With secure set the server speaks TLS from the start; otherwise it begins in plain text and
    // the script's T step, placed after the +OK to STLS, switches it over.
    FakeServer server(c.script, qdx::test::ca_tls(c.secure));
    Account a = account_for(server.port(), c.secure);
    // One non-empty field is enough to take both from the case. That is how {"alice", ""} delivers
    // an empty password instead of the default.
    if (!c.account.user.empty() || !c.account.pass.empty()) {
      a.user = c.account.user;
      a.pass = c.account.pass;
    }
    auto got = open_and_quit(a);
    // Waiting comes first, because the list of failures is complete only when the script has
    // ended.
    ASSERT_TRUE(server.wait());
    EXPECT_TRUE(server.failures().empty()) << server.report();
    if (c.want) {
      ASSERT_FALSE(got) << "opened";
      EXPECT_EQ(got.error(), *c.want);
    } else {
      ASSERT_TRUE(got) << got.error();
      // The expected value depends on the case name: false for the one that contains "QUIT
      // refused", true for the rest. Renaming that case changes what is expected here.
      EXPECT_EQ(*got, std::string(c.name).find("QUIT refused") == std::string::npos);
    }
  }
}

TEST(Pop3Session, SilenceAndTimeouts) {
  struct Case {
    const char* name;
    bool secure;
    std::string script;
    MailError want;
  };
  const MailError timeout = error(502, MailErrorKind::connect, "Mailserver nicht erreichbar (ETIMEDOUT)");
  // Silence is reported as an unreachable server, whether it falls before the handshake, before
  // the greeting or in the middle of a line. STLS is the exception: its timeout gives the same TLS
  // error as a refusal, because the connection could not be encrypted.
  const Case cases[] = {
      {"no greeting", true, "W: 3000\n", timeout},
      {"half a greeting", true, "I: +OK rea\nW: 3000\n", timeout},
      {"STLS not answered: a TLS failure", false, "S: +OK\nC: CAPA\nS: +OK\nS: STLS\nS: .\nC: STLS\nW: 3000\n",
       error(502, MailErrorKind::tls, kStls)},
      {"no TLS handshake", true, "W: 3000\n", timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = qdx::test::ca_tls(c.secure);
    // The case is picked by its name: with default options this server does not speak TLS, so the
    // client's handshake gets no answer. The other secure case completes the handshake and then
    // waits for a greeting.
    FakeServer server(c.script, std::string(c.name) == "no TLS handshake" ? qdx::test::FakeServerOptions{} : options);
    auto got = open_and_quit(account_for(server.port(), c.secure), short_limits());
    // The script is not waited for or checked here, since the client leaves while the server is
    // still in its pause.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

// A session on a plain connection: the first line the server reads is the
// first command.
template <class T>
T on_plain(std::uint16_t port, std::function<asio::awaitable<T>(Pop3Session&)> steps,
           Pop3Limits limits = Pop3Limits::standard()) {
  // T cannot be deduced from a lambda passed as std::function, so callers name it, as in
  // on_plain<bool>.
  return qdx::test::run_task<T>([&]() -> asio::awaitable<T> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    // The session is built straight on the connected socket, which skips the greeting, CAPA, TLS
    // and login. The tests can then script a single command and its answer.
    Pop3Session s(net::Stream(std::move(socket)), limits);
    // The steps get the session by reference. It lives in this coroutine, which waits for them to
    // finish, so they must not keep the reference any longer.
    co_return co_await steps(s);
  });
}

using Lines = std::vector<std::string>;

TEST(Pop3Session, MultiLineAnswers) {
  struct Case {
    const char* name;
    std::string answer;  // after "C: RETR 1"
    // The limit covers the text lines of the answer; the status line and the closing dot are not
    // charged to it.
    std::uint64_t limit;
    std::optional<Lines> want;  // nullopt: the error below
    MailError error = {};
  };
  // A connection closed before the lone dot is an error even if whole lines have arrived. Without
  // that rule a message cut short would pass as complete.
  const MailError reset = error(502, MailErrorKind::connect, "Mailserver nicht erreichbar (ECONNRESET)");
  const MailError too_large = error(413, MailErrorKind::bad, "Mail zu groß für den Abruf");
  // A line costs its length after unstuffing plus 2, whatever its line end was. "abc", an empty
  // line and ".." cost 5 + 2 + 3 = 10, so a limit of 10 passes and 9 fails. The line of 200000
  // bytes has no end and is followed by silence: the answer is still "too large" and no timeout,
  // which shows that the limit applies while a line is arriving.
  const Case cases[] = {
      {"unstuffing, empty lines, the lone dot ends", "I: +OK\\r\\na\\r\\n..\\r\\n.x\\r\\n\\r\\n.\\r\\nnot read\\r\\n\n", 100,
       Lines{"a", ".", "x", ""}},
      {"CR LF, bare LF and CR CR LF", "I: +OK\\nA\\nB\\r\\r\\nC\\r\\n.\\n\n", 100, Lines{"A", "B", "C"}},
      {"no lines", "S: +OK\nS: .\n", 100, Lines{}},
      {"exactly the limit: lines cost their length plus 2", "S: +OK\nS: abc\nS: \nS: ..\nS: .\n", 5 + 2 + 3,
       Lines{"abc", "", "."}},
      {"one byte over the limit", "S: +OK\nS: abc\nS: \nS: ..\nS: .\n", 5 + 2 + 2, std::nullopt, too_large},
      {"a long line far over the limit is not read whole", "S: +OK\nI: " + std::string(200000, 'z') + "\nW: 2000\n",
       1000, std::nullopt, too_large},
      {"cut off after whole lines", "S: +OK\nS: a\nX\n", 100, std::nullopt, reset},
      {"cut off inside a line: the bytes are a last line, then the end", "S: +OK\nS: a\nI: par\nX\n", 100,
       std::nullopt, reset},
      {"refused", "S: -ERR [SYS/TEMP] no\n", 100, std::nullopt,
       error(500, MailErrorKind::server, "Fehler beim Mailserver")},
      {"an odd status", "S: +OX\n", 100, std::nullopt, error(500, MailErrorKind::server, kMalformed)},
      {"silence in the middle", "S: +OK\nS: a\nW: 3000\n", 100, std::nullopt,
       error(502, MailErrorKind::connect, "Mailserver nicht erreichbar (ETIMEDOUT)")},
  };
  for (const Case& c : cases) {
    // Both readers run through the same cases and must agree on text and errors. Each pass needs a
    // new server, because a script is used up by one connection.
    for (bool joined : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (joined ? " (joined)" : ""));
      FakeServer server("C: RETR 1\n" + c.answer);
      using R = Result<std::string, MailError>;
      auto got = on_plain<R>(
          server.port(),
          [&](Pop3Session& s) -> asio::awaitable<R> {
            auto sent = co_await pop3_command(s, "RETR 1");
            if (!sent) co_return err(std::move(sent.error()));
            if (joined) {
              auto text = co_await pop3_read_multiline_joined(s, c.limit);
              co_return text;
            }
            auto lines = co_await pop3_read_multiline(s, c.limit);
            if (!lines) co_return err(std::move(lines.error()));
            // The number of lines is added because the joined text alone is ambiguous: no lines
            // and one empty line both give "", but "|0" and "|1" tell them apart.
            co_return pop3_join_lines(*lines) + "|" + std::to_string(lines->size());
          },
          short_limits());
      if (c.want) {
        ASSERT_TRUE(got) << got.error();
        std::string want = pop3_join_lines(*c.want);
        // The joined reader returns only text, so the count is expected just for the reader that
        // returns the lines.
        if (!joined) want += "|" + std::to_string(c.want->size());
        EXPECT_EQ(*got, want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

TEST(Pop3Session, QuitNeverFails) {
  struct Case {
    const char* name;
    std::string script;
    bool want;
  };
  // Anything but a clear +OK gives false, including a lost connection and silence. The fetch route
  // depends on this: after a false it reports no message as deleted.
  const Case cases[] = {
      {"accepted", "C: QUIT\nS: +OK bye\n", true},
      {"refused", "C: QUIT\nS: -ERR not now\n", false},
      {"closed before the answer", "C: QUIT\nX\n", false},
      {"closed before QUIT", "X\n", false},
      {"no answer", "C: QUIT\nW: 3000\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    // The result type is a plain bool with no room for an error, so pop3_quit has to turn each
    // failure into false.
    const bool got = on_plain<bool>(
        server.port(),
        [&](Pop3Session& s) -> asio::awaitable<bool> {
          // The extra read is chosen by the case name, so the name here and in the table must stay
          // the same. Without it QUIT could be written before the close arrives, and the case
          // would repeat the one above it.
          if (std::string(c.name) == "closed before QUIT") {
            // Wait for the close, so that the write meets a dead peer.
            auto line = co_await pop3_read_line(s);
            (void)line;
          }
          const bool quit = co_await pop3_quit(s);
          co_return quit;
        },
        short_limits());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace qdx::mail::pop3
