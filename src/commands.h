// The program's command table and the invoke handler the shell calls.
#pragma once

#include <string>
#include <vector>

#include "dispatch.h"
#include "shell/api.h"

namespace qdx {

const CommandTable& command_table();

// The shell's invoke handler: false for names the table does not know.
bool dispatch_command(shell::Invocation& inv);

// Normalises the tags once more and hands them to the window's web view;
// an empty list keeps the web view's languages. Never fails.
void apply_spellcheck(shell::Window& window, bool enabled, std::vector<std::string> languages);

}  // namespace qdx
