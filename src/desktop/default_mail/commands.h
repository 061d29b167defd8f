// The default-mail-program and desktop-information commands.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::desktop::default_mail {

std::span<const CommandRow> command_rows();

}  // namespace qdx::desktop::default_mail
