// The IDLE watcher: one long-lived connection per watched account that sits
// in IDLE on INBOX and reports "mail-imap-push" (payload: the short account
// id) through the event sink it was given when the server reports a change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time_scale.h"
#include "mail/model/account.h"
#include "mail/model/error.h"
#include "mail/session/limits.h"

namespace qdx::mail {

// Where the watcher's events go; called from a runtime thread.
using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;

struct IdleLimits {
  using ms = std::chrono::milliseconds;
  ms examine{120000};
  ms start{120000};
  ms wait{1500000};     // quiet this long: DONE and IDLE again
  ms done{30000};
  ms stop_done{5000};   // DONE when the watcher is told to stop
  ms pause{500};        // after an event, before the next IDLE
  ms renew{1740000};    // IDLE re-issued at most 29 minutes after it began

  static IdleLimits standard(double factor = time_scale()) {
    IdleLimits l;
    for (ms* d : {&l.examine, &l.start, &l.wait, &l.done, &l.stop_done, &l.pause, &l.renew})
      *d = scale_duration(*d, factor);
    return l;
  }
};

// A copy of one watcher's state.
struct WatcherState {
  bool active = false;
  std::optional<bool> supported;  // unknown until a connection told
  std::optional<std::string> error;
  std::uint64_t pushes = 0;
  bool running = false;  // the task has not ended yet
  bool idle_waiting = false;  // in the IDLE wait now: a stop is answered with DONE
};

class Watchers {
 public:
  Watchers(IdleLimits limits, SessionLimits session_limits);
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // The body of mail_watch: switches the account's watcher on or off and
  // gives its short id; an account check_account refuses is refused for
  // on=false too. Never waits for the network.
  Result<std::string, MailError> watch(const Account& account, bool on, EventSink sink);
  // The watcher half of mail_forget: takes the watcher out of the map and
  // tells its task to stop. False when the account had none.
  bool forget(const std::string& short_id);
  std::optional<WatcherState> state(const std::string& short_id) const;
  // The "idle" member of the diagnosis: null without a watcher, else
  // {active, error, pushes, supported}.
  nlohmann::json diagnosis(const std::string& short_id) const;
  // Watcher tasks that have not ended yet, also those whose entry is gone
  // (a stopped task ends at its next look at the stop signal).
  std::size_t live_tasks() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qdx::mail
