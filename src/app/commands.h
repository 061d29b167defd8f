// The commands of the application itself: spell checking.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "shell/api/app.h"

namespace qdx::app {

std::span<const CommandRow> command_rows();

// Normalises the tags once more and hands them to the window's web view;
// an empty list keeps the web view's languages. Never fails.
void apply_spellcheck(shell::Window& window, bool enabled, std::vector<std::string> languages);

}  // namespace qdx::app
