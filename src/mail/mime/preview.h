// The one-line preview under a subject in the message list, made from the
// first octets of the message's text part (still transfer-encoded, usually
// cut in the middle): running text without markup, quotes, signature or
// line breaks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mail/mime/body_parts.h"

namespace qdx::mail::mime {

inline constexpr std::size_t kPreviewMaxChars = 200;

// At most 200 characters, words joined by single blanks, no white space
// at either end; may be empty. Never fails.
std::string preview_text(std::string_view octets, const TextPartRef& part);

// Markup replaced by a blank: every tag up to its ">", and whole "style",
// "script" and "head" elements up to their closing tag. Tags are not
// parsed: a ">" in an attribute ends the tag, a "<" without ">" ends the
// text.
std::string html_to_text(std::string_view html);

// Numeric references and the names of decode_html_entity (retried in
// ASCII lower case) replaced by their character, in one pass: "&lt;b&gt;"
// gives "<b>". Anything else stays as written.
std::string decode_entities(std::string_view text);

}  // namespace qdx::mail::mime
