#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/session/login.h"
#include "mail/session/session.h"
#include "net/tcp_connect.h"
#include "runtime/within.h"
#include "net/tls.h"

namespace qdx::mail {

namespace {

using tcp = asio::ip::tcp;

MailError starttls_error() {
  return MailError{502, MailErrorKind::tls,
                   "Fehler beim Mailserver (STARTTLS nicht möglich – unverschlüsselt wird nicht verbunden)",
                   std::nullopt};
}

// The words of every untagged CAPABILITY answer among `answers`.
std::vector<std::string> capability_words(const std::vector<imap::Response>& answers) {
  std::vector<std::string> words;
  for (const auto& a : answers)
    if (const auto* c = a.get<imap::CapabilityData>()) words.insert(words.end(), c->caps.begin(), c->caps.end());
  return words;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<net::TlsStream>, MailError>> tls_connect(asio::ip::tcp::socket socket,
                                                                               std::string host,
                                                                               std::chrono::milliseconds limit) {
  auto tls = co_await net::tls_handshake(std::move(socket), std::move(host), limit);
  if (tls) co_return std::move(*tls);
  const net::TlsFailure& f = tls.error();
  switch (f.kind) {
    case net::TlsFailure::Kind::bad_server_name:
      co_return err(bad_request_error("Ungültiger Servername"));
    case net::TlsFailure::Kind::no_configuration:
      co_return err(tls_certificate_error());
    case net::TlsFailure::Kind::timed_out:
      co_return err(unreachable_error("ETIMEDOUT"));
    case net::TlsFailure::Kind::transport:
      break;
  }
  co_return err(classify_io_error(f.transport));
}

asio::awaitable<Result<PooledSession, MailError>> open_session(const Account& account, const SessionLimits& limits) {
  const ServerSettings& server = account.imap;

  auto tcp_result = co_await rt::within(net::resolve_and_connect(server.host, server.port), limits.open_step);
  if (!tcp_result) co_return err(unreachable_error("ETIMEDOUT"));
  if (tcp_result->no_address)
    co_return err(classify_io_error(net::TransportError{"could not resolve to any address", net::IoCategory::not_found, false}));
  if (tcp_result->ec) co_return err(classify_io_error(net::transport_error_from_code(tcp_result->ec)));
  tcp::socket socket = std::move(*tcp_result->socket);
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  std::unique_ptr<imap::Client> client;
  if (server.secure) {
    auto tls = co_await tls_connect(std::move(socket), server.host, limits.open_step);
    if (!tls) co_return err(std::move(tls.error()));
    client = std::make_unique<imap::Client>(imap::Stream(std::move(*tls)));
    // The greeting's content does not matter: OK, PREAUTH or BYE, the
    // login follows and tells.
    auto greeting = co_await client->read_response(limits.open_step);
    if (!greeting) co_return err(imap_error_to_mail_error(greeting.error()));
  } else {
    imap::Client plain{imap::Stream(std::move(socket))};
    auto greeting = co_await plain.read_response(limits.open_step);
    if (!greeting) co_return err(imap_error_to_mail_error(greeting.error()));
    // Asked whatever the server announced: there is no plain-text login.
    // Bytes after the OK are dropped by the client, never fed to TLS.
    auto handed_back = co_await plain.starttls(limits.open_step);
    if (!handed_back) {
      if (handed_back.error().is_timeout()) co_return err(unreachable_error("ETIMEDOUT"));
      co_return err(starttls_error());
    }
    auto tls = co_await tls_connect(std::move(*handed_back), server.host, limits.open_step);
    if (!tls) co_return err(std::move(tls.error()));
    client = std::make_unique<imap::Client>(imap::Stream(std::move(*tls)));
  }

  auto login = co_await imap_login(*client, account, limits.open_step);
  if (!login) co_return err(login_error_to_mail_error(login.error()));

  // Only this answer counts, not the greeting's or the login's codes:
  // Dovecot announces more after authentication. An answer that does not
  // come in time or cannot be read leaves every flag false; the client has
  // given the command up, drops its late completion, and the session works.
  // When the server closes the connection instead, what came before counts,
  // and the dead session is handed out like any other.
  std::vector<std::string> words;
  auto answered = co_await client->capability(limits.open_step);
  if (answered)
    words = std::move(*answered);
  else if (answered.error().kind == imap::ErrorKind::Closed)
    words = capability_words(answered.error().partial);
  CapabilityFlags caps = caps_from_words(words);
  SessionExtensions extensions = extensions_from_words(words);
  bool literal_plus = std::find(words.begin(), words.end(), "LITERAL+") != words.end();
  bool literal_minus = std::find(words.begin(), words.end(), "LITERAL-") != words.end();
  if (literal_minus && !literal_plus) client->limit_nonsync_literals(4096);

  co_return PooledSession{std::move(client), std::nullopt, SteadyClock::now(), caps, extensions};
}

}  // namespace qdx::mail
