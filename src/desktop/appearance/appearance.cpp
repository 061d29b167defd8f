#include "desktop/appearance/appearance.h"

#include <charconv>
#include <string>

#include "base/process.h"
#include "base/unicode_text.h"

namespace qdx::desktop::appearance {
namespace {

// The reply is one short line such as "(<<uint32 1>>,)"; anything near this
// size is not an answer to our call.
constexpr std::size_t kMaxReply = 64 * 1024;

}  // namespace

ColorScheme parse_color_scheme_reply(std::string_view text) {
  auto at = text.find("uint32");
  if (at == std::string_view::npos) return ColorScheme::None;
  std::string_view rest = skip_leading_unicode_space(text.substr(at + 6));
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, v);
  if (n == 0 || ec != std::errc() || p != rest.data() + n) return ColorScheme::None;
  if (v == 1) return ColorScheme::Dark;
  if (v == 2) return ColorScheme::Light;
  return ColorScheme::None;
}

bool read_color_scheme(const ColourProbeLimits& t) {
  // The pipe is read while the tool runs, so a chatty one cannot block on a
  // full pipe; a helper it left holding the pipe is given only the probe's
  // time, and the whole group goes when the time is up.
  ProcessSpec spec{.program = "gdbus",
                   .args = {"call", "--session", "--timeout", "1", "--dest", "org.freedesktop.portal.Desktop",
                            "--object-path", "/org/freedesktop/portal/desktop", "--method",
                            "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance", "color-scheme"}};
  const auto run = run_process(spec, ProcessLimits{.max = t.max, .max_output = kMaxReply, .poll = t.poll});
  if (!run.succeeded() || !is_valid_utf8(run.output)) return false;
  return parse_color_scheme_reply(run.output) == ColorScheme::Dark;
}

}  // namespace qdx::desktop::appearance
