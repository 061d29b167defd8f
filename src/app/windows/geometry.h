// Recording separate windows' geometry, restoring the windows of the last
// run and switching the remembering of open windows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/windows/mail_window.h"

namespace qdx::app::windows {

inline constexpr std::size_t kMaxRestore = 12;

// The stored form of the window's geometry now; previous serves while the
// window is maximized.
std::optional<Geometry> to_logical_geometry(shell::Window& w, const Geometry& previous);
// Width and height replaced by the kind's default when out of bounds, x and
// y dropped when not finite or too far out.
Geometry bounded_geometry(Geometry g, std::string_view kind);

// Attaches the recorder to a separate window.
void attach_geometry_recorder(const std::shared_ptr<shell::Window>& w, std::shared_ptr<GeometryCache> cache,
                              std::shared_ptr<WindowStateStore> store);

bool usable_host(std::string_view host);
std::string rewrite_host(std::string_view query, std::string_view host);

// GUI thread; the number of windows opened. saved gets it too, once the
// list it leaves is written (on the writer thread), or at once when
// nothing is saved.
std::size_t mail_window_restore(shell::App& app, const std::shared_ptr<WindowStateStore>& store,
                                const std::string& host, std::function<void(std::size_t)> saved = nullptr);
void mail_window_remember(WindowStateStore& store, bool on, std::function<void()> saved = nullptr);

}  // namespace qdx::app::windows
