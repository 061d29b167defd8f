// The dictation commands.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::dictation {

// dictation_local_transcribe.
std::span<const CommandRow> transcribe_command_rows();

}  // namespace qdx::desktop::dictation
