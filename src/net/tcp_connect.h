// Name resolution and the TCP connect shared by the IMAP, SMTP and POP3
// clients: each address in turn until one answers. No deadline here; the
// caller races it against its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace qdx::net {

struct TcpOutcome {
  std::error_code ec;
  bool resolved = false;    // the name gave at least one address
  bool no_address = false;  // resolved without error, but to nothing
  std::optional<asio::ip::tcp::socket> socket;
};

asio::awaitable<TcpOutcome> resolve_and_connect(std::string host, std::uint16_t port);

}  // namespace qdx::net
