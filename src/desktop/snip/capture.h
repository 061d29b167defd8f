// Screenshots of an area the user picks: with the desktop's own screenshot
// program, or through the desktop portal (portal.h). One capture at a time;
// a cancel ends the one that runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/snip/limits.h"

namespace qdx::desktop::snip {

struct CaptureResult {
  enum class Kind { Image, Nothing, Failure };
  Kind kind = Kind::Nothing;
  Bytes image;        // never empty for Image
  std::string error;  // for Failure

  static CaptureResult of_image(Bytes b) { return {Kind::Image, std::move(b), {}}; }
  static CaptureResult nothing() { return {}; }
  static CaptureResult failure(std::string text) { return {Kind::Failure, {}, std::move(text)}; }
};

// The count of cancels; a capture that sees it change was cancelled.
std::uint64_t snip_generation();
void snip_cancel();
// The busy flag: false when a capture runs already.
bool snip_begin();
void snip_end();

enum class Tool { GnomeScreenshot, Spectacle, Flameshot, Grim };

// XDG_CURRENT_DESKTOP with ASCII letters lower-cased; empty when unset or
// not UTF-8.
std::string desktop_text();
std::span<const Tool> candidate_order(std::string_view desktop);
bool portal_first(std::string_view desktop);
// The first tool in the desktop's order whose programs are all regular
// files in some PATH entry.
std::optional<Tool> find_tool(std::string_view desktop, std::string_view path_env);

// Arguments of the program for a tool name (unknown names get those of
// gnome-screenshot); grim runs through a shell script of its own.
std::vector<std::string> screenshot_tool_args(std::string_view tool, const std::string& file);

// One whole capture, blocking; run on the blocking pool.
CaptureResult capture_screenshot(std::uint64_t generation, const SnipLimits& limits);

// The whole file the tool or the portal wrote; the error is an errno.
Result<Bytes, int> read_capture_file(const std::string& path);

}  // namespace qdx::desktop::snip
