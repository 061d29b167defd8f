// Texts shown for failures.
#pragma once

#include <string>

namespace qdx {

// An operating-system error: the system's message for the error number
// followed by " (os error N)".
std::string system_error_text(int err);

// A failure that brings no text of its own.
inline constexpr const char* kUnknownErrorText = "unbekannter Fehler";

}  // namespace qdx
