/*
 * Opens an encrypted, logged-in POP3 connection and provides the command and answer steps that run
 * on it. Connecting leads either straight into TLS or through greeting, CAPA and STLS into it, and
 * the login comes only after that. Each command is written as one line and answered by one status
 * line; for a multi-line answer the caller must then read up to the closing dot before sending the
 * next command. Server capabilities are kept in the session and decide on STLS and on the way to
 * log in. Timeouts and transport errors become MailError values.
 */
#include "mail/pop3/session.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/base64.h"
#include "mail/session/session.h"
#include "net/tcp_connect.h"
#include "runtime/within.h"

namespace qdx::mail::pop3 {
namespace {

using tcp = asio::ip::tcp;
using Clock = net::LineReader::Clock;

MailError malformed_status_error() {
  return MailError{500, MailErrorKind::server, "Fehler beim Mailserver (unerwartete POP3-Antwort)", std::nullopt};
}

// A server that sends no line end within the bound: nothing unbounded is
// held from it.
MailError overlong_status_error() {
  return MailError{500, MailErrorKind::server, "Fehler beim Mailserver (POP3-Antwortzeile zu lang)", std::nullopt};
}

MailError no_stls_error() {
  return MailError{500, MailErrorKind::server, "Posteingangsserver bietet keine Verschlüsselung (STLS) an",
                   std::nullopt};
}

MailError stls_error() {
  return MailError{502, MailErrorKind::tls,
                   "Fehler beim Mailserver (STARTTLS nicht möglich – unverschlüsselt wird nicht verbunden)",
                   std::nullopt};
}

// The caller supplies the error for an overlong line, because its meaning depends on what was
// being read: a faulty status line, or a mail above its limit.
MailError line_error(const net::LineError& e, MailError too_long) {
  switch (e.kind) {
    case net::LineError::Kind::timed_out:
      return unreachable_error("ETIMEDOUT");
    case net::LineError::Kind::closed:
      return unreachable_error("ECONNRESET");
    case net::LineError::Kind::too_long:
      return too_long;
    case net::LineError::Kind::transport:
      break;
  }
  return classify_io_error(e.transport);
}

// Tells a mailbox that is busy, throttled or disturbed from wrong credentials by the response
// code, which the parser has already upper-cased. A refusal without a code, or with one not listed
// here, counts as a refused login.
MailError login_error(const Pop3Status& status) {
  if (status.code == "LOGIN-DELAY")
    return MailError{503, MailErrorKind::server,
                     "Der Anbieter erlaubt den Abruf nur in größeren Abständen – bitte später erneut versuchen.",
                     std::nullopt};
  if (status.code == "IN-USE")
    return MailError{503, MailErrorKind::server,
                     "Das Postfach wird gerade von einem anderen Gerät oder Programm abgerufen – bitte in ein paar "
                     "Minuten erneut versuchen.",
                     std::nullopt};
  if (status.code == "SYS/TEMP") return pop3_temporary_failure();
  if (status.code == "SYS/PERM")
    return server_error(
        "Der Posteingangsserver lehnt den Abruf dauerhaft ab – bitte beim Anbieter nachfragen.");
  return pop3_login_refused();
}

bool usable_credential(const std::string& s) {
  // The length 3 is needed, since the literal would otherwise end at its leading NUL. CR or LF
  // would split the command line, and NUL separates the fields of AUTH PLAIN.
  return !s.empty() && s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

asio::awaitable<Result<Unit, MailError>> login(Pop3Session& s, const Account& account) {
  // Unusable credentials are answered like a refused login, without sending anything.
  if (!usable_credential(account.user) || !usable_credential(account.pass)) co_return err(pop3_login_refused());
  auto sasl = s.caps.find("SASL");
  // Without known capabilities this is false and USER and PASS are used.
  const bool plain =
      sasl != s.caps.end() && std::find(sasl->second.begin(), sasl->second.end(), "PLAIN") != sasl->second.end();
  if (plain) {
    std::string message;
    message.reserve(account.user.size() + account.pass.size() + 2);
    // The first field, the identity to act as, stays empty. User "a" and password "b" give the
    // four bytes NUL a NUL b, sent as "AGEAYg==".
    message += '\0';
    message += account.user;
    message += '\0';
    message += account.pass;
    auto status = co_await pop3_request(s, "AUTH PLAIN " + base64_encode(message));
    if (!status) co_return err(std::move(status.error()));
    // A refused AUTH PLAIN is final; there is no second try with USER and PASS.
    if (!status->positive) co_return err(login_error(*status));
    co_return Unit{};
  }
  auto user = co_await pop3_request(s, "USER " + account.user);
  if (!user) co_return err(std::move(user.error()));
  if (!user->positive) co_return err(login_error(*user));
  auto pass = co_await pop3_request(s, "PASS " + account.pass);
  if (!pass) co_return err(std::move(pass.error()));
  if (!pass->positive) co_return err(login_error(*pass));
  co_return Unit{};
}

// The server speaks first. Its greeting has to be read before any command, or it would be taken
// for the answer to that command.
asio::awaitable<Result<Unit, MailError>> read_greeting(Pop3Session& s) {
  auto greeting = co_await pop3_read_status(s);
  if (!greeting) co_return err(std::move(greeting.error()));
  if (!greeting->positive) co_return err(pop3_server_error());
  co_return Unit{};
}

}  // namespace

MailError pop3_temporary_failure() {
  return MailError{503, MailErrorKind::server,
                   "Der Posteingangsserver ist vorübergehend gestört – bitte später erneut versuchen.", std::nullopt};
}

MailError pop3_login_refused() {
  return MailError{401, MailErrorKind::auth,
                   "Anmeldung abgelehnt – Benutzername oder Passwort prüfen (ggf. App-Passwort oder IMAP-Freigabe "
                   "beim Anbieter).",
                   std::nullopt};
}

MailError pop3_server_error() { return server_error("Fehler beim Mailserver"); }

MailError pop3_too_large_error() {
  return MailError{413, MailErrorKind::bad, "Mail zu groß für den Abruf", std::nullopt};
}

asio::awaitable<Result<Unit, MailError>> pop3_io(Pop3Session& s, std::string command) {
  command += "\r\n";
  // The buffer only points at `command`. Taking that by value keeps the bytes in this coroutine
  // until the write is done.
  auto wrote = co_await rt::within(s.stream.write_all(asio::buffer(command)), s.limits.write);
  if (!wrote) co_return err(unreachable_error("ETIMEDOUT"));
  if (wrote->ec) co_return err(classify_io_error(net::transport_error_from_code(wrote->ec)));
  co_return Unit{};
}

asio::awaitable<Result<std::string, MailError>> pop3_read_line(Pop3Session& s, std::size_t max_bytes) {
  // The deadline starts anew for each line, so a long answer may take longer in total than
  // limits.read.
  auto line = co_await s.reader.read_line(s.stream, max_bytes, Clock::now() + s.limits.read);
  if (!line) co_return err(line_error(line.error(), overlong_status_error()));
  co_return std::move(*line);
}

asio::awaitable<Result<Pop3Status, MailError>> pop3_read_status(Pop3Session& s) {
  auto line = co_await pop3_read_line(s);
  if (!line) co_return err(std::move(line.error()));
  auto status = parse_pop3_status(*line);
  if (!status) co_return err(malformed_status_error());
  co_return std::move(*status);
}

// Reads the status line only. A negative status is a successful result here, so that callers can
// look at its code; pop3_command is for those that need a yes.
asio::awaitable<Result<Pop3Status, MailError>> pop3_request(Pop3Session& s, std::string command) {
  auto wrote = co_await pop3_io(s, std::move(command));
  if (!wrote) co_return err(std::move(wrote.error()));
  auto status = co_await pop3_read_status(s);
  co_return status;
}

asio::awaitable<Result<Unit, MailError>> pop3_command(Pop3Session& s, std::string command) {
  auto status = co_await pop3_request(s, std::move(command));
  if (!status) co_return err(std::move(status.error()));
  if (!status->positive) co_return err(pop3_server_error());
  co_return Unit{};
}

// Hands each text line to `on_line` as a view into a buffer that the next line overwrites, so the
// sink must copy what it keeps. Success means that the closing dot was read and the next command
// may follow.
asio::awaitable<Result<Unit, MailError>> pop3_read_multiline_each(Pop3Session& s, std::uint64_t limit,
                                                                  Pop3LineSink on_line) {
  Pop3AnswerBudget budget(limit);
  std::string line;
  for (;;) {
    // The bound shrinks with the budget, so a line that cannot fit is given up while reading, with
    // the same error as one refused by take().
    auto read = co_await s.reader.read_line_into(s.stream, line, budget.next_line_bound(), Clock::now() + s.limits.read);
    if (!read) co_return err(line_error(read.error(), pop3_too_large_error()));
    std::string_view text;
    switch (budget.take(line, text)) {
      case Pop3AnswerBudget::Step::end:
        co_return Unit{};
      case Pop3AnswerBudget::Step::too_large:
        co_return err(pop3_too_large_error());
      case Pop3AnswerBudget::Step::line:
        break;
    }
    auto taken = on_line(text);
    // The rest of the answer stays unread, so the session is of no use for further commands.
    if (!taken) co_return err(std::move(taken.error()));
  }
}

asio::awaitable<Result<std::vector<std::string>, MailError>> pop3_read_multiline(Pop3Session& s,
                                                                                std::uint64_t limit) {
  std::vector<std::string> lines;
  auto read = co_await pop3_read_multiline_each(s, limit, [&lines](std::string_view text) -> Result<Unit, MailError> {
    lines.emplace_back(text);
    return Unit{};
  });
  if (!read) co_return err(std::move(read.error()));
  co_return lines;
}

asio::awaitable<Result<std::string, MailError>> pop3_read_multiline_joined(Pop3Session& s, std::uint64_t limit) {
  std::string joined;
  bool first = true;
  auto read = co_await pop3_read_multiline_each(s, limit, [&](std::string_view text) -> Result<Unit, MailError> {
    // A flag and not joined.empty(), because the first line may itself be empty: "" and "a" must
    // give CR LF and "a".
    if (!first) joined.append("\r\n");
    joined.append(text);
    first = false;
    return Unit{};
  });
  if (!read) co_return err(std::move(read.error()));
  co_return joined;
}

asio::awaitable<Result<Unit, MailError>> pop3_capa(Pop3Session& s) {
  // Cleared first, so that after a refusal no earlier capabilities remain.
  s.caps.clear();
  auto status = co_await pop3_request(s, "CAPA");
  if (!status) co_return err(std::move(status.error()));
  // A server without CAPA is no error; the empty map stands for "nothing known".
  if (!status->positive) co_return Unit{};
  auto lines = co_await pop3_read_multiline(s, pop3::capa_max);
  if (!lines) co_return err(std::move(lines.error()));
  // Entered only after the whole answer was read, so a broken one leaves no partial set.
  for (const std::string& line : *lines) add_pop3_capability(s.caps, line);
  co_return Unit{};
}

// Folds every failure into false: a write error, a lost or malformed answer, and a refusal. A
// caller that deleted messages needs the true to count them as removed.
asio::awaitable<bool> pop3_quit(Pop3Session& s) {
  auto wrote = co_await pop3_io(s, "QUIT");
  if (!wrote) co_return false;
  auto status = co_await pop3_read_status(s);
  co_return status && status->positive;
}

asio::awaitable<Result<Pop3Session, MailError>> open_pop3_session(const Account& account, ServerSettings server,
                                                                  Pop3Limits limits) {
  auto tcp_result = co_await rt::within(net::resolve_and_connect(server.host, server.port), limits.connect);
  if (!tcp_result) co_return err(unreachable_error("ETIMEDOUT"));
  if (tcp_result->no_address)
    co_return err(
        classify_io_error(net::TransportError{"could not resolve to any address", net::IoCategory::not_found, false}));
  if (tcp_result->ec) co_return err(classify_io_error(net::transport_error_from_code(tcp_result->ec)));
  tcp::socket socket = std::move(*tcp_result->socket);
  std::error_code ignored;
  // A failure is ignored, since without this option small writes may only be delayed.
  socket.set_option(tcp::no_delay(true), ignored);

  // Filled in both branches only once TLS stands, so the login below cannot run on a plain
  // connection.
  std::optional<Pop3Session> session;
  if (server.secure) {
    auto tls = co_await tls_connect(std::move(socket), server.host, limits.tls);
    if (!tls) co_return err(std::move(tls.error()));
    session.emplace(net::Stream(std::move(*tls)), limits);
    auto greeting = co_await read_greeting(*session);
    if (!greeting) co_return err(std::move(greeting.error()));
    auto capa = co_await pop3_capa(*session);
    if (!capa) co_return err(std::move(capa.error()));
  } else {
    Pop3Session plain(net::Stream(std::move(socket)), limits);
    auto greeting = co_await read_greeting(plain);
    if (!greeting) co_return err(std::move(greeting.error()));
    auto capa = co_await pop3_capa(plain);
    if (!capa) co_return err(std::move(capa.error()));
    // A refused CAPA also ends here, with the map empty, before any credentials are sent.
    if (!plain.caps.contains("STLS")) co_return err(no_stls_error());
    auto stls = co_await pop3_request(plain, "STLS");
    // Timeouts and lost connections get the same error as a refusal; in no case does the
    // connection go on unencrypted.
    if (!stls || !stls->positive) co_return err(stls_error());
    // Whatever the server sent after its "+OK" is dropped with the plain
    // buffer: nothing from before the handshake may pass for TLS data.
    auto handed_back = plain.stream.release_plain();
    if (!handed_back) co_return err(stls_error());
    auto tls = co_await tls_connect(std::move(*handed_back), server.host, limits.tls);
    if (!tls) co_return err(std::move(tls.error()));
    // A new session starts with an empty read buffer and no capabilities. The server sends no
    // second greeting after STLS, so CAPA follows at once.
    session.emplace(net::Stream(std::move(*tls)), limits);
    // Asked again because servers may offer other login methods under TLS, and the earlier answer
    // came unencrypted and could have been altered on the way.
    auto capa_tls = co_await pop3_capa(*session);
    if (!capa_tls) co_return err(std::move(capa_tls.error()));
  }

  auto logged_in = co_await login(*session, account);
  if (!logged_in) co_return err(std::move(logged_in.error()));
  co_return std::move(*session);
}

}  // namespace qdx::mail::pop3
