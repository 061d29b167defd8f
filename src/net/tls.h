// The client side of TLS for every mail connection: one shared
// configuration (TLS 1.2/1.3, system trust), host-name check and SNI.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "net/stream.h"
#include "net/transport_error.h"

namespace qdx::net {

using TlsStream = Stream::TlsStream;

// A DNS host name or an IP address literal.
bool valid_server_name(std::string_view host);

struct TlsFailure {
  enum class Kind {
    bad_server_name,   // no server name, or one the TLS layer refuses
    no_configuration,  // the shared configuration could not be built (no roots)
    timed_out,
    transport,         // the handshake failed; see `transport`
  };
  Kind kind = Kind::transport;
  TransportError transport;
};

// A verdict of the caller's own on the server's certificate, asked for every
// certificate of the chain the server shows: `system_ok` is the system
// store's verdict on that step (chain, name, validity), `leaf_der` the DER
// bytes of the server's own certificate. True accepts the step.
using CertificateCheck = std::function<bool(bool system_ok, std::string_view leaf_der)>;

// Handshake over a connected socket (consumed) within `limit`.
asio::awaitable<Result<std::unique_ptr<TlsStream>, TlsFailure>> tls_handshake(asio::ip::tcp::socket socket,
                                                                             std::string host,
                                                                             std::chrono::steady_clock::duration limit);

// The same with `check` in front of the system store's verdict, set on
// this connection alone: TLS 1.2 and 1.3 with the library's default suites
// and groups, no ALPN, the system store; that configuration is built once
// per process and its failure kept. Unlike the overload above, the
// configuration is looked at before the server name (no_configuration
// carries its text in `transport.text`).
asio::awaitable<Result<Stream, TlsFailure>> tls_handshake(asio::ip::tcp::socket socket, std::string host,
                                                          std::chrono::steady_clock::duration limit,
                                                          CertificateCheck check);

}  // namespace qdx::net
