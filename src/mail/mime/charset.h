// Bytes in a named charset to UTF-8, as the WHATWG Encoding Standard
// decodes them: its label table and decoders, so mail reads the way a
// browser would show it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qdx::mail::mime {

// The standard's name of the encoding a label stands for ("latin1" gives
// "windows-1252"), or nothing for an unknown label. ASCII case does not
// matter; ASCII white space around the label is ignored.
std::optional<std::string_view> charset_encoding_name(std::string_view label);

// Always valid UTF-8. A byte-order mark (UTF-8, UTF-16BE, UTF-16LE) wins
// over the label and is removed; malformed sequences become U+FFFD; an
// unknown or empty label decodes as UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view label);

}  // namespace qdx::mail::mime
