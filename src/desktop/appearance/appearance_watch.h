// Follows the desktop's colour-scheme changes for the main window.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qdx::shell {
class Window;
}

namespace qdx::desktop::appearance {

// Blocks until the own session-bus connection ends; sets `main`'s theme on
// every colour-scheme change. Any failure to subscribe ends it silently.
void watch_appearance_settings(std::shared_ptr<shell::Window> main);

// The same on the bus at `address`; `subscribed` runs once signals can
// arrive (tests).
void watch_appearance_settings_at(const std::string& address, std::shared_ptr<shell::Window> main,
                                  const std::function<void()>& subscribed);

}  // namespace qdx::desktop::appearance
