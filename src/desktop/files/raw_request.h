// The commands that take a file as the raw request body: reading the body
// and the file's name from the call.
#pragma once

#include <string>

#include "base/result.h"
#include "commands/dispatch.h"

namespace qdx::desktop::files {

// The call's body: the raw body moved out of the call, or the bytes a JSON
// payload carries.
Result<Bytes, std::string> take_body(Call& c);
// The sanitized name of the "x-file-name" header.
std::string file_name_of(Call& c);

}  // namespace qdx::desktop::files
