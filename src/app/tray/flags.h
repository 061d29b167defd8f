// The process-wide flags of background mode. Single bytes without a lock:
// no ordering between them is relied on.
#pragma once

#include <atomic>

namespace qdx::app::tray {

// Closing "main" hides it in the tray (when a tray host shows the icon).
inline std::atomic<bool> close_to_tray{true};
// The tray icon was built at start; never cleared.
inline std::atomic<bool> tray_ready{false};
// "main" really closes: separate windows destroyed with it keep their
// entries in the open-window list.
inline std::atomic<bool> main_closing{false};

}  // namespace qdx::app::tray
