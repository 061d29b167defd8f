// Our SMTP client: one connection, opened to the logged-in state (TCP,
// TLS or STARTTLS, EHLO, AUTH), then mail transactions, NOOP and QUIT.
// Every step races the configuration's timeout.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "mail/model/account.h"
#include "mail/model/error.h"
#include "mail/smtp/error.h"
#include "mail/smtp/limits.h"
#include "mail/smtp/reply.h"
#include "mail/smtp/transport.h"
#include "net/line_reader.h"
#include "net/stream.h"

namespace qdx::mail::smtp {

struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
};

class Client {
 public:
  // Connects and logs in with the first configured mechanism the server
  // offers.
  static asio::awaitable<Result<std::unique_ptr<Client>, SmtpError>> open(TransportConfig config);

  // `read_buffer`: the line reader's buffer size, 0 for its default (the
  // fuzz target reads through a tiny one too).
  Client(TransportConfig config, net::Stream stream, std::size_t read_buffer = 0);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // MAIL FROM, one RCPT TO per recipient, DATA. Success only when the
  // server accepted the data; any refusal ends the transaction.
  asio::awaitable<Result<Unit, SmtpError>> send(const Envelope& envelope, std::string_view message);
  asio::awaitable<Result<Reply, SmtpError>> noop();
  asio::awaitable<Result<Unit, SmtpError>> quit();
  // Without QUIT.
  void close();

  const Extensions& extensions() const { return ext_; }

 private:
  asio::awaitable<Result<Unit, SmtpError>> start();
  asio::awaitable<Result<Unit, SmtpError>> ehlo();
  asio::awaitable<Result<Unit, SmtpError>> starttls();
  asio::awaitable<Result<Unit, SmtpError>> authenticate();
  asio::awaitable<Result<Unit, SmtpError>> write(std::string_view bytes);
  asio::awaitable<Result<Reply, SmtpError>> read_reply();
  // The line with CRLF, then its reply.
  asio::awaitable<Result<Reply, SmtpError>> command(std::string_view line);
  // The same, failing with wrong_reply unless its code is in the class of
  // `expected_class` (2: 2xx, 3: 3xx).
  asio::awaitable<Result<Reply, SmtpError>> expect(std::string_view line, int expected_class);

  TransportConfig config_;
  std::unique_ptr<net::Stream> stream_;
  net::LineReader reader_;
  Extensions ext_;
};

// Opens a connection for the account, NOOP, QUIT: whether it can log in
// to its SMTP server. `limits.step` for every step.
asio::awaitable<Result<Unit, MailError>> test_smtp_connection(const Account& account,
                                                             SmtpLimits limits = SmtpLimits::standard());

// One message over a new connection: open, send, QUIT (whose outcome no
// longer matters once the data was accepted).
asio::awaitable<Result<Unit, MailError>> send_message(TransportConfig config, Envelope envelope,
                                                     std::string_view message);

}  // namespace qdx::mail::smtp
