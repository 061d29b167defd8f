// The SMTP client's configuration for an account: server, TLS mode,
// credentials, mechanisms, hello name, timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mail/model/account.h"
#include "mail/model/error.h"
#include "mail/smtp/limits.h"

namespace qdx::mail::smtp {

enum class TlsMode {
  implicit,  // TLS from the first byte
  starttls,  // required: a server without STARTTLS is refused, nothing goes in the clear
};

enum class Mechanism { plain, login, xoauth2 };
std::string_view mechanism_name(Mechanism m);

struct TransportConfig {
  std::string host;  // also the TLS server name
  std::uint16_t port = 0;
  TlsMode tls = TlsMode::starttls;
  std::string user;
  std::string secret;  // password, or the access token for XOAUTH2
  std::vector<Mechanism> mechanisms;  // in order of preference
  std::string hello_name;
  std::chrono::milliseconds timeout{60000};
};

// The machine's host name for EHLO, or "[127.0.0.1]" when it cannot be
// read, is not valid UTF-8 or could not stand in a command line.
std::string hello_name();
// `host_name` as read from the system: the same choice.
std::string hello_name_from(std::string_view host_name, bool readable);

// Host, hello name, 60 s, PLAIN then LOGIN; STARTTLS until told otherwise.
TransportConfig smtp_transport_defaults(std::string_view host);

// From the account's smtp settings, with `limits.step` as the timeout; the
// TLS message (502, tls) when the host cannot serve as a TLS server name.
Result<TransportConfig, MailError> build_smtp_transport(const Account& account,
                                                        const SmtpLimits& limits = SmtpLimits::standard());

}  // namespace qdx::mail::smtp
