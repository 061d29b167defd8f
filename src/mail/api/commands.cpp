#include "mail/api/commands.h"

#include <exception>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "mail/api/diagnose.h"
#include "mail/api/engine.h"
#include "mail/api/mail_call.h"
#include "mail/model/account.h"
#include "mail/model/account_key.h"
#include "mail/model/error.h"
#include "mail/routes/table.h"
#include "runtime/runtime_asio.h"
#include "shell/api/answer.h"
#include "shell/api/app.h"
#include "shell/api/state.h"

namespace qdx::mail {
namespace {

using MailResult = Result<Json, MailError>;

shell::Answer mail_answer(MailResult r) {
  if (r) return shell::Answer::ok(std::move(r).value());
  return shell::Answer::err(mail_error_to_json(std::move(r.error())));
}

asio::awaitable<void> answer_when_done(shell::Responder respond, asio::awaitable<MailResult> work) {
  shell::Answer answer;
  try {
    MailResult result = co_await std::move(work);
    answer = mail_answer(std::move(result));
  } catch (...) {
    answer = shell::Answer::err_text(current_exception_text());
  }
  if (respond) respond(std::move(answer));
}

// The call is answered by the coroutine, on `where`: the loop of the
// account's sessions, so that its route needs no further hop. The task that
// read the arguments returns at once.
void answer_later(Call& c, rt::Executor where, asio::awaitable<MailResult> work) {
  asio::co_spawn(where, answer_when_done(c.take_responder(), std::move(work)), asio::detached);
}

Account account_arg(Call& c) { return c.record<Account>("account", qdx::mail::read_account); }

// The body of mail_call on the loop its task was placed on. `plan` was made
// from the same payload before the task started (place_mail_call): the
// route and the account read here are the ones it was made for.
void run_mail_call(Call& c, RoutePlan plan) {
  auto engine = c.state<Engine>();
  std::string route = c.text("route");
  Json body = c.value("body");
  Account account = account_arg(c);
  if (!c.ok()) return;
  if (!plan.row) plan = plan_route(engine->sessions, route, account);
  rt::Executor where = plan_executor(plan);
  answer_later(c, where, run_mail_route(std::move(engine), std::move(plan), std::move(body), std::move(account)));
}

void mail_call(Call& c) { run_mail_call(c, RoutePlan{}); }

// mail_call's task starts on the loop of the account's sessions when the
// route is an IMAP one, so that the call crosses threads once: route and
// account are looked at here only to place it, and an argument that does
// not read leaves the choice to the runtime. The task reads every argument
// again, in order, and answers their errors.
void place_mail_call(std::shared_ptr<shell::Invocation> inv) {
  RoutePlan plan;
  std::shared_ptr<Engine> engine = inv->app ? inv->app->state().get<Engine>() : nullptr;
  const Json* payload = std::get_if<Json>(&inv->payload);
  if (engine && payload && payload->is_object()) {
    auto route = payload->find("route");
    auto account = payload->find("account");
    if (route != payload->end() && route->is_string() && account != payload->end()) {
      if (auto a = read_account(*account))
        plan = plan_route(engine->sessions, route->get_ref<const std::string&>(), *a);
    }
  }
  rt::Executor where = plan_executor(plan);
  asio::post(where, [inv = std::move(inv), plan = std::move(plan)]() mutable {
    run_handler([&plan](Call& c) { run_mail_call(c, std::move(plan)); }, *inv);
  });
}

void mail_diagnose_command(Call& c) {
  auto engine = c.state<Engine>();
  Account account = account_arg(c);
  if (!c.ok()) return;
  rt::Executor where = engine->sessions.executor_for(account);
  answer_later(c, where, mail_diagnose(std::move(engine), std::move(account)));
}

asio::awaitable<MailResult> forget_account(std::shared_ptr<Engine> engine, Account account) {
  engine->watchers.forget(short_account_id(account));
  co_await forget_sessions(engine->sessions, account);
  co_return Json(nullptr);
}

void mail_forget(Call& c) {
  auto engine = c.state<Engine>();
  Account account = account_arg(c);
  if (!c.ok()) return;
  // Not the account's loop: asking for it would make an entry only to
  // remove it; the LOGOUTs go to the sessions' loop themselves.
  answer_later(c, rt::next_executor(), forget_account(std::move(engine), std::move(account)));
}

void mail_watch(Call& c) {
  auto engine = c.state<Engine>();
  Account account = account_arg(c);
  bool on = c.boolean("on");
  if (!c.ok()) return;
  // The sink holds the application weakly: a watcher never keeps it alive.
  std::weak_ptr<shell::App> app = c.app();
  EventSink sink = [app](std::string_view event, const Json& payload) {
    if (auto a = app.lock()) a->emit(event, payload);
  };
  auto id = engine->watchers.watch(account, on, std::move(sink));
  if (id)
    c.reply(shell::Answer::ok(std::move(id).value()));
  else
    c.reply(shell::Answer::err(mail_error_to_json(std::move(id.error()))));
}

constexpr CommandRow kRows[] = {
    {"mail_call", Run::Async, mail_call, place_mail_call},
    {"mail_diagnose", Run::Async, mail_diagnose_command},
    {"mail_forget", Run::Async, mail_forget},
    {"mail_watch", Run::Sync, mail_watch},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::mail
