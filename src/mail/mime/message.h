// A whole received message turned into what the reading view shows: the
// HTML (or the plain text, format=flowed paragraphs joined), a few raw
// header values and the Bcc addresses. GMime finds the parts and their
// headers; the bytes of each part go through our own decoders, so the text
// reads the same as the message list's preview. GMime stays in the .cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/model/wire_address.h"

namespace qdx::mail::mime {

inline constexpr std::size_t kMaxBccAddresses = 500;
inline constexpr std::size_t kMaxReferencesChars = 4000;

struct MessageBody {
  bool is_html = false;
  std::string content;
  // Raw header text (unfolded, trimmed, encoded words left as they are);
  // absent when the header is missing or empty.
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
  std::optional<std::string> auth_results;
  std::optional<std::string> reply_to;
  std::optional<std::string> references;  // at most kMaxReferencesChars characters
  std::vector<WireAddress> bcc;           // at most kMaxBccAddresses
};

// Never fails: bytes that are no message give their own text (ill-formed
// UTF-8 replaced), missing headers leave their fields empty. Every text is
// valid UTF-8.
MessageBody parse_message(std::string_view raw);

// The record as the route answers it: "contentType" ("html" or "text"),
// "content", and the optional keys only when they have a value. Takes the
// record so that a big content moves into the answer instead of a copy.
nlohmann::json message_body_to_json(MessageBody body);

// The text of one text part, unwrapped when `content_type` (the raw value
// of the part's last Content-Type header, if any) says format=flowed.
std::string next_text_body(std::string_view text, std::optional<std::string_view> content_type);

// RFC 3676 unwrapping of text already known to be format=flowed; with
// `delsp` the blank that marks a flowed line is not part of the text.
std::string unwrap_flowed(std::string_view text, bool delsp);

// ">" repeated `depth` times and one blank; empty for depth 0.
std::string quote_prefix(std::size_t depth);

}  // namespace qdx::mail::mime
