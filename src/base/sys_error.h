// The text shown for an operating-system error: the system's message for
// the error number followed by " (os error N)".
#pragma once

#include <string>

namespace qdx {

std::string system_error_text(int err);

}  // namespace qdx
