#include "trust/ews/pool.h"

#include <optional>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "net/tcp_connect.h"
#include "net/tls.h"
#include "net/transport_error.h"
#include "runtime/hop.h"
#include "runtime/within.h"

namespace qdx::trust::ews {

namespace {

// A connection lives on its slot's loop: a removed slot is let go there,
// never on the thread that removed it (the GUI thread for ews_forget).
void release_on_loops(std::vector<std::shared_ptr<EwsSlot>> removed) {
  for (auto& s : removed) {
    rt::Executor where = s->executor;
    asio::post(where, [s = std::move(s)]() mutable { s.reset(); });
  }
}

template <class Map, class Keep>
std::vector<std::shared_ptr<EwsSlot>> take_out(Map& map, Keep keep) {
  std::vector<std::shared_ptr<EwsSlot>> out;
  for (auto it = map.begin(); it != map.end();) {
    if (keep(*it)) {
      ++it;
    } else {
      out.push_back(std::move(it->second));
      it = map.erase(it);
    }
  }
  return out;
}

// The URL writes an IPv6 literal in brackets; the resolver (which then
// has nothing to look up) and the TLS layer take it without.
std::string address_of(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

Result<std::shared_ptr<EwsSlot>, EwsError> EwsPool::slot(const std::string& key, std::optional<rt::Executor> fresh) {
  std::vector<std::shared_ptr<EwsSlot>> pruned;
  std::shared_ptr<EwsSlot> found;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return err(connect_error("intern"));
    try {
      if (map_.size() >= kPruneAt)
        pruned = take_out(map_, [](const auto& e) { return e.second.use_count() > 1; });
      auto [it, added] = map_.try_emplace(key);
      if (added) it->second = std::make_shared<EwsSlot>(fresh ? *fresh : rt::next_executor());
      found = it->second;
    } catch (...) {
      broken_ = true;
      throw;
    }
  }
  release_on_loops(std::move(pruned));
  return found;
}

rt::Executor EwsPool::executor_for(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) return it->second->executor;
  }
  return rt::next_executor();
}

void EwsPool::forget(std::string_view prefix) {
  std::vector<std::shared_ptr<EwsSlot>> removed;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    removed = take_out(map_, [prefix](const auto& e) { return !std::string_view(e.first).starts_with(prefix); });
  }
  release_on_loops(std::move(removed));
}

std::size_t EwsPool::size() {
  std::lock_guard lock(mutex_);
  return map_.size();
}

bool EwsPool::contains(const std::string& key) {
  std::lock_guard lock(mutex_);
  return map_.contains(key);
}

EwsPool& ews_pool() {
  // Never destroyed: a request may still hold a slot while the process ends.
  static EwsPool* pool = new EwsPool();
  return *pool;
}

void ews_pool_forget(std::string_view prefix) { ews_pool().forget(prefix); }

asio::awaitable<Result<EwsConnection, EwsError>> open_ews_connection(std::string host, std::uint16_t port,
                                                                     std::optional<PinBytes> pin, EwsLimits limits) {
  const std::string address = address_of(host);
  auto tcp = co_await rt::within(net::resolve_and_connect(address, port), limits.connect);
  if (!tcp) co_return err(connect_error("Exchange-Server antwortet nicht (Zeitüberschreitung)"));
  if (!tcp->socket) {
    net::IoCategory category = tcp->no_address ? net::IoCategory::not_found
                                               : net::transport_error_from_code(tcp->ec).category;
    co_return err(connect_error(fmt::format("Exchange-Server nicht erreichbar ({})", net::io_category_text(category))));
  }
  asio::ip::tcp::socket socket = std::move(*tcp->socket);
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  auto seen = std::make_shared<SeenFingerprint>();
  auto verifier = std::make_shared<PinningVerifier>(pin, seen);
  // A named value, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice.
  net::CertificateCheck check = [verifier](bool system_ok, std::string_view leaf_der) {
    return verifier->decide(system_ok, leaf_der);
  };
  auto tls = co_await net::tls_handshake(std::move(socket), address, limits.handshake, std::move(check));
  if (tls) co_return EwsConnection{std::move(*tls)};
  const net::TlsFailure& f = tls.error();
  switch (f.kind) {
    case net::TlsFailure::Kind::no_configuration:
      co_return err(tls_error(f.transport.text));
    case net::TlsFailure::Kind::bad_server_name:
      co_return err(bad_request("Ungültiger Servername"));
    case net::TlsFailure::Kind::timed_out:
      co_return err(connect_error("TLS-Verbindung: Zeitüberschreitung"));
    case net::TlsFailure::Kind::transport:
      break;
  }
  std::optional<std::string> fingerprint = seen->take();
  if (to_ascii_lower(f.transport.text).find("certificate") != std::string::npos)
    co_return err(tls_error(fmt::format("Das Zertifikat von {} ist nicht vertrauenswürdig ({})", host, f.transport.text),
                            std::move(fingerprint)));
  co_return err(tls_error(fmt::format("TLS-Verbindung fehlgeschlagen ({})", f.transport.text)));
}

namespace {

void close_connection(EwsSlot& slot) {
  if (slot.connection) slot.connection->stream.close();
  slot.connection.reset();
}

}  // namespace

asio::awaitable<Result<net::HttpResponse, EwsError>> run_on_slot(std::shared_ptr<EwsSlot> slot, PreparedRequest request,
                                                                 EwsLimits limits) {
  auto guard = co_await slot->lock.lock();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = slot->connection && slot->identity == request.identity;
    if (!reused) {
      auto opened = co_await open_ews_connection(request.host, request.port, request.pin, limits);
      // A failed open leaves what the slot held: another pin may still work.
      if (!opened) co_return err(std::move(opened.error()));
      close_connection(*slot);
      slot->connection.emplace(std::move(*opened));
      slot->identity = request.identity;
    }
    // One race for the whole of sending and reading, not a timer per read.
    std::optional<EwsOutcome> raced;
    try {
      raced = co_await rt::within(
          ews_send_and_read(*slot->connection, request.bytes, std::chrono::steady_clock::time_point::max()),
          limits.exchange);
    } catch (...) {
      // What was half sent or half read stays on that connection: the next
      // request must not read it as its answer.
      close_connection(*slot);
      throw;
    }
    EwsOutcome outcome;
    if (raced)
      outcome = std::move(*raced);
    else
      outcome.kind = EwsOutcome::Kind::timed_out;
    switch (outcome.kind) {
      case EwsOutcome::Kind::done:
        if (!outcome.response.keep) close_connection(*slot);
        co_return std::move(outcome.response);
      case EwsOutcome::Kind::timed_out:
        close_connection(*slot);
        co_return err(connect_error("Exchange-Server antwortet nicht (Zeitüberschreitung)"));
      case EwsOutcome::Kind::failed:
        close_connection(*slot);
        co_return err(std::move(outcome.error));
      case EwsOutcome::Kind::lost:
        close_connection(*slot);
        // A pooled connection the server closed while idle: once more on a
        // new one. This can send a request twice when the server did see
        // it; NTLM needs the reuse, so the risk is taken.
        if (reused && attempt == 0) continue;
        co_return err(connect_error("Verbindung unterbrochen"));
    }
  }
  co_return err(connect_error("Verbindung unterbrochen"));
}

asio::awaitable<Result<net::HttpResponse, EwsError>> run_pooled_exchange(PreparedRequest request, EwsLimits limits) {
  auto slot = ews_pool().slot(request.key);
  if (!slot) co_return err(std::move(slot.error()));
  std::shared_ptr<EwsSlot> s = std::move(*slot);
  rt::Executor where = s->executor;
  co_return co_await rt::run_on(where, run_on_slot(std::move(s), std::move(request), limits));
}

}  // namespace qdx::trust::ews
