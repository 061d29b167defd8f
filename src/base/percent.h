// Percent-decoding of URI parts as the desktop hands them over.
#pragma once

#include <string>
#include <string_view>

namespace qdx {

// Each "%" with two hexadecimal digits (either case) becomes the byte they
// give; every other byte stays, a "%" without two digits after it too. The
// bytes are then read as UTF-8, invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view s);

}  // namespace qdx
