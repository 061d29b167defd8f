/*
 * Handles the mail_window_ commands: opening, closing and naming separate windows, showing main,
 * and restoring or remembering the open ones. Handlers read their arguments, stop when a read
 * failed, and leave the larger work to the window and geometry functions. Open, restore and
 * remember hand their responder on, so that where the list is saved the reply follows the write.
 * The others reply directly.
 */
#include "app/windows/commands.h"

#include "app/lib.h"
#include "app/windows/geometry.h"
#include "app/windows/labels.h"
#include "app/windows/mail_window.h"

namespace qdx::app::windows {
namespace {

void mail_window_open(Call& c) {
  std::string key = c.text("key");
  std::string query = c.text("query");
  std::string title = c.text("title");
  std::string kind = c.opt_text("kind").value_or("mail");
  auto store = c.state<WindowStateStore>();
  if (!c.ok()) return;
  // Checked here so that a bad request is refused without a trip to the GUI thread; open_or_focus
  // checks again.
  if (auto e = check_open_request(key, query, kind)) return c.reply(shell::Answer::err_text(*e));
  auto app = c.app();
  auto respond = c.take_responder();
  // Look-up and creation run as one step on the GUI thread: two opens of
  // one key cannot both find no window and build two.
  // A new window is recorded, saved and then answered: the answer means
  // the state file lists it.
  bool queued = app->run_on_gui([app, store, key, query, title, kind, respond] {
    bool created = false;
    auto e = open_or_focus(*app, store, key, query, title, kind, &created);
    if (e) return respond(shell::Answer::err_text(*e));
    // Focusing a window that was already open records nothing, so there is no save to wait for.
    if (!created) return respond(shell::Answer::ok(nullptr));
    store->save([respond] { respond(shell::Answer::ok(nullptr)); });
  });
  // A closure that was not queued cannot answer, so the reply has to come from here.
  if (!queued) respond(shell::Answer::err_text(shell::kNoGuiText));
}

void mail_window_close(Call& c) {
  auto w = c.window();
  if (!c.ok()) return;
  // Refuses main and other windows without a separate window's prefix, so this command cannot
  // close them.
  if (!is_separate_label(w->label())) return c.reply(shell::Answer::err_text("Nur im eigenen Fenster"));
  if (auto e = w->close()) return c.reply(shell::Answer::err_text(*e));
  c.reply(shell::Answer::ok(nullptr));
}

void mail_window_main(Call& c) {
  if (c.app()) show_main_window(*c.app());
  c.reply(shell::Answer::ok(nullptr));
}

void mail_window_title(Call& c) {
  auto w = c.window();
  std::string title = c.text("title");
  if (!c.ok()) return;
  if (!is_separate_label(w->label())) return c.reply(shell::Answer::err_text("Nur im eigenen Fenster"));
  // The list and the window get the same cleaned title, so a restore can use the name last set.
  std::string clean = clean_window_title(title);
  if (auto store = c.app() ? c.app()->state().get<WindowStateStore>() : nullptr)
    store->set_open_window_title(w->label(), clean);
  if (auto e = w->set_title(clean)) return c.reply(shell::Answer::err_text(*e));
  c.reply(shell::Answer::ok(nullptr));
}

void mail_window_restore_cmd(Call& c) {
  std::string host = c.text("host");
  auto store = c.state<WindowStateStore>();
  if (!c.ok()) return;
  // Answered once the list it leaves is written.
  mail_window_restore(*c.app(), store, host,
                      [respond = c.take_responder()](std::size_t n) { respond(shell::Answer::ok(n)); });
}

void mail_window_remember_cmd(Call& c) {
  bool on = c.boolean("on");
  auto store = c.state<WindowStateStore>();
  if (!c.ok()) return;
  mail_window_remember(*store, on, [respond = c.take_responder()] { respond(shell::Answer::ok(nullptr)); });
}

// mail_window_open is the one Async row: it reaches the GUI thread itself through run_on_gui,
// while the others use windows and store directly.
constexpr CommandRow kRows[] = {
    {"mail_window_open", Run::Async, mail_window_open},
    {"mail_window_close", Run::Sync, mail_window_close},
    {"mail_window_main", Run::Sync, mail_window_main},
    {"mail_window_title", Run::Sync, mail_window_title},
    {"mail_window_restore", Run::Sync, mail_window_restore_cmd},
    {"mail_window_remember", Run::Sync, mail_window_remember_cmd},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::app::windows
