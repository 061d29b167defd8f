// The client side of TLS for the mail connections (IMAP, POP3): one shared
// configuration, checked against the system's trusted roots.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "mail/imap/stream.h"
#include "mail/mod/error.h"
#include "result.h"

namespace qdx::mail {

using TlsStream = imap::Stream::TlsStream;

// A DNS host name or an IP address literal.
bool valid_server_name(std::string_view host);

// Handshake over a connected socket (consumed) within the opening-step
// limit. "Ungültiger Servername" (400, bad) for a host that is no server
// name; the TLS message when the configuration could not be built; ETIMEDOUT
// when the limit runs out; otherwise the classified transport error.
asio::awaitable<Result<std::unique_ptr<TlsStream>, MailError>> tls_connect(asio::ip::tcp::socket socket,
                                                                          std::string host);

}  // namespace qdx::mail
