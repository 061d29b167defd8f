// Command rows of the screenshot capture.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::snip {

std::span<const CommandRow> command_rows();

}  // namespace qdx::snip
