/*
 * Takes back a numeric id from a page; an id that stands for a tray icon also leaves the tray
 * host, which holds the icon separately.
 */
#include "shell/modules/resources.h"

#include "shell/core.h"
#include "shell/modules/args.h"
#include "shell/modules/tray.h"

namespace qdx::shell {

bool resources_module(Core& core, ModuleCall& call) {
  if (call.command != "close") return false;
  auto it = call.args.find("rid");
  if (it == call.args.end() || !it->is_number_unsigned())
    return call.respond(Answer::err_text(args::bad(call, "`rid` must be a resource id"))), true;
  const auto id = it->get<std::uint64_t>();
  // A tray icon goes from the desktop with its id.
  if (auto tray = std::dynamic_pointer_cast<TrayImpl>(core.resources->get(id))) core.trays->remove(tray->id());
  // An unknown id is reported here: get() gave null for it, so the tray step was skipped.
  if (!core.resources->close(id)) return call.respond(Answer::err_text(fmt::format("resource id {} not found", id))), true;
  call.respond(Answer::ok(nullptr));
  return true;
}

}  // namespace qdx::shell
