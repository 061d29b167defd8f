// What the shell's own modules and the shell share: the GTK window behind a
// shell window (dialogs parented on the calling window), the clipboard's end.
// GTK code only.
#pragma once

#include <gtk/gtk.h>

#include "shell/api/app.h"
#include "shell/limits.h"

namespace qdx::shell {

// Null when the window is gone or is not one of this shell's.
GtkWindow* gtk_window_of(const Window* w);

// When the program is about to end, before gtk_main ends: GTK then stores
// every clipboard whose owner allowed it (the web view's text copies), each
// waiting up to 10 s for the manager's answer, which some managers never
// send. Each of those waits ends after the limit.
void limit_toolkit_clipboard_store(const Limits& limits);

// At the program's end, after gtk_main: gives the clipboard manager a short
// time to take a copy it was asked to keep and has not taken yet.
void finish_clipboard_store(const Limits& limits);

}  // namespace qdx::shell
