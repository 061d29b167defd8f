// The JSON text of a command answer, as the web view receives it.
#pragma once

#include <string>

#include "base/json.h"

namespace qdx {

// Consumes `value`. An object of one member whose string needs no escaping
// (the base64 content of a message or attachment, tens of megabytes) is
// written around that string's own buffer, so the answer is never held
// twice; anything else as dump() writes it, ill-formed UTF-8 replaced.
std::string write_json_text(Json&& value);

}  // namespace qdx
