// Command rows of the screenshot capture.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::snip {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::snip
