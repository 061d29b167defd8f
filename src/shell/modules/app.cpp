#include "shell/modules/app.h"

#include "config/bundle_kind.h"
#include "shell/core.h"
#include "shell/modules/args.h"

namespace qdx::shell {

namespace {

Json bundle_type() {
  auto kind = config::bundle_kind();
  return kind ? Json(config::bundle_kind_name(*kind)) : Json(nullptr);
}

}  // namespace

bool app_module(Core& core, ModuleCall& call) {
  const auto& ctx = core.ctx;
  const std::string& c = call.command;
  if (c == "version") return call.respond(Answer::ok(ctx.package.version.text())), true;
  if (c == "name") return call.respond(Answer::ok(ctx.package.name)), true;
  if (c == "identifier") return call.respond(Answer::ok(ctx.config.identifier)), true;
  if (c == "tessel_version") return call.respond(Answer::ok(kShellVersion)), true;
  if (c == "bundle_type") return call.respond(Answer::ok(bundle_type())), true;
  if (c == "supports_multiple_windows") return call.respond(Answer::ok(true)), true;
  if (c == "register_listener" || c == "remove_listener") {
    // Application-level events (resumed, paused) come from mobile systems;
    // a desktop sends none, so a listener is accepted and never called.
    auto event = args::text(call.args, "event");
    const char* id_key = c == "register_listener" ? "handler" : "channelId";
    auto id = args::integer(call.args, id_key);
    if (!event || event->empty() || !id)
      return call.respond(Answer::err_text(args::bad(call, fmt::format("`event` (text) and `{}` (number) are required", id_key)))), true;
    return call.respond(Answer::ok(c == "register_listener" ? Json(*id) : Json(nullptr))), true;
  }
  return false;
}

}  // namespace qdx::shell
