/*
 * Binds two command names to the silent update functions through a static table. The availability
 * query replies before it returns, while the update replies through a completion callback.
 */
#include "desktop/update/commands.h"

#include "desktop/update/silent_update.h"

namespace qdx::desktop::update {
namespace {

void linux_silent_update_available(Call& c) {
  c.reply(shell::Answer::ok(silent_update_available({.kind = config::bundle_kind()})));
}

// The transfer and the hand-over block: the row runs on the blocking pool.
void linux_silent_update(Call& c) {
  // The responder moves into the callback because a call that joins a running update returns first
  // and is answered later, from the thread doing that update.
  silent_update(c.desktop(), config::bundle_kind(), [respond = c.take_responder()](const Outcome& r) {
    respond(r ? shell::Answer::ok(*r) : shell::Answer::err_text(r.error()));
  });
}

shell::Answer update_aborted(std::string cause) {
  return shell::Answer::err_text("Update nicht möglich: " + cause);
}

constexpr CommandRow kRows[] = {
    {"linux_silent_update_available", Run::Sync, linux_silent_update_available},
    {"linux_silent_update", Run::Pool, linux_silent_update, nullptr, update_aborted},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::update
