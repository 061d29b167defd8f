/*
 * Answers the page's notification commands. One handler picks the branch by command name and
 * shares a single state object with the jobs it starts: channels, action types and the count of
 * waiters. Showing runs in a job off the GUI thread, which reports back through the responder and
 * sends a clicked action to the page as an event. Action types must be registered before the
 * notification that names them, since their actions are copied when the command arrives.
 */
#include "shell/modules/notification.h"

#include <atomic>
#include <map>
#include <mutex>

#include "shell/notify_client.h"

namespace qdx::shell::modules {

namespace {

// Workers waiting for a click on a notification with actions; past this the
// notification is still shown, its answer not awaited.
constexpr std::size_t kMaxWaiting = 30;

// Held through a shared_ptr by the handler and by each job. mu guards the two maps; call_limit is
// written once, before the handler exists, and only read afterwards.
struct ModuleState {
  std::chrono::milliseconds call_limit;
  std::mutex mu;
  std::map<std::string, Json> channels;                              // by id
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> action_types;  // by type id
  NotificationWaiters waiting{.most = kMaxWaiting};
};

// A missing key and a value of another type both give an empty text, so callers treat a wrong type
// as not set.
std::string text_of(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shows one notification from its options object; done gets what the
// service said. Bad options and a refused job are answered through failed,
// and the result is then false.
bool show(const std::shared_ptr<ModuleState>& st, const std::shared_ptr<App>& app, const Json& options,
          Responder done, const Responder& failed) {
  if (!options.is_object() || !options.contains("title") || !options["title"].is_string())
    return failed(Answer::err_text("invalid args `options` for command notify: missing field `title`")), false;
  DesktopNotification n;
  n.app_name = "Quendarimox.app";
  n.summary = options["title"].get<std::string>();
  n.body = text_of(options, "body");
  n.icon = text_of(options, "icon");
  if (auto s = options.find("silent"); s != options.end() && s->is_boolean()) n.suppress_sound = s->get<bool>();
  const std::string type = text_of(options, "actionTypeId");
  // The actions are copied under the lock, so registering the type again does not change a
  // notification already on its way. An unknown type leaves them empty, and the notification is
  // shown without any.
  if (!type.empty()) {
    std::lock_guard lock(st->mu);
    if (auto it = st->action_types.find(type); it != st->action_types.end()) n.actions = it->second;
  }
  Json id = options.value("id", Json());
  // Only a notification with actions has an answer worth waiting for.
  NotificationWaiters* waiters = n.actions.empty() || !app ? nullptr : &st->waiting;
  // Capturing st by value keeps the object behind the raw waiters pointer alive as long as the
  // job.
  auto job = [st, app, n, id, done, waiters] {
    // The callback borrows app and id from the job, so it must not run once show_and_wait has
    // returned.
    show_and_wait(n, st->call_limit, done, waiters, [&](const std::string& action) {
      if (action != "__closed") app->emit("notification://action-performed", Json{{"id", id}, {"actionId", action}});
    });
  };
  return run_off_gui(app, std::move(job), failed,
                     Answer::err_text("Benachrichtigung nicht möglich: das Programm wird beendet"));
}

}  // namespace

ModuleHandler notification_module(std::chrono::milliseconds call_limit) {
  auto st = std::make_shared<ModuleState>();
  st->call_limit = call_limit;
  return [st](ModuleCall& c) -> bool {
    const std::string& cmd = c.command;
    const Json& a = c.args;
    if (cmd == "is_permission_granted") return c.respond(Answer::ok(true)), true;
    if (cmd == "request_permission" || cmd == "permission_state" || cmd == "check_permissions")
      return c.respond(Answer::ok("granted")), true;
    if (cmd == "notify" || cmd == "show") {
      show(st, c.app, a.value("options", Json()), c.respond, c.respond);
      return true;
    }
    // Each entry gets an empty done, because the batch has one answer. Of three entries whose
    // second has no title, the first is still shown, the third is not tried, and the error is the
    // answer. Success means that the jobs were accepted, not that the service has shown anything.
    if (cmd == "batch") {
      const Json list = a.value("notifications", Json());
      if (!list.is_array()) return c.respond(Answer::err_text("invalid args `notifications` for command batch")), true;
      for (const auto& o : list)
        if (!show(st, c.app, o, [](Answer) {}, c.respond)) return true;
      return c.respond(Answer::ok(nullptr)), true;
    }
    if (cmd == "register_action_types") {
      const Json types = a.value("types", Json());
      if (!types.is_array()) return c.respond(Answer::err_text("invalid args `types` for command register_action_types")), true;
      // Held over the whole list, so show sees either none or all of the new types.
      std::lock_guard lock(st->mu);
      for (const auto& t : types) {
        if (!t.is_object() || !t.contains("id") || !t["id"].is_string()) continue;
        std::vector<std::pair<std::string, std::string>> actions;
        for (const auto& act : t.value("actions", Json::array()))
          if (act.is_object() && act.contains("id") && act["id"].is_string()) {
            std::string aid = act["id"].get<std::string>();
            // "default" and ids of the "__" family mean other things on the bus.
            if (aid == "default" || aid.rfind("__", 0) == 0) continue;
            std::string title = text_of(act, "title");
            // An action without a title shows its id instead.
            actions.emplace_back(aid, title.empty() ? aid : title);
          }
        // Replaces the earlier list of this type rather than adding to it. A type with no usable
        // action is stored empty, which show treats like an unknown one.
        st->action_types[t["id"].get<std::string>()] = std::move(actions);
      }
      return c.respond(Answer::ok(nullptr)), true;
    }
    if (cmd == "create_channel") {
      // The channel may come under "channel" or be the arguments themselves. An id used before is
      // overwritten.
      const Json ch = a.value("channel", a);
      if (!ch.is_object() || !ch.contains("id") || !ch["id"].is_string())
        return c.respond(Answer::err_text("invalid args `channel` for command create_channel")), true;
      std::lock_guard lock(st->mu);
      st->channels[ch["id"].get<std::string>()] = ch;
      return c.respond(Answer::ok(nullptr)), true;
    }
    if (cmd == "delete_channel") {
      if (!a.contains("id") || !a["id"].is_string())
        return c.respond(Answer::err_text("invalid args `id` for command delete_channel")), true;
      std::lock_guard lock(st->mu);
      st->channels.erase(a["id"].get<std::string>());
      return c.respond(Answer::ok(nullptr)), true;
    }
    if (cmd == "list_channels") {
      Json out = Json::array();
      std::lock_guard lock(st->mu);
      for (const auto& [id, ch] : st->channels) out.push_back(ch);
      return c.respond(Answer::ok(std::move(out))), true;
    }
    if (cmd == "get_pending" || cmd == "get_active") return c.respond(Answer::ok(Json::array())), true;
    // Accepted as successful but without effect.
    if (cmd == "cancel" || cmd == "remove_active" || cmd == "register_listener" || cmd == "remove_listener")
      return c.respond(Answer::ok(nullptr)), true;
    return false;
  };
}

}  // namespace qdx::shell::modules
