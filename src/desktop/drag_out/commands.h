// Drag-out and clipboard copy of attachments: drag_stage, drag_start and
// copy_attachment_file.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "commands/dispatch.h"

namespace qdx::desktop::drag_out {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::drag_out
