/*
 * Speaks SMTP as a client over one connection: opens it, logs in, hands over a message and leaves.
 * Client::open connects, does the TLS handshake first when TLS is implicit, and then has start run
 * the greeting, EHLO, an optional STARTTLS and the login in that order, since each step relies on
 * what the one before it learnt. Commands go out one at a time through command, which writes a
 * line and waits for its whole reply; expect adds a check of the reply's class. The extensions
 * from the latest EHLO are kept in ext_ and decide both the login mechanism and the MAIL FROM
 * parameters. The two free functions at the end wrap a whole session and turn SMTP errors into
 * mail errors.
 */
#include "mail/smtp/client.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/base64.h"
#include "net/tcp_connect.h"
#include "net/tls.h"
#include "runtime/within.h"

namespace qdx::mail::smtp {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// RFC 5321 allows 512 bytes a reply line; a greeting or EHLO line past
// that is still read, up to a bound that keeps one line from growing
// without end.
constexpr std::size_t kMaxReplyLine = 8192;
// Unencoded bytes per DATA write: a bounded buffer whatever the message's size.
constexpr std::size_t kDataPiece = 256 * 1024;

// Exactly one of the two is set when resolve_and_connect returns, so a caller that finds no error
// may dereference the socket.
struct TcpOutcome {
  std::optional<SmtpError> error;
  std::optional<tcp::socket> socket;
};

// The host is taken by value so that the coroutine's frame owns it across the waits. Failures to
// resolve and failures to connect both come back as the connection kind, inside the outcome.
asio::awaitable<TcpOutcome> resolve_and_connect(std::string host, std::uint16_t port) {
  TcpOutcome out;
  auto tcp_result = co_await net::resolve_and_connect(host, port);
  if (!tcp_result.resolved) {
    // The resolver's own texts ("Host not found") name no cause the
    // mapping looks for.
    net::TransportError t = tcp_result.ec ? net::transport_error_from_code(tcp_result.ec) : net::TransportError{};
    // The colon appears only when there is a cause to show: with an empty text the message ends
    // after the host name.
    t.text = fmt::format("could not resolve {}{}{}", host, t.text.empty() ? "" : ": ", t.text);
    out.error = make_error(SmtpErrorKind::connection, t.text, std::nullopt);
    co_return out;
  }
  if (tcp_result.ec) {
    out.error = transport_failure(SmtpErrorKind::connection, net::transport_error_from_code(tcp_result.ec));
    co_return out;
  }
  // Commands are short writes that each wait for an answer, and Nagle's algorithm could hold them
  // back. Failing to turn it off costs only time, so the error is dropped.
  std::error_code ignored;
  tcp_result.socket->set_option(tcp::no_delay(true), ignored);
  out.socket = std::move(tcp_result.socket);
  co_return out;
}

// A bad name or missing configuration is the tls kind, as no retry over the network would cure it;
// a timeout or a transport failure during the handshake is the network kind.
SmtpError tls_failure(const net::TlsFailure& f) {
  switch (f.kind) {
    case net::TlsFailure::Kind::bad_server_name:
      return make_error(SmtpErrorKind::tls, "invalid server name");
    case net::TlsFailure::Kind::no_configuration:
      return make_error(SmtpErrorKind::tls, "no TLS configuration (no trusted root certificates)");
    case net::TlsFailure::Kind::timed_out:
      return timed_out(SmtpErrorKind::network, "TLS handshake");
    case net::TlsFailure::Kind::transport:
      break;
  }
  return transport_failure(SmtpErrorKind::network, f.transport);
}

asio::awaitable<Result<std::unique_ptr<net::TlsStream>, SmtpError>> handshake(tcp::socket socket, std::string host,
                                                                             std::chrono::milliseconds limit) {
  auto tls = co_await net::tls_handshake(std::move(socket), std::move(host), limit);
  if (!tls) co_return err(tls_failure(tls.error()));
  co_return std::move(*tls);
}

bool has_8bit(std::string_view s) {
  // The cast matters where char is signed: the byte 0xC3 would then compare as -61 and never reach
  // 0x80.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// The separators are written in octal because a hexadecimal escape would take the "a" of "auth" as
// one more digit. The base64 text goes on the AUTH line as the initial response.
std::string xoauth2_response(std::string_view user, std::string_view token) {
  return base64_encode(fmt::format("user={}\001auth=Bearer {}\001\001", user, token));
}

}  // namespace

// A read_buffer of 0 selects the line reader's default size. The stream sits behind a pointer, and
// starttls later replaces the object it points to in place.
Client::Client(TransportConfig config, net::Stream stream, std::size_t read_buffer)
    : config_(std::move(config)),
      stream_(std::make_unique<net::Stream>(std::move(stream))),
      reader_(read_buffer ? read_buffer : net::LineReader::default_buffer_size) {}

// The timeout is not a budget for the whole opening: resolving and connecting share one, the
// handshake gets another, and then each write and each reply gets its own. A client is returned
// only once it is logged in.
asio::awaitable<Result<std::unique_ptr<Client>, SmtpError>> Client::open(TransportConfig config) {
  auto tcp_result = co_await rt::within(resolve_and_connect(config.host, config.port), config.timeout);
  if (!tcp_result) co_return err(timed_out(SmtpErrorKind::connection, "connect"));
  if (tcp_result->error) co_return err(std::move(*tcp_result->error));

  std::unique_ptr<Client> client;
  if (config.tls == TlsMode::implicit) {
    auto tls = co_await handshake(std::move(*tcp_result->socket), config.host, config.timeout);
    if (!tls) co_return err(std::move(tls.error()));
    // The config is moved only here, after the handshake has used its host and timeout.
    client = std::make_unique<Client>(std::move(config), net::Stream(std::move(*tls)));
  } else {
    client = std::make_unique<Client>(std::move(config), net::Stream(std::move(*tcp_result->socket)));
  }
  auto started = co_await client->start();
  if (!started) {
    client->close();
    co_return err(std::move(started.error()));
  }
  co_return std::move(client);
}

// The login comes last, so in the starttls mode the credentials are written only after the
// upgrade. A failed upgrade ends the session and never falls back to plain text.
asio::awaitable<Result<Unit, SmtpError>> Client::start() {
  auto greeting = co_await read_reply();
  if (!greeting) co_return err(std::move(greeting.error()));
  if (greeting->code != 220) co_return err(wrong_reply(*greeting));
  auto hello = co_await ehlo();
  if (!hello) co_return err(std::move(hello.error()));
  if (config_.tls == TlsMode::starttls) {
    auto upgraded = co_await starttls();
    if (!upgraded) co_return err(std::move(upgraded.error()));
  }
  auto auth = co_await authenticate();
  if (!auth) co_return err(std::move(auth.error()));
  co_return Unit{};
}

// Replaces ext_ as a whole. There is no fallback to HELO: a server that refuses EHLO fails the
// opening.
asio::awaitable<Result<Unit, SmtpError>> Client::ehlo() {
  auto reply = co_await expect("EHLO " + config_.hello_name, 2);
  if (!reply) co_return err(std::move(reply.error()));
  ext_ = parse_ehlo(*reply);
  co_return Unit{};
}

// Needs ext_ from a first EHLO. The order is fixed: the 220 must be read before the handshake
// starts, as the server speaks TLS on the same socket from then on.
asio::awaitable<Result<Unit, SmtpError>> Client::starttls() {
  if (!ext_.starttls) co_return err(make_error(SmtpErrorKind::client, "STARTTLS is not supported on this server"));
  auto reply = co_await expect("STARTTLS", 2);
  if (!reply) co_return err(std::move(reply.error()));
  // Whatever came after the 220 in the clear was not protected by TLS: a
  // man in the middle may have put it there.
  reader_.reset();
  // The socket moves out of the stream and into the handshake, so after a failed handshake the
  // client has no connection to go on with.
  auto socket = stream_->release_plain();
  if (!socket) co_return err(make_error(SmtpErrorKind::client, "STARTTLS on a TLS connection"));
  auto tls = co_await handshake(std::move(*socket), config_.host, config_.timeout);
  if (!tls) co_return err(std::move(tls.error()));
  *stream_ = net::Stream(std::move(*tls));
  // RFC 3207: everything learnt before TLS is forgotten, EHLO again.
  ext_ = Extensions{};
  // This fills ext_ again for authenticate, since a server may offer other AUTH mechanisms once
  // TLS is up.
  co_return co_await ehlo();
}

// The configuration's order decides, not the server's: the first configured mechanism that the
// server offers is taken, and a refusal does not lead to a try with the next one.
asio::awaitable<Result<Unit, SmtpError>> Client::authenticate() {
  std::optional<Mechanism> chosen;
  for (Mechanism m : config_.mechanisms) {
    if (ext_.offers_auth(mechanism_name(m))) {
      chosen = m;
      break;
    }
  }
  if (!chosen) co_return err(make_error(SmtpErrorKind::client, "No compatible authentication mechanism was found"));

  switch (*chosen) {
    case Mechanism::plain: {
      std::string raw;
      // The leading NUL stands for an empty authorization identity. The NULs are appended as
      // characters because the literal "\0" would append nothing. User "a" and secret "b" give the
      // four bytes 00 61 00 62, sent as "AGEAYg==".
      raw += '\0';
      raw += config_.user;
      raw += '\0';
      raw += config_.secret;
      std::string response = base64_encode(raw);
      auto reply = co_await command("AUTH PLAIN " + response);
      if (!reply) co_return err(std::move(reply.error()));
      if (reply->code == 334) {
        // A challenge after an initial response: nothing more to give;
        // "*" cancels the exchange (RFC 4954 section 4).
        auto cancelled = co_await command("*");
        if (!cancelled) co_return err(std::move(cancelled.error()));
        // The login has failed by now, whatever code answers the cancellation, so that reply is
        // returned as the error.
        co_return err(wrong_reply(*cancelled));
      }
      if (reply->code / 100 != 2) co_return err(wrong_reply(*reply));
      co_return Unit{};
    }
    case Mechanism::login: {
      // The prompts' texts ("VXNlcm5hbWU6", or "User Name\0" at some
      // servers) are not looked at: the first 334 asks for the name, the
      // second for the password.
      auto first = co_await command("AUTH LOGIN");
      if (!first) co_return err(std::move(first.error()));
      if (first->code != 334) co_return err(wrong_reply(*first));
      auto second = co_await command(base64_encode(config_.user));
      if (!second) co_return err(std::move(second.error()));
      if (second->code != 334) co_return err(wrong_reply(*second));
      auto done = co_await command(base64_encode(config_.secret));
      if (!done) co_return err(std::move(done.error()));
      if (done->code / 100 != 2) co_return err(wrong_reply(*done));
      co_return Unit{};
    }
    case Mechanism::xoauth2: {
      // For this mechanism the configured secret is the bearer token, not a password.
      auto reply = co_await command("AUTH XOAUTH2 " + xoauth2_response(config_.user, config_.secret));
      if (!reply) co_return err(std::move(reply.error()));
      if (reply->code == 334) {
        // The error details come as a challenge; an empty line asks for
        // the final reply (the 535 that tells).
        auto final_reply = co_await command("");
        if (!final_reply) co_return err(std::move(final_reply.error()));
        co_return err(wrong_reply(*final_reply));
      }
      if (reply->code / 100 != 2) co_return err(wrong_reply(*reply));
      co_return Unit{};
    }
  }
  co_return err(make_error(SmtpErrorKind::client, "No compatible authentication mechanism was found"));
}

// The timeout covers the whole buffer, so a DATA piece must go out entirely within it. The bytes
// are only viewed and must stay alive until the await ends.
asio::awaitable<Result<Unit, SmtpError>> Client::write(std::string_view bytes) {
  auto done = co_await rt::within(stream_->write_all(asio::buffer(bytes.data(), bytes.size())), config_.timeout);
  if (!done) co_return err(timed_out(SmtpErrorKind::network, "write"));
  if (done->ec) co_return err(transport_failure(SmtpErrorKind::network, net::transport_error_from_code(done->ec)));
  co_return Unit{};
}

asio::awaitable<Result<Reply, SmtpError>> Client::read_reply() {
  ReplyParser parser;
  // One deadline serves all lines of a reply and is not renewed by progress: with a timeout of 30
  // seconds, lines at 10 and 25 seconds leave 5 for the next.
  Clock::time_point deadline = Clock::now() + config_.timeout;
  for (;;) {
    auto line = co_await reader_.read_line(*stream_, kMaxReplyLine, deadline);
    if (!line) {
      const net::LineError& e = line.error();
      switch (e.kind) {
        case net::LineError::Kind::too_long:
          co_return err(make_error(SmtpErrorKind::response, "reply line too long"));
        case net::LineError::Kind::closed:
          co_return err(make_error(SmtpErrorKind::network, "connection closed by the server"));
        case net::LineError::Kind::timed_out:
          co_return err(timed_out(SmtpErrorKind::network, "waiting for the reply"));
        case net::LineError::Kind::transport:
          co_return err(transport_failure(SmtpErrorKind::network, e.transport));
      }
    }
    // A step that is neither done nor bad means the reply goes on, as after "250-", and the loop
    // reads another line.
    ReplyParser::Step step = parser.feed(*line);
    if (step == ReplyParser::Step::done) co_return parser.take();
    if (step == ReplyParser::Step::bad) co_return err(make_error(SmtpErrorKind::response, parser.problem()));
  }
}

// Line and CRLF go out in one write. An empty line is valid and sends a bare CRLF, which the
// XOAUTH2 exchange uses. The reply is returned whatever its code; judging it is left to the
// caller.
asio::awaitable<Result<Reply, SmtpError>> Client::command(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line);
  out.append("\r\n");
  auto written = co_await write(out);
  if (!written) co_return err(std::move(written.error()));
  co_return co_await read_reply();
}

// Only the first digit counts: 250 and 251 both pass for class 2, and 354 / 100 gives the 3 that
// DATA expects.
asio::awaitable<Result<Reply, SmtpError>> Client::expect(std::string_view line, int expected_class) {
  auto reply = co_await command(line);
  if (!reply) co_return err(std::move(reply.error()));
  if (reply->code / 100 != expected_class) co_return err(wrong_reply(*reply));
  co_return std::move(*reply);
}

// Expects a client that start has logged in. The envelope is checked before anything is written,
// so a refused one leaves the connection as it was. A later failure returns in the middle of the
// transaction without a RSET, and send_message then closes the connection.
asio::awaitable<Result<Unit, SmtpError>> Client::send(const Envelope& envelope, std::string_view message) {
  if (envelope.recipients.empty()) co_return err(make_error(SmtpErrorKind::client, "no recipients"));
  // A CR or LF in an address would end our command and start another.
  bool utf8 = has_8bit(envelope.sender);
  bool safe = safe_envelope_address(envelope.sender);
  for (const std::string& rcpt : envelope.recipients) {
    safe = safe && safe_envelope_address(rcpt);
    // One address with 8-bit characters, sender or recipient, is enough to need SMTPUTF8 for the
    // whole transaction.
    utf8 = utf8 || has_8bit(rcpt);
  }
  if (!safe) co_return err(make_error(SmtpErrorKind::client, "invalid envelope address"));

  std::string mail_from = fmt::format("MAIL FROM:<{}>", envelope.sender);
  // Each parameter is added only if the server announced its extension, as others may reject it.
  // SIZE gives the length before the DATA encoding: 1200 bytes give " SIZE=1200".
  if (ext_.size) mail_from += fmt::format(" SIZE={}", message.size());
  if (ext_.eightbitmime && has_8bit(message)) mail_from += " BODY=8BITMIME";
  if (ext_.smtputf8 && utf8) mail_from += " SMTPUTF8";
  auto from = co_await expect(mail_from, 2);
  if (!from) co_return err(std::move(from.error()));
  // The first refused recipient ends the send before DATA, so the message never goes to only some
  // of the recipients.
  for (const std::string& rcpt : envelope.recipients) {
    auto to = co_await expect(fmt::format("RCPT TO:<{}>", rcpt), 2);
    if (!to) co_return err(std::move(to.error()));
  }
  auto data = co_await expect("DATA", 3);
  if (!data) co_return err(std::move(data.error()));

  // One encoder runs through all chunks, because a line break or a leading dot can fall right on a
  // chunk's edge.
  DataEncoder encoder;
  std::string piece;
  // The extra eighth, 294912 bytes in all, leaves room for what the encoding adds without growing
  // the buffer.
  piece.reserve(kDataPiece + kDataPiece / 8);
  std::size_t at = 0;
  // The body runs at least once, so an empty message still gets its end marker from finish. A
  // message of 600000 bytes goes out as chunks of 262144, 262144 and 75712, and only the last one
  // is followed by finish.
  do {
    std::string_view chunk = message.substr(at, kDataPiece);
    at += chunk.size();
    piece.clear();
    encoder.feed(chunk, piece);
    if (at >= message.size()) encoder.finish(piece);
    auto written = co_await write(piece);
    if (!written) co_return err(std::move(written.error()));
  } while (at < message.size());

  // The message counts as accepted only with this reply; until then all that is known is that the
  // bytes were written.
  auto accepted = co_await read_reply();
  if (!accepted) co_return err(std::move(accepted.error()));
  if (accepted->code / 100 != 2) co_return err(wrong_reply(*accepted));
  co_return Unit{};
}

asio::awaitable<Result<Reply, SmtpError>> Client::noop() { co_return co_await command("NOOP"); }

// Says goodbye but leaves the socket open; the caller still has to call close.
asio::awaitable<Result<Unit, SmtpError>> Client::quit() {
  auto reply = co_await expect("QUIT", 2);
  if (!reply) co_return err(std::move(reply.error()));
  co_return Unit{};
}

void Client::close() {
  if (stream_) stream_->close();
}

// Sends no mail: a full login, a NOOP and a QUIT are the test. The QUIT is tried even after a
// failed NOOP, and its error is reported first because it carries a cause; a NOOP failure alone
// becomes ECONNRESET.
asio::awaitable<Result<Unit, MailError>> test_smtp_connection(const Account& account, SmtpLimits limits) {
  auto config = build_smtp_transport(account, limits);
  if (!config) co_return err(std::move(config.error()));
  auto client = co_await Client::open(std::move(*config));
  if (!client) co_return err(classify_smtp_error(client.error()));
  auto noop = co_await (*client)->noop();
  bool noop_ok = noop && noop->positive();
  auto quit = co_await (*client)->quit();
  (*client)->close();
  if (!quit) co_return err(classify_smtp_error(quit.error()));
  if (!noop_ok) co_return err(unreachable_error("ECONNRESET"));
  co_return Unit{};
}

// The config and envelope are owned by the coroutine, but the message is only viewed, so its bytes
// must outlive the await. Each call opens and closes its own connection.
asio::awaitable<Result<Unit, MailError>> send_message(TransportConfig config, Envelope envelope,
                                                     std::string_view message) {
  auto client = co_await Client::open(std::move(config));
  if (!client) co_return err(classify_smtp_error(client.error()));
  auto sent = co_await (*client)->send(envelope, message);
  if (!sent) {
    (*client)->close();
    co_return err(classify_smtp_error(sent.error()));
  }
  // Accepted: a QUIT that goes wrong changes nothing about that.
  auto quit = co_await (*client)->quit();
  (void)quit;
  (*client)->close();
  co_return Unit{};
}

}  // namespace qdx::mail::smtp
