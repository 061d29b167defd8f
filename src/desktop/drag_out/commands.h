// Drag-out and clipboard copy of attachments: drag_stage, drag_start and
// copy_attachment_file.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "commands/dispatch.h"

namespace qdx::desktop::drag_out {

std::span<const CommandRow> command_rows();

// The desktop calls behind the commands, made on the GUI thread; tests put
// stand-ins here before the first call.
struct DesktopCalls {
  std::function<bool(const std::string& uri)> offer_clipboard_file;
  std::function<void(shell::Window&, std::vector<std::string>, const Bytes&, shell::DragDone)> start_file_drag;
};
DesktopCalls& desktop_calls();

}  // namespace qdx::desktop::drag_out
