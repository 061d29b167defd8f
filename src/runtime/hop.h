// Running an awaitable on another executor and coming back with its result.
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace qdx::rt {

namespace detail {
// co_spawn hands back a default-made value with an exception; not every
// result type has one.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

// `op` run on `where`; the caller resumes on its own executor with the
// result, or with the exception `op` ended in. A cancellation of the caller
// reaches `op`.
template <class T, class Executor>
asio::awaitable<T> run_on(const Executor& where, asio::awaitable<T> op) {
  std::optional<T> out = co_await asio::co_spawn(where, detail::as_optional(std::move(op)), asio::use_awaitable);
  co_return std::move(*out);
}

template <class Executor>
asio::awaitable<void> run_on(const Executor& where, asio::awaitable<void> op) {
  co_await asio::co_spawn(where, std::move(op), asio::use_awaitable);
}

}  // namespace qdx::rt
