/*
 * Turns the background_ commands into calls of the tray's background functions. command_rows hands
 * the dispatcher a table of names and handlers; a handler reads its arguments from the Call,
 * returns if a read failed, then acts and replies. Only the question for a tray host may be
 * answered later, through a responder.
 */
#include "app/tray/commands.h"

#include "app/tray/background.h"
#include "app/tray/flags.h"
#include "app/tray_host.h"

namespace qdx::app::tray {
namespace {

void configure(Call& c) {
  bool on = c.boolean("closeToTray");
  std::string open = c.text("open");
  std::string compose = c.text("compose");
  std::string quit = c.text("quit");
  if (!c.ok()) return;
  background_configure(*c.app(), on, open, compose, quit);
  c.reply(shell::Answer::ok(nullptr));
}

void unread(Call& c) {
  std::uint32_t count = c.u32("count");
  std::string tooltip = c.text("tooltip");
  (void)c.opt_text("overlay");  // read, not used
  (void)c.u32("size");
  if (!c.ok()) return;
  background_unread(*c.app(), count, tooltip);
  c.reply(shell::Answer::ok(nullptr));
}

void next_event(Call& c) {
  auto next = c.opt_record<NextEvent>("next", read_next_event);
  std::string join = c.text("join");
  if (!c.ok()) return;
  background_next_event(*c.app(), std::move(next), join);
  c.reply(shell::Answer::ok(nullptr));
}

// Answered when the host has answered; the GUI thread goes on meanwhile.
void tray_available(Call& c) {
  // Without an icon a host makes no difference, so the bus is not asked.
  if (!tray_ready) return c.reply(shell::Answer::ok(false));
  // The responder moves into the callback, which may run after this handler has returned.
  ask_tray_host([respond = c.take_responder()](bool registered) { respond(shell::Answer::ok(registered)); });
}

constexpr CommandRow kRows[] = {
    {"background_configure", Run::Sync, configure},
    {"background_unread", Run::Sync, unread},
    {"background_next_event", Run::Sync, next_event},
    {"background_tray_available", Run::Sync, tray_available},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::app::tray
