// The IDLE watcher: one long-lived connection per watched account that sits
// in IDLE on INBOX and tells every window "mail-imap-push" (payload: the
// short account id) when the server reports a change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mail/mod/account.h"
#include "mail/mod/error.h"
#include "result.h"
#include "shell/api.h"

namespace qdx::mail {

// The body of mail_watch: switches the account's watcher on or off and
// gives its short id; an account check_account refuses is refused for
// on=false too. Never waits for the network.
Result<std::string, MailError> mail_watch(std::shared_ptr<shell::App> app, const Account& account, bool on);

// The watcher half of mail_forget: takes the watcher out of the map and
// tells its task to stop. False when the account had none.
bool forget_watcher(const std::string& short_id);

// A copy of one watcher's state.
struct WatcherState {
  bool active = false;
  std::optional<bool> supported;  // unknown until a connection told
  std::optional<std::string> error;
  std::uint64_t pushes = 0;
  bool running = false;  // the task has not ended yet
};
std::optional<WatcherState> watcher_state(const std::string& short_id);

// Watcher tasks that have not ended yet, also those whose entry is gone
// (a stopped task ends at its next look at the stop signal).
std::size_t live_watcher_tasks();

// The "idle" member of the diagnosis: null without a watcher, else
// {active, error, pushes, supported}.
nlohmann::json watcher_diagnosis(const std::string& short_id);

}  // namespace qdx::mail
