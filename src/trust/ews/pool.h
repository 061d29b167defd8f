// The process-wide pool of Exchange connections: one slot per connection
// key, each holding at most one open TLS connection, reused while host,
// port and pin stay the same. One request at a time per slot, in arrival
// order; different keys run in parallel.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/async_sync.h"
#include "runtime/runtime_asio.h"
#include "trust/ews/error.h"
#include "trust/ews/limits.h"
#include "trust/ews/relay.h"
#include "trust/ews/request.h"

namespace qdx::trust::ews {

struct EwsSlot {
  explicit EwsSlot(rt::Executor ex) : executor(ex) {}
  // Everything of the slot's connections happens on this loop.
  rt::Executor executor;
  rt::AsyncMutex lock;
  std::optional<EwsConnection> connection;
  std::string identity;
};

class EwsPool {
 public:
  // From this many entries on, idle ones are dropped before a lookup.
  static constexpr std::size_t kPruneAt = 65;

  // The key's slot, made when missing (on `fresh`, else on the next loop);
  // "intern" once the lock is broken.
  Result<std::shared_ptr<EwsSlot>, EwsError> slot(const std::string& key,
                                                  std::optional<rt::Executor> fresh = std::nullopt);
  // The loop of the key's slot, or the one a new slot would be placed on:
  // where a request's task starts. Makes no entry.
  rt::Executor executor_for(std::string_view key);
  // Drops every entry whose key starts with `prefix` (all for ""); a slot in
  // use lives on with its request. Nothing when the lock is broken.
  void forget(std::string_view prefix);
  std::size_t size();
  bool contains(const std::string& key);

 private:
  std::mutex mutex_;
  // Set when an operation failed while holding the lock: the map may be
  // half-changed.
  bool broken_ = false;
  // Transparent: a look-up by a view of the request makes no key copy.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<EwsSlot>, Hash, std::equal_to<>> map_;
};

EwsPool& ews_pool();
void ews_pool_forget(std::string_view prefix);

// A new TCP and TLS connection, checked against the pin or the system store.
asio::awaitable<Result<EwsConnection, EwsError>> open_ews_connection(std::string host, std::uint16_t port,
                                                                     std::optional<PinBytes> pin, EwsLimits limits);

// The request on its key's slot: reuse, open, at most one repeat of a
// reused connection that turned out dead. run_on_slot must run on the
// slot's executor; run_pooled_exchange finds the slot and goes there.
asio::awaitable<Result<net::HttpResponse, EwsError>> run_on_slot(std::shared_ptr<EwsSlot> slot, PreparedRequest request,
                                                                 EwsLimits limits);
asio::awaitable<Result<net::HttpResponse, EwsError>> run_pooled_exchange(PreparedRequest request, EwsLimits limits);

}  // namespace qdx::trust::ews
