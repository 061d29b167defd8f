// The import commands: Thunderbird and Betterbird profiles, eM Client
// exports, Evolution signatures.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::import {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::import
