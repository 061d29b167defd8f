/*
 * Turns an account's SMTP settings into the configuration the sending client works with.
 * build_smtp_transport checks the host, starts from the defaults and then overwrites TLS mode,
 * port, credentials and timeout. The host, the hello name and, without OAuth, the mechanisms come
 * through from the defaults unchanged.
 */
#include "mail/smtp/transport.h"

#include <unistd.h>

#include <climits>

#include "base/unicode_text.h"
#include "mail/smtp/error.h"
#include "net/tls.h"

namespace qdx::mail::smtp {

std::string_view mechanism_name(Mechanism m) {
  switch (m) {
    case Mechanism::plain:
      return "PLAIN";
    case Mechanism::login:
      return "LOGIN";
    case Mechanism::xoauth2:
      return "XOAUTH2";
  }
  return "PLAIN";
}

std::string hello_name_from(std::string_view host_name, bool readable) {
  bool usable = readable && !host_name.empty() && is_valid_utf8(host_name);
  // A name with blanks or controls would end or split the EHLO line.
  for (char ch : host_name) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative and count as controls.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) usable = false;
  }
  return usable ? std::string(host_name) : std::string("[127.0.0.1]");
}

std::string hello_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  // One byte less than the buffer is offered, so its last zero stays as the terminator.
  bool readable = ::gethostname(buf, sizeof buf - 1) == 0;
  return hello_name_from(readable ? std::string_view(buf) : std::string_view{}, readable);
}

TransportConfig smtp_transport_defaults(std::string_view host) {
  TransportConfig c;
  c.host = std::string(host);
  c.hello_name = hello_name();
  c.timeout = std::chrono::seconds(60);
  c.mechanisms = {Mechanism::plain, Mechanism::login};
  return c;
}

Result<TransportConfig, MailError> build_smtp_transport(const Account& account, const SmtpLimits& limits) {
  const ServerSettings& s = account.smtp;
  if (!net::valid_server_name(s.host))
    return err(classify_smtp_error(make_error(SmtpErrorKind::tls, "invalid server name")));
  TransportConfig c = smtp_transport_defaults(s.host);
  c.tls = s.secure ? TlsMode::implicit : TlsMode::starttls;
  c.port = s.port;
  c.user = account.user;
  c.secret = account.pass;
  // Replaces the password mechanisms, so that an OAuth token is not offered through PLAIN or
  // LOGIN.
  if (account.oauth) c.mechanisms = {Mechanism::xoauth2};
  c.timeout = limits.step;
  return c;
}

}  // namespace qdx::mail::smtp
