// The GTK window behind a shell window, for the shell's own modules
// (dialogs parented on the calling window). GTK code only.
#pragma once

#include <gtk/gtk.h>

#include "shell/api.h"

namespace qdx::shell {

// Null when the window is gone or is not one of this shell's.
GtkWindow* gtk_window_of(const Window* w);

}  // namespace qdx::shell
