// The program's one command table, made from every feature's rows, and the
// invoke handler the shell calls.
#pragma once

#include "commands/dispatch.h"
#include "shell/api/answer.h"

namespace qdx {

const CommandTable& command_table();

// The shell's invoke handler: false for names the table does not know.
bool dispatch_command(shell::Invocation& inv);

}  // namespace qdx
