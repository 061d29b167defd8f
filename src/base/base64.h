// Standard base64 (RFC 4648 alphabet with "+" and "/").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qdx {

enum class Base64Padding { Required, Optional };

std::string base64_encode(std::string_view bytes);
// Nothing for text that no encoder makes: characters outside the alphabet
// (white space included), a wrong length, or stray bits in the last group.
// With Optional, the "=" padding may be left out (some IMAP servers do),
// but where it is there it must be complete.
std::optional<std::string> base64_decode(std::string_view text, Base64Padding padding = Base64Padding::Required);

}  // namespace qdx
