// A time limit around one awaitable, for the session layer's own steps.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace rt {

// The result of `op`, or nullopt when `limit` ran out first; `op` has been
// cancelled and has finished by then, so nothing it refers to is in use.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto won = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::nullopt;
}

}  // namespace rt
