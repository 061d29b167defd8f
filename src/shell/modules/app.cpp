#include "shell/modules/app.h"

#include <filesystem>

#include "shell/core.h"
#include "shell/modules/args.h"

namespace qdx::shell {

namespace {

// How this copy was installed: an AppImage says so in its environment, a
// Debian or RPM package leaves its file list behind. Nothing for a copy
// run from a build folder.
Json bundle_type(const config::AppContext& ctx) {
  if (g_getenv("APPIMAGE")) return "appimage";
  std::error_code ec;
  const std::string pkg = ctx.package.crate_name;
  if (std::filesystem::exists("/var/lib/dpkg/info/" + pkg + ".list", ec)) return "deb";
  if (std::filesystem::exists("/usr/share/doc/" + pkg, ec) && std::filesystem::exists("/var/lib/rpm", ec))
    return "rpm";
  return nullptr;
}

}  // namespace

bool app_module(Core& core, ModuleCall& call) {
  const auto& ctx = core.ctx;
  const std::string& c = call.command;
  if (c == "version") return call.respond(Answer::ok(ctx.package.version.text())), true;
  if (c == "name") return call.respond(Answer::ok(ctx.package.name)), true;
  if (c == "identifier") return call.respond(Answer::ok(ctx.config.identifier)), true;
  if (c == "tessel_version") return call.respond(Answer::ok(kShellVersion)), true;
  if (c == "bundle_type") return call.respond(Answer::ok(bundle_type(ctx))), true;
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
