// The commands that take a file as the raw request body: reading the body
// and the file's name from the call.
#pragma once

#include <string>

#include "base/result.h"
#include "commands/dispatch.h"

namespace qdx::desktop::files {

// The call's body without a copy: the task owns the invocation, and a
// 50 MiB attachment should not be held twice.
Result<Bytes, std::string> take_body(Call& c);
// The sanitized name of the "x-file-name" header.
std::string file_name_of(Call& c);

}  // namespace qdx::desktop::files
