// The client side of TLS for every mail connection: one shared
// configuration (TLS 1.2/1.3, system trust), host-name check and SNI.
#pragma once

#include <chrono>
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

// Handshake over a connected socket (consumed) within `limit`.
asio::awaitable<Result<std::unique_ptr<TlsStream>, TlsFailure>> tls_handshake(asio::ip::tcp::socket socket,
                                                                             std::string host,
                                                                             std::chrono::steady_clock::duration limit);

}  // namespace qdx::net
