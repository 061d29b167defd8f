// Percent-decoding of URI parts.
#pragma once

#include <string>
#include <string_view>

namespace qdx {

// Each "%" with two hexadecimal digits (either case) becomes the byte they
// give; every other byte stays, a "%" without two digits after it too.
std::string percent_decode_bytes(std::string_view s);

// The same, the bytes then read as UTF-8, invalid sequences replaced by
// U+FFFD: for URIs as the desktop hands them over.
std::string percent_decode(std::string_view s);

}  // namespace qdx
