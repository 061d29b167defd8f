#include "mail/idle/watcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/async_sync.h"
#include "mail/session/session.h"
#include "mail/imap/client.h"
#include "mail/imap/command.h"
#include "mail/model/account_key.h"
#include "runtime/runtime_asio.h"

namespace qdx::mail {
namespace {

using namespace asio::experimental::awaitable_operators;
using imap::Clock;
using StopReceiver = rt::Watch<bool>::Receiver;
using AccountReceiver = rt::Watch<Account>::Receiver;

struct WatcherEntry {
  std::optional<std::string> error;
  std::uint64_t pushes = 0;
  bool active = false;
  std::optional<bool> supported;
  rt::Watch<bool>::Sender stop_sender;
  rt::Watch<Account>::Sender account_sender;
  // Tells a task its own entry from a later one under the same id, so that
  // a task that is still winding down never writes into its successor.
  std::uint64_t serial = 0;
  bool idle_waiting = false;
};

}  // namespace

// Shared with the tasks, which may outlive the Watchers that started them.
struct Watchers::Impl {
  IdleLimits limits;
  SessionLimits session_limits;
  std::mutex mu;
  std::map<std::string, WatcherEntry> map;
  std::uint64_t last_serial = 0;
  std::atomic<std::size_t> live_tasks{0};
};

namespace {

using Impl = Watchers::Impl;

// Counts a task from its spawn to the end of its frame.
struct LiveTask {
  explicit LiveTask(std::shared_ptr<Impl> w) : w_(std::move(w)) { ++w_->live_tasks; }
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
  ~LiveTask() { --w_->live_tasks; }

 private:
  std::shared_ptr<Impl> w_;
};

// Under the map's mutex.
std::optional<WatcherEntry> watchers_remove(Impl& w, const std::string& id) {
  auto it = w.map.find(id);
  if (it == w.map.end()) return std::nullopt;
  std::optional<WatcherEntry> out(std::move(it->second));
  w.map.erase(it);
  return out;
}

void watcher_stop(WatcherEntry& e) {
  if (e.stop_sender.has_receiver()) e.stop_sender.send(true);
}

template <class F>
void update_entry(Impl& w, const std::string& id, std::uint64_t serial, F&& change) {
  std::lock_guard lock(w.mu);
  auto it = w.map.find(id);
  if (it != w.map.end() && it->second.serial == serial) change(it->second);
}

// Only true is ever sent, so a true value or a closed channel is a stop.
bool stop_requested(const StopReceiver& stop) { return stop.current() || stop.closed(); }

MailError timeout_error() { return unreachable_error("ETIMEDOUT"); }

MailError map_imap(const imap::Error& e) { return e.is_timeout() ? timeout_error() : imap_error_to_mail_error(e); }

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

enum class WaitEnd { change, quiet, stop };

// What INBOX looked like, from EXAMINE and the responses seen since: mail
// delivered while the connection was down shows only as a difference.
struct InboxMark {
  std::uint32_t exists = 0;
  std::optional<std::uint32_t> uidnext, uidvalidity;
};

InboxMark inbox_mark(const imap::CommandResult& examined) {
  imap::MailboxState st = imap::mailbox_state(examined.responses, &examined.done);
  return InboxMark{st.exists, st.uidnext, st.uidvalidity};
}

bool inbox_changed(const InboxMark& before, const InboxMark& now) {
  if (before.exists != now.exists) return true;
  if (before.uidvalidity && now.uidvalidity && *before.uidvalidity != *now.uidvalidity) return true;
  return before.uidnext && now.uidnext && *before.uidnext != *now.uidnext;
}

// IDLE reports no UIDNEXT; every message more is at least one UID more,
// so the mark never runs ahead of the server's.
void follow(InboxMark& m, const imap::Response& r) {
  if (const auto* e = r.get<imap::ExistsData>()) {
    if (m.uidnext && e->count > m.exists) *m.uidnext += e->count - m.exists;
    m.exists = e->count;
  } else if (r.get<imap::ExpungeData>() && m.exists > 0) {
    --m.exists;
  }
}

// The wait inside IDLE: it sleeps until the server speaks, the stop comes,
// or the quiet or renewal limit is due, a race of the client's hand-over,
// the stop receiver and one timer. Losing the race to the stop costs the
// client nothing: no read is cancelled, and DONE can still go out.
asio::awaitable<Result<WaitEnd, imap::Error>> wait_in_idle(imap::Client& client, StopReceiver& stop,
                                                            const IdleLimits& t, Clock::time_point began,
                                                            InboxMark& seen) {
  // RFC 2177 lets a server log the client out after 30 minutes of IDLE
  // however chatty it is, so IDLE is renewed in time even while
  // keep-alives keep the quiet limit away.
  const Clock::time_point renew_at = began + t.renew;
  Clock::time_point quiet_until = Clock::now() + t.wait;
  for (;;) {
    if (stop_requested(stop)) co_return WaitEnd::stop;
    Clock::time_point until = std::min(quiet_until, renew_at);
    if (Clock::now() >= until) co_return WaitEnd::quiet;
    auto won = co_await (client.idle_wait_until(until) || stop.changed());
    if (won.index() == 1) co_return WaitEnd::stop;
    auto got = std::move(std::get<0>(won));
    if (!got) {
      // A closed connection ends the wait quietly; the DONE after it fails.
      if (got.error().kind == imap::ErrorKind::Closed) co_return WaitEnd::quiet;
      co_return err(std::move(got.error()));
    }
    if (!*got) continue;  // a limit is due: looked at above
    imap::Response& r = **got;
    const imap::StatusResponse* s = r.status();
    if (r.is_continuation() || (s && s->tag.empty() && s->status == imap::Status::Ok)) {
      quiet_until = Clock::now() + t.wait;
      continue;
    }
    if (r.is_tagged()) {
      // IDLE's own completion: the server ended it, so there is nothing
      // left to wait for on it; DONE then only collects that completion.
      bool idle_ended = r.is_tagged(client.last_tag());
      client.requeue(std::move(r));
      if (idle_ended) co_return WaitEnd::quiet;
      quiet_until = Clock::now() + t.wait;
      continue;
    }
    follow(seen, r);
    co_return WaitEnd::change;
  }
}

enum class SessionEnd { stopped, unsupported };

void push(Impl& w, const EventSink& sink, const std::string& id, std::uint64_t serial) {
  update_entry(w, id, serial, [](WatcherEntry& e) { ++e.pushes; });
  try {
    if (sink) sink("mail-imap-push", nlohmann::json(id));
  } catch (...) {
    // The push is counted; a window that cannot take it misses nothing
    // the next refresh would not bring.
  }
}

// One connection from opening to closing. Every return with an error
// closes the connection without DONE or LOGOUT (the session goes out of
// scope). `told` is INBOX as the page last heard of it: a connection after
// a failed one pushes once when INBOX differs from it.
asio::awaitable<Result<SessionEnd, MailError>> idle_session(Impl& w, const EventSink& sink, const std::string& id,
                                                             std::uint64_t serial, const Account& account,
                                                             StopReceiver& stop, std::uint32_t& failures,
                                                             std::optional<InboxMark>& told) {
  auto opened = co_await open_session(account, w.session_limits);
  if (!opened) co_return err(std::move(opened.error()));
  PooledSession session = std::move(opened).value();
  imap::Client& client = *session.client;
  const IdleLimits t = w.limits;
  const auto logout_limit = w.session_limits.logout;

  if (!session.caps.idle) {
    auto bye = co_await client.logout(logout_limit);
    (void)bye;
    client.close();
    co_return SessionEnd::unsupported;
  }

  auto inbox = co_await client.run_ok(imap::examine_command("INBOX"), t.examine);
  if (!inbox) co_return err(map_imap(inbox.error()));

  InboxMark seen = inbox_mark(*inbox);
  // Pushed before the entry shows the connection: whoever sees it active
  // again also sees the push.
  if (failures > 0 && told && inbox_changed(*told, seen)) push(w, sink, id, serial);
  told = seen;
  failures = 0;
  update_entry(w, id, serial, [](WatcherEntry& e) {
    e.active = true;
    e.supported = true;
    e.error.reset();
  });

  for (;;) {
    Clock::time_point idle_began = Clock::now();
    auto began = co_await (client.idle_start(t.start) || stop.changed());
    if (began.index() == 1) {
      client.close();
      co_return SessionEnd::stopped;
    }
    if (!std::get<0>(began)) co_return err(map_imap(std::get<0>(began).error()));

    update_entry(w, id, serial, [](WatcherEntry& e) { e.idle_waiting = true; });
    auto waited = co_await wait_in_idle(client, stop, t, idle_began, seen);
    update_entry(w, id, serial, [](WatcherEntry& e) { e.idle_waiting = false; });
    if (!waited) co_return err(map_imap(waited.error()));
    if (*waited == WaitEnd::stop) {
      auto done = co_await client.idle_done(t.stop_done);
      if (done) {
        auto bye = co_await client.logout(logout_limit);
        (void)bye;
      }
      client.close();
      co_return SessionEnd::stopped;
    }

    auto done = co_await client.idle_done(t.done);
    if (!done) co_return err(map_imap(done.error()));
    // Changes that came after the first are covered by the one event.
    for (const imap::Response& r : client.unsolicited()) follow(seen, r);
    client.clear_unsolicited();

    if (*waited == WaitEnd::change) {
      told = seen;
      push(w, sink, id, serial);
      co_await pause(t.pause);
    }
  }
}

asio::awaitable<void> idle_watch_task(std::shared_ptr<Impl> watchers, EventSink sink, std::string id,
                                      std::uint64_t serial, AccountReceiver accounts, StopReceiver stop,
                                      [[maybe_unused]] std::unique_ptr<LiveTask> live) {
  Impl& w = *watchers;
  std::uint32_t failures = 0;
  std::optional<InboxMark> told;
  try {
    for (;;) {
      if (stop_requested(stop)) co_return;
      Account account = accounts.take();
      auto ended = co_await idle_session(w, sink, id, serial, account, stop, failures, told);
      if (ended) {
        if (*ended == SessionEnd::unsupported)
          update_entry(w, id, serial, [](WatcherEntry& e) {
            e.active = false;
            e.supported = false;
          });
        co_return;
      }
      const MailError e = std::move(ended.error());
      if (failures < UINT32_MAX) ++failures;
      update_entry(w, id, serial, [&](WatcherEntry& w) {
        w.error = e.message;
        w.active = false;
      });
      if (e.kind == MailErrorKind::auth) {
        // A refused password stays refused; a refused token waits for a new one.
        if (!account.oauth) co_return;
        auto woke = co_await (accounts.changed() || stop.changed());
        if (woke.index() == 1 || !std::get<0>(woke)) co_return;
        continue;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff_delay(failures, false, w.session_limits.backoff_scale));
      auto woke = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
      if (woke.index() == 1) co_return;
    }
  } catch (...) {
    // Nobody waits for the task: it just ends, its entry keeps the last state.
  }
}

}  // namespace

Watchers::Watchers(IdleLimits limits, SessionLimits session_limits) : impl_(std::make_shared<Impl>()) {
  impl_->limits = limits;
  impl_->session_limits = session_limits;
}

Watchers::~Watchers() {
  // Every task is told to stop; they end on their own.
  std::map<std::string, WatcherEntry> entries;
  {
    std::lock_guard lock(impl_->mu);
    entries.swap(impl_->map);
  }
  for (auto& [id, e] : entries) watcher_stop(e);
}

Result<std::string, MailError> Watchers::watch(const Account& account, bool on, EventSink sink) {
  auto checked = check_account(account);
  if (!checked) return err(std::move(checked.error()));
  std::string id = short_account_id(account);
  if (!on) {
    forget(id);
    return id;
  }
  Impl& w = *impl_;
  std::lock_guard lock(w.mu);
  if (auto it = w.map.find(id); it != w.map.end()) {
    // A running watcher is never replaced; only a fresh token reaches it.
    if (account.oauth) it->second.account_sender.send(account);
    return id;
  }
  auto [stop_tx, stop_rx] = rt::Watch<bool>::make(false);
  auto [account_tx, account_rx] = rt::Watch<Account>::make(account);
  std::uint64_t serial = ++w.last_serial;
  w.map.emplace(id, WatcherEntry{std::nullopt, 0, false, std::nullopt, std::move(stop_tx), std::move(account_tx),
                                 serial});
  // One loop of the runtime for the task and its connection: its races
  // never run on two threads.
  asio::co_spawn(rt::next_executor(),
                 idle_watch_task(impl_, std::move(sink), id, serial, std::move(account_rx), std::move(stop_rx),
                                 std::make_unique<LiveTask>(impl_)),
                 asio::detached);
  return id;
}

bool Watchers::forget(const std::string& short_id) {
  std::optional<WatcherEntry> removed;
  {
    std::lock_guard lock(impl_->mu);
    removed = watchers_remove(*impl_, short_id);
  }
  if (!removed) return false;
  // Outside the lock: waking the task must not meet the map's mutex held.
  watcher_stop(*removed);
  return true;  // the entry goes here, closing both channels
}

std::optional<WatcherState> Watchers::state(const std::string& short_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->map.find(short_id);
  if (it == impl_->map.end()) return std::nullopt;
  const WatcherEntry& e = it->second;
  return WatcherState{e.active, e.supported, e.error, e.pushes, e.stop_sender.has_receiver(), e.idle_waiting};
}

std::size_t Watchers::live_tasks() const { return impl_->live_tasks.load(); }

nlohmann::json Watchers::diagnosis(const std::string& short_id) const {
  auto s = state(short_id);
  if (!s) return nullptr;
  nlohmann::json j = nlohmann::json::object();
  j["active"] = s->active;
  j["error"] = s->error ? nlohmann::json(*s->error) : nlohmann::json(nullptr);
  j["pushes"] = s->pushes;
  j["supported"] = s->supported ? nlohmann::json(*s->supported) : nlohmann::json(nullptr);
  return j;
}

}  // namespace qdx::mail
