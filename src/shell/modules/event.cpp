/*
 * Keeps the table of listener ids by window label and event name, and passes events on to the
 * core. Listening and unlistening change that shared table under core.mu, while the two emit
 * commands only check their arguments and leave delivery to core.emit.
 */
#include "shell/modules/event.h"

#include "shell/core.h"
#include "shell/modules/args.h"

namespace qdx::shell {

namespace {

// Accepts ASCII letters, digits and - / : _ only: "mail/new:1" passes, "mail.new" and an empty
// name do not.
std::optional<std::string> event_name(const Json& a) {
  auto e = args::text(a, "event");
  if (!e || e->empty()) return std::nullopt;
  for (char c : *e)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return std::nullopt;
  return e;
}

}  // namespace

bool event_module(Core& core, ModuleCall& call) {
  // Calls without a window share the empty label.
  const std::string label = call.window ? call.window->label() : std::string();
  const Json& a = call.args;
  auto bad = [&] { call.respond(Answer::err_text("invalid args for command " + call.command)); };
  if (call.command == "listen") {
    auto e = event_name(a);
    if (!e || !a.contains("handler") || !a["handler"].is_number_integer()) return bad(), true;
    std::int64_t id = a["handler"].get<std::int64_t>();
    {
      // The inner block ends the lock before the answer is sent.
      std::lock_guard lock(core.mu);
      core.listeners[label][*e].insert(id);
    }
    call.respond(Answer::ok(id));
    return true;
  }
  if (call.command == "unlisten") {
    auto e = event_name(a);
    if (!e || !a.contains("eventId") || !a["eventId"].is_number_integer()) return bad(), true;
    {
      std::lock_guard lock(core.mu);
      // Lookups with find add no empty entries, and removing an unknown listener still succeeds.
      if (auto l = core.listeners.find(label); l != core.listeners.end())
        if (auto s = l->second.find(*e); s != l->second.end()) s->second.erase(a["eventId"].get<std::int64_t>());
    }
    call.respond(Answer::ok(nullptr));
    return true;
  }
  if (call.command == "emit") {
    auto e = event_name(a);
    if (!e) return bad(), true;
    core.emit(std::nullopt, *e, a.value("payload", Json()));
    call.respond(Answer::ok(nullptr));
    return true;
  }
  if (call.command == "emit_to") {
    auto e = event_name(a);
    // The target may be "main" or {"label": "main"}; anything else leaves it empty and is refused,
    // never sent to all.
    std::string target;
    if (a.contains("target") && a["target"].is_string())
      target = a["target"].get<std::string>();
    else if (a.contains("target") && a["target"].is_object() && a["target"].value("label", Json()).is_string())
      target = a["target"]["label"].get<std::string>();
    if (!e || target.empty()) return bad(), true;
    core.emit(target, *e, a.value("payload", Json()));
    call.respond(Answer::ok(nullptr));
    return true;
  }
  return false;
}

}  // namespace qdx::shell
