// Separate mail windows: opening with checks, building and placing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/windows/window_state.h"
#include "shell/api/app.h"

namespace qdx::app::windows {

// The geometry a window had and the kind it shows; followed by the
// recorder, read at its close.
struct GeometryCache {
  std::string kind;
  std::string label;
  std::mutex mu;
  Geometry geometry;
};

bool mail_window_navigation_filter(const std::string& url);

// The point where a window of that size goes: the cascaded saved position,
// else the saved one, else none (centre it). Rounded and clamped.
std::optional<std::pair<std::int32_t, std::int32_t>> place_window(double x, double y, double width,
                                                                   std::size_t open_separate,
                                                                   const std::vector<shell::Monitor>& monitors);

// GUI thread. Builds, places and shows the window and attaches the
// geometry recorder; the error text ("Fenster: ...") on failure.
std::optional<std::string> create_mail_window(shell::App& app, const std::shared_ptr<WindowStateStore>& store,
                                              const std::string& label, const std::string& kind,
                                              const std::string& query, const std::string& title, bool focus);

// GUI thread. Looks up or creates the window in one step, so two opens of
// one key cannot build two windows; lists a new one in the store (not
// saved). Null on success, else the error text; *created tells whether a
// window was built.
std::optional<std::string> open_or_focus(shell::App& app, const std::shared_ptr<WindowStateStore>& store,
                                         const std::string& key, const std::string& query,
                                         const std::string& title, const std::string& kind, bool* created);

// The checks of mail_window_open in their order; the error text or none.
std::optional<std::string> check_open_request(const std::string& key, const std::string& query,
                                              const std::string& kind);

}  // namespace qdx::app::windows
