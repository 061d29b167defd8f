// Header blocks of received mail as raw text: where the block ends, how
// folded lines are joined, and looking a field up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qdx::mail {

// The bytes before the first CR LF CR LF; without one, before the first
// LF LF; without either, the whole message. Read as UTF-8 with each
// ill-formed sequence replaced by U+FFFD.
std::string header_block(std::string_view message);

// Splits at LF, drops every trailing CR of each piece; a piece that begins
// with a blank or a tab continues the previous line (joined with one blank,
// its own leading white space kept), any other piece starts a new line.
std::string unfold_headers(std::string_view text);

// The value of the first line whose name (before its first ":", trimmed)
// equals `name` ignoring ASCII case, trimmed (possibly empty); nothing when
// no line matches. Expects unfolded text.
std::optional<std::string> header_value(std::string_view unfolded, std::string_view name);

}  // namespace qdx::mail
