/*
 * Binds command names to handlers and passes each incoming call to the handler its name selects. A
 * handler reads its arguments from the Call, checks ok() once, and returns early when a read
 * failed, which leaves the dispatcher to send the kept error. Longer mail work is a coroutine that
 * yields a MailResult: the handler gives the call's responder to it and returns, and the coroutine
 * answers when it ends. The other handlers finish within the call, replying themselves or letting
 * the dispatcher answer null.
 */
#include "commands.h"

#include <exception>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "cache_dir.h"
#include "mail/conn/session.h"
#include "mail/idle/watcher.h"
#include "mail/mod/account.h"
#include "mail/mod/account_key.h"
#include "mail/mod/diagnose.h"
#include "mail/mod/error.h"
#include "mail/mod/mail_call.h"
#include "runtime_asio.h"
#include "spellcheck_langs.h"

namespace qdx {

void apply_spellcheck(shell::Window& window, bool enabled, std::vector<std::string> languages) {
  window.set_spellcheck(enabled, normalize_language_tags(std::move(languages)));
}

namespace {

void spellcheck_configure(Call& c) {
  auto window = c.window();
  bool enabled = c.boolean("enabled");
  auto languages = c.texts("languages");
  // Past this check window is not null: Call::window() records an error when the call has none.
  if (!c.ok()) return;
  // The window posts the change to the GUI thread; the answer does not wait.
  apply_spellcheck(*window, enabled, normalize_language_tags(std::move(languages)));
}

void clear_temp_files_command(Call&) { clear_temp_files(); }

// ---- mail ----

using MailResult = Result<Json, mail::MailError>;

// A mail error reaches the page as JSON, so its structure survives; exceptions are answered as
// plain text instead.
shell::Answer mail_answer(MailResult r) {
  if (r) return shell::Answer::ok(std::move(r).value());
  return shell::Answer::err(mail::mail_error_to_json(std::move(r.error())));
}

// Both parameters are held by value in the coroutine frame, which outlives the handler that
// started it. It is spawned detached, so an exception that escaped would be dropped and the call
// left unanswered; hence both catch clauses.
asio::awaitable<void> answer_when_done(shell::Responder respond, asio::awaitable<MailResult> work) {
  shell::Answer answer;
  try {
    MailResult result = co_await std::move(work);
    answer = mail_answer(std::move(result));
  } catch (const std::exception& e) {
    answer = shell::Answer::err_text(e.what());
  } catch (...) {
    answer = shell::Answer::err_text("unknown error");
  }
  if (respond) respond(std::move(answer));
}

// The call is answered by the coroutine, on a strand of its own on the
// shared runtime; the task that read the arguments returns at once.
void answer_later(Call& c, asio::awaitable<MailResult> work) {
  // take_responder() also marks the call settled, which keeps run_handler from answering null as
  // soon as the handler returns.
  asio::co_spawn(asio::make_strand(rt::io()), answer_when_done(c.take_responder(), std::move(work)),
                 asio::detached);
}

mail::Account read_account(Call& c) { return c.record<mail::Account>("account", mail::read_account); }

void mail_call(Call& c) {
  std::string route = c.text("route");
  Json body = c.value("body");
  mail::Account account = read_account(c);
  if (!c.ok()) return;
  answer_later(c, mail::run_mail_route(std::move(route), std::move(body), std::move(account)));
}

void mail_diagnose(Call& c) {
  mail::Account account = read_account(c);
  if (!c.ok()) return;
  answer_later(c, mail::mail_diagnose(std::move(account)));
}

// The account belongs to this coroutine's frame, so it stays valid while forget_sessions is
// suspended. The watcher goes first, then the sessions.
asio::awaitable<MailResult> forget_account(mail::Account account) {
  mail::forget_watcher(mail::short_account_id(account));
  co_await mail::forget_sessions(account);
  co_return Json(nullptr);
}

void mail_forget(Call& c) {
  mail::Account account = read_account(c);
  if (!c.ok()) return;
  answer_later(c, forget_account(std::move(account)));
}

void mail_watch(Call& c) {
  mail::Account account = read_account(c);
  bool on = c.boolean("on");
  if (!c.ok()) return;
  auto id = mail::mail_watch(c.app(), account, on);
  if (id)
    c.reply(shell::Answer::ok(std::move(id).value()));
  else
    c.reply(shell::Answer::err(mail::mail_error_to_json(std::move(id.error()))));
}

// A plain function pointer, unlike the std::function in Handler, lets the table be constexpr.
struct Row {
  const char* name;
  Run run;
  void (*handler)(Call&);
};

// One row per command whose body exists.
constexpr Row kCommands[] = {
    {"spellcheck_configure", Run::Sync, spellcheck_configure},
    {"clear_temp_files", Run::Sync, clear_temp_files_command},
    {"mail_call", Run::Async, mail_call},
    {"mail_diagnose", Run::Async, mail_diagnose},
    {"mail_forget", Run::Async, mail_forget},
    {"mail_watch", Run::Sync, mail_watch},
};

}  // namespace

const CommandTable& command_table() {
  // Built on the first call, once even if several threads arrive together. add() throws for an
  // empty or repeated name, so a bad row shows at that first call.
  static const CommandTable table = [] {
    CommandTable t;
    for (const Row& r : kCommands) t.add(r.name, r.run, r.handler);
    return t;
  }();
  return table;
}

bool dispatch_command(shell::Invocation& inv) { return command_table().dispatch(inv); }

}  // namespace qdx
