// The mail engine's commands: mail_call, mail_diagnose, mail_forget,
// mail_watch. They use the mail::Engine of the managed state.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::mail {

std::span<const CommandRow> command_rows();

}  // namespace qdx::mail
