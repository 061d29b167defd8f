#pragma once

namespace qdx {

// Whether a StatusNotifier host is registered on the session bus; false
// when the bus, the watcher or the property cannot be reached. Blocking.
bool tray_host_registered();

}  // namespace qdx
