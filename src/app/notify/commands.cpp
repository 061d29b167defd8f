/*
 * Reads the arguments of notify_show into a NotificationJob and runs it on a pool worker. No reply
 * is sent here on success: the job carries the responder along to notification_thread.
 * channel_closed provides the answer for a worker that ended without one.
 */
#include "app/notify/commands.h"

#include "app/notify/notify.h"
#include "base/json_arg.h"

namespace qdx::app::notify {
namespace {

// [[id, label], ...]: each element exactly two strings.
Result<Actions, std::string> read_actions(const Json& v) {
  // The first bad element ends the reading with its error, so no partial list is returned.
  // [["ok"]] fails with "invalid length 1, expected a tuple of size 2", while [] gives an empty
  // list.
  if (!v.is_array()) return err(json_arg::invalid_type(v, "a sequence"));
  Actions out;
  for (const auto& e : v) {
    if (!e.is_array()) return err(json_arg::invalid_type(e, "a tuple of size 2"));
    if (e.size() != 2) return err(std::string("invalid length ") + std::to_string(e.size()) + ", expected a tuple of size 2");
    if (!e[0].is_string()) return err(json_arg::invalid_type(e[0], "a string"));
    if (!e[1].is_string()) return err(json_arg::invalid_type(e[1], "a string"));
    out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return out;
}

void notify_show(Call& c) {
  NotificationJob job;
  job.title = c.text("title");
  job.body = c.text("body");
  job.tag = c.text("tag");
  job.silent = c.boolean("silent");
  job.actions = c.opt_record<Actions>("actions", read_actions).value_or(Actions{});
  // Checked once after all reads; a bad argument means that nothing is shown.
  if (!c.ok()) return;
  job.app = c.app();
  if (job.app)
    if (auto s = job.app->state().get<NotifySettings>()) job.app_name = s->app_name;
  // Covers a missing app, missing settings and an empty product name alike.
  if (job.app_name.empty()) job.app_name = "quendarimox.app";
  job.limits = NotifyLimits::standard();
  job.reply = c.take_responder();
  notification_thread(std::move(job));
}

// The worker ended without a reply: refused by the stopping pool, or thrown out of.
shell::Answer channel_closed(std::string) { return shell::Answer::err_text("channel closed"); }

constexpr CommandRow kRows[] = {
    {"notify_show", Run::Pool, notify_show, nullptr, channel_closed},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::app::notify
