/*
 * Takes a screenshot of an area the user picks, through an installed program or the desktop
 * portal. The caller claims the busy flag, reads the generation and passes it to
 * capture_screenshot, which chooses the way. A running capture compares that number with the
 * shared counter at each step and ends when they differ. The programs write to a file in the cache
 * folder, which is read back and then deleted.
 */
#include "desktop/snip/capture.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/bounded_file.h"
#include "base/process.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "base/worker_pool.h"
#include "desktop/files/cache_dir.h"
#include "desktop/snip/portal.h"

namespace qdx::desktop::snip {
namespace {

std::atomic<bool> g_busy{false};
// Only ever counts up. A cancel with no capture running does no harm, since the next capture
// starts from the new value.
std::atomic<std::uint64_t> g_generation{0};

constexpr std::array kKdeOrder{Tool::Spectacle, Tool::Flameshot, Tool::GnomeScreenshot, Tool::Grim};
constexpr std::array kWlrootsOrder{Tool::Grim, Tool::Flameshot, Tool::GnomeScreenshot, Tool::Spectacle};
constexpr std::array kDefaultOrder{Tool::GnomeScreenshot, Tool::Spectacle, Tool::Flameshot, Tool::Grim};

// slurp prints the picked area; grim runs only when the user picked one.
constexpr const char* kGrimScript = "area=\"$(slurp)\" && grim -g \"$area\" \"$1\"";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Grim needs slurp as well, because its script calls both. The other tools bring their own area
// picker.
std::vector<std::string_view> needed_programs(Tool t) {
  switch (t) {
    case Tool::GnomeScreenshot: return {"gnome-screenshot"};
    case Tool::Spectacle: return {"spectacle"};
    case Tool::Flameshot: return {"flameshot"};
    case Tool::Grim: return {"grim", "slurp"};
  }
  return {};
}

std::string_view program_of(Tool t) {
  switch (t) {
    case Tool::GnomeScreenshot: return "gnome-screenshot";
    case Tool::Spectacle: return "spectacle";
    case Tool::Flameshot: return "flameshot";
    case Tool::Grim: return "sh";
  }
  return "";
}

// Process id and random number keep the names of separate captures apart, so a leftover file is
// not mistaken for a new image.
std::string output_path() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return (files::app_cache_dir(files::kSnipDir) / fmt::format("qdx-ausschnitt-{}-{}.png", ::getpid(), rng())).string();
}

CaptureResult run_tool(Tool tool, std::uint64_t generation, const SnipLimits& limits) {
  const std::string file = output_path();
  ProcessSpec child{.program = std::string(program_of(tool))};
  // After "-c" and the script, "sh" becomes $0 and the file $1. The path is thus an argument, not
  // script text, and needs no quoting of its own.
  child.args = tool == Tool::Grim ? std::vector<std::string>{"-c", kGrimScript, "sh", utf8_lossy(file)}
                                  : screenshot_tool_args(program_of(tool), utf8_lossy(file));
  child.output = ChildOutput::Null;
  child.errors = ChildErrors::Null;
  // The tool's own group: a cancel or the limit ends what it started too
  // (slurp and grim under the shell), not only the program we started.
  child.own_group = true;
  const ProcessResult r =
      run_process(child, ProcessLimits{.max = limits.max, .poll = limits.step, .stop = [generation] {
                                        // Asked once per limits.step. Shutdown of the worker pool
                                        // ends the capture just as a cancel does, so it does not
                                        // hold up the exit.
                                        return g_generation.load() != generation || shared_workers().stopping();
                                      }});
  std::error_code ec;
  switch (r.end) {
    case ProcessEnd::NotStarted:
      return CaptureResult::failure("unavailable");
    case ProcessEnd::Stopped:
    case ProcessEnd::Left:  // no leave test here: not reached
      std::filesystem::remove(file, ec);
      // A cancel is not an error: the caller gets an empty result.
      return CaptureResult::nothing();
    case ProcessEnd::TimedOut:
      std::filesystem::remove(file, ec);
      return CaptureResult::failure("timeout");
    case ProcessEnd::Lost:
      std::filesystem::remove(file, ec);
      return CaptureResult::failure(system_error_text(r.value));
    case ProcessEnd::Exited:
    // How the program ended is not decisive yet; the file is looked at first.
    case ProcessEnd::Signaled:
    case ProcessEnd::OutputTooLarge:
      break;
  }
  auto bytes = read_capture_file(file);
  std::filesystem::remove(file, ec);
  // An image counts even when the tool reports failure. Without one, a successful exit means that
  // nothing was picked, and any other end is "failed".
  if (bytes && !bytes->empty()) return CaptureResult::of_image(std::move(bytes).value());
  return r.succeeded() ? CaptureResult::nothing() : CaptureResult::failure("failed");
}

}  // namespace

std::uint64_t snip_generation() { return g_generation.load(); }
void snip_cancel() { g_generation.fetch_add(1); }
// exchange sets the flag and returns its old value in one step, so of two simultaneous callers
// only one gets true. Only that one may call snip_end.
bool snip_begin() { return !g_busy.exchange(true); }
void snip_end() { g_busy.store(false); }

std::string desktop_text() {
  const char* v = std::getenv("XDG_CURRENT_DESKTOP");
  if (!v || !is_valid_utf8(v)) return {};
  return to_ascii_lower(v);
}

// Expects the lower-cased text of desktop_text and searches for parts of it, so "ubuntu:gnome"
// also matches "gnome". An empty text matches nothing and gets the default order.
std::span<const Tool> candidate_order(std::string_view desktop) {
  if (contains_any(desktop, {"kde"})) return kKdeOrder;
  if (contains_any(desktop, {"sway", "hyprland", "river", "wlroots", "wayfire", "niri"})) return kWlrootsOrder;
  return kDefaultOrder;
}

bool portal_first(std::string_view desktop) { return contains_any(desktop, {"gnome", "unity", "cinnamon", "pantheon"}); }

std::optional<Tool> find_tool(std::string_view desktop, std::string_view path_env) {
  for (Tool t : candidate_order(desktop)) {
    bool all = true;
    // The execute bit is left to the start: a file that cannot run makes the
    // capture fail as "unavailable" instead of falling through to the portal.
    for (auto program : needed_programs(t)) all = all && program_on_path(program, path_env);
    // One missing program rules the tool out: grim without slurp is passed over for the next in
    // the order.
    if (all) return t;
  }
  return std::nullopt;
}

std::vector<std::string> screenshot_tool_args(std::string_view tool, const std::string& file) {
  if (tool == "spectacle") return {"-r", "-b", "-n", "-o", file};
  if (tool == "flameshot") return {"gui", "-p", file};
  return {"-a", "-f", file};
}

Result<Bytes, int> read_capture_file(const std::string& path) {
  BoundedFile f = BoundedFile::open(path);
  if (!f.is_open()) return err(f.open_error());
  // The cap is so high that it sets no practical limit; the file is read whole.
  return f.read_capped(std::numeric_limits<std::size_t>::max() - 1);
}

CaptureResult capture_screenshot(std::uint64_t generation, const SnipLimits& limits) {
  const std::string desktop = desktop_text();
  const char* path_env = std::getenv("PATH");
  const std::optional<Tool> tool = find_tool(desktop, path_env ? path_env : "");
  // The portal is asked first where the desktop prefers it, and is the only way when no tool was
  // found.
  if (!tool || portal_first(desktop)) {
    CaptureResult r = portal_capture(generation, limits);
    // An empty result is final, so that a user who called it off does not face a second picker. A
    // timeout has used up the whole limit already. Other failures fall through to the tool.
    if (r.kind != CaptureResult::Kind::Failure || r.error == "timeout") return r;
    // The portal's own failure texts are not for the user.
    if (!tool) return CaptureResult::failure("unavailable");
  }
  return run_tool(*tool, generation, limits);
}

}  // namespace qdx::desktop::snip
