/*
 * Opens separate windows and decides where they stand. open_or_focus checks the request, then
 * focuses the window that has the label or lets create_mail_window build one and records it; a
 * restore calls create_mail_window directly. A new window takes size and position from the
 * geometry saved for its kind, is placed and shown, and gets its recorder last. Where a function
 * here returns an optional text, a set one is an error and an empty one means success.
 */
#include "app/windows/mail_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/tray/flags.h"
#include "app/windows/geometry.h"
#include "app/windows/labels.h"
#include "platform/url.h"

namespace qdx::app::windows {

namespace {

bool fits(double px, double py, double width, const std::vector<shell::Monitor>& monitors) {
  for (const auto& m : monitors) {
    // Only a strip at the top counts, not the height. On a 1920 x 1080 monitor at 0, 0 a window
    // 900 wide passes up to x 1800 (overlap 120) and for y from -8 to 1040.
    const double overlap = std::min(px + width, double(m.x) + m.width) - std::max(px, double(m.x));
    if (overlap >= std::min(width, 120.0) && double(m.y) - 8 <= py && py + 40 <= double(m.y) + m.height)
      return true;
  }
  return false;
}

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);  // halves away from zero
  // Clamped before the cast, as converting a double outside the target range is undefined.
  if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

bool usable_position(const std::optional<double>& v) { return v && std::isfinite(*v) && std::fabs(*v) <= kMaxPosition; }

double bounded(double v, double lo, double fallback) {
  return std::isfinite(v) && v >= lo && v <= kMaxExtent ? v : fallback;
}

}  // namespace

// Lets a separate window navigate to blob and about pages and to the app's own host. The whole
// host is compared, so app.localhost.example is refused, as is a URL that does not parse.
bool mail_window_navigation_filter(const std::string& url) {
  auto u = platform::parse_url(url);
  if (!u) return false;
  if (u->scheme == "blob" || u->scheme == "about") return true;
  if (u->scheme == "app") return u->host && *u->host == "localhost";
  if (u->scheme == "http" || u->scheme == "https") return u->host && *u->host == "app.localhost";
  return false;
}

std::optional<std::pair<std::int32_t, std::int32_t>> place_window(double x, double y, double width,
                                                                   std::size_t open_separate,
                                                                   const std::vector<shell::Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  // Each open separate window shifts the new one by 28: with two open, 100, 100 becomes 156, 156.
  // If that does not fit, the unshifted place is tried; failing both, the caller centres the
  // window.
  const double c = 28.0 * static_cast<double>(open_separate);
  for (auto [px, py] : {std::pair{x + c, y + c}, std::pair{x, y}})
    if (fits(px, py, width, monitors)) return std::pair{to_i32(px), to_i32(py)};
  return std::nullopt;
}

std::optional<std::string> create_mail_window(shell::App& app, const std::shared_ptr<WindowStateStore>& store,
                                              const std::string& label, const std::string& kind,
                                              const std::string& query, const std::string& title, bool focus) {
  std::optional<Geometry> saved = store ? store->saved_geometry(kind) : std::nullopt;
  auto [dw, dh] = default_window_size(kind);
  double width = saved ? bounded(saved->width, kMinWidth, dw) : dw;
  double height = saved ? bounded(saved->height, kMinHeight, dh) : dh;
  std::optional<std::pair<double, double>> candidate;
  // A position counts only as a pair: with x or y missing the window is centred.
  if (saved && usable_position(saved->x) && usable_position(saved->y)) candidate.emplace(*saved->x, *saved->y);

  std::size_t n = 0;
  // Counted before the build, so the new window does not shift itself.
  for (const auto& w : app.windows())
    if (w && is_separate_label(w->label())) ++n;

  shell::WindowSpec spec;
  spec.label = label;
  // The query goes in unescaped; both callers have run check_window_query on it.
  spec.url = "/?" + query;
  spec.title = clean_window_title(title);
  spec.width = width;
  spec.height = height;
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  // Hidden until it is placed and, if need be, maximized, so it is not seen jumping.
  spec.visible = false;
  spec.focus = focus;
  spec.navigation = mail_window_navigation_filter;
  auto built = app.build_window(spec);
  if (auto* e = std::get_if<std::string>(&built)) return fmt::format("Fenster: {}", *e);
  auto win = std::get<std::shared_ptr<shell::Window>>(std::move(built));
  win->allow_audio_capture();

  Geometry created{width, height, std::nullopt, std::nullopt, saved && saved->maximized};
  std::optional<std::pair<std::int32_t, std::int32_t>> pos;
  if (candidate) pos = place_window(candidate->first, candidate->second, width, n, app.monitors());
  if (pos) {
    win->set_position(pos->first, pos->second);
    created.x = pos->first;
    created.y = pos->second;
  } else {
    win->center();
  }
  if (created.maximized) win->maximize();
  win->show();
  if (focus) win->set_focus();

  // The cache starts with created, so a window maximized from the start still has a normal size to
  // store.
  auto cache = std::make_shared<GeometryCache>();
  cache->kind = kind;
  cache->label = label;
  cache->geometry = created;
  attach_geometry_recorder(win, std::move(cache), store);
  return std::nullopt;
}

std::optional<std::string> check_open_request(const std::string& key, const std::string& query,
                                              const std::string& kind) {
  if (!check_window_kind(kind)) return std::string("Unbekannte Fensterart");
  if (!check_window_key(key)) return std::string("Ungültiger Fensterschlüssel");
  if (!check_window_query(query, kind)) return std::string("Ungültige Fensteradresse");
  return std::nullopt;
}

std::optional<std::string> open_or_focus(shell::App& app, const std::shared_ptr<WindowStateStore>& store,
                                         const std::string& key, const std::string& query,
                                         const std::string& title, const std::string& kind, bool* created) {
  if (created) *created = false;
  if (auto e = check_open_request(key, query, kind)) return e;
  const std::string label = window_label(kind, key);
  // A window already open keeps its page and title; the query and title of this request are not
  // applied.
  if (auto w = app.window(label)) {
    w->unminimize();
    w->show();
    w->set_focus();
    return std::nullopt;
  }
  // Ends the state of a closing main, so that this window leaves the open list when it is closed
  // alone.
  tray::main_closing = false;
  if (auto e = create_mail_window(app, store, label, kind, query, title, true)) return e;
  // Recorded only after a successful build, so a failed one leaves no entry to restore.
  if (store) store->record_open_window(label, kind, query, title);
  if (created) *created = true;
  return std::nullopt;
}

}  // namespace qdx::app::windows
