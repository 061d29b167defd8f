#include "desktop/snip/commands.h"

#include <utility>

#include "desktop/snip/capture.h"

namespace qdx::desktop::snip {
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
// the user pick the area. A capture waits for the user: the row runs on
// the blocking pool.
void snip_system(Call& c) {
  (void)c.text("mode");
  if (!c.ok()) return;
  if (!snip_begin()) return c.reply(Answer::err_text("busy"));
  CaptureResult r;
  {
    // Free again before the answer leaves, however the capture ends.
    struct End {
      ~End() { snip_end(); }
    } end;
    r = capture_screenshot(snip_generation(), SnipLimits::standard());
  }
  c.reply(answer_of(std::move(r)));
}

void snip_cancel_command(Call& c) {
  snip_cancel();
  c.reply(Answer::ok(nullptr));
}

constexpr CommandRow kRows[] = {
    {"snip_system", Run::Pool, snip_system},
    {"snip_cancel", Run::Sync, snip_cancel_command},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::snip
