#include "desktop/snip/commands.h"

#include <exception>
#include <utility>

#include "desktop/snip/capture.h"
#include "runtime/runtime.h"

namespace qdx::snip {
namespace {

using shell::Answer;

Answer answer_of(CaptureResult r) {
  switch (r.kind) {
    case CaptureResult::Kind::Image: return Answer::bytes(std::move(r.image));
    case CaptureResult::Kind::Nothing: return Answer::bytes({});
    case CaptureResult::Kind::Failure: break;
  }
  return Answer::err_text(std::move(r.error));
}

// The mode does not change what is captured: every tool and the portal let
// the user pick the area.
void snip_system(Call& c) {
  (void)c.text("mode");
  if (!c.ok()) return;
  if (!snip_begin()) {
    c.reply(Answer::err_text("busy"));
    return;
  }
  const std::uint64_t generation = snip_generation();
  auto respond = c.take_responder();
  const bool posted = rt::spawn_blocking([respond, generation] {
    Answer a;
    try {
      a = answer_of(capture_screenshot(generation, SnipLimits::standard()));
    } catch (const std::exception& e) {
      a = Answer::err_text(e.what());
    } catch (...) {
      a = Answer::err_text("unbekannter Fehler");
    }
    snip_end();
    respond(std::move(a));
  });
  if (!posted) {
    snip_end();
    respond(Answer::err_text("Programm wird beendet"));
  }
}

void snip_cancel_command(Call& c) {
  snip_cancel();
  c.reply(Answer::ok(nullptr));
}

constexpr CommandRow kRows[] = {
    {"snip_system", Run::Async, snip_system},
    {"snip_cancel", Run::Sync, snip_cancel_command},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::snip
