/*
 * Looks up a name and connects to what it gave, with failures of either step reported in the
 * outcome's `ec`; `resolved` tells which step failed.
 */
#include "net/tcp_connect.h"

#include <utility>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qdx::net {

using tcp = asio::ip::tcp;

asio::awaitable<TcpOutcome> resolve_and_connect(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  TcpOutcome out;
  tcp::resolver resolver(ex);
  auto results =
      co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, out.ec));
  if (out.ec) co_return out;
  if (results.empty()) {
    out.no_address = true;
    co_return out;
  }
  out.resolved = true;
  tcp::socket socket(ex);
  co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, out.ec));
  // The socket is handed over only when connected; otherwise it closes with this coroutine.
  if (!out.ec) out.socket.emplace(std::move(socket));
  co_return out;
}

}  // namespace qdx::net
