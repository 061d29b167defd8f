// Reading the IMAP body structure of a message: part numbers, content
// types, file names, and which part holds the text shown as its preview.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/response.h"

namespace qdx::mail::mime {

// A text part that a preview can be read from.
struct TextPartRef {
  std::string part_number;  // IMAP section, "1" or "2.1"
  std::string encoding;     // transfer_encoding_name of the part
  std::string charset;      // "utf-8" when the part names none
  bool is_html = false;
  friend bool operator==(const TextPartRef&, const TextPartRef&) = default;
};

// The number of child `index` (from 0) below `parent`: "2" under the root
// of a multipart message (whose number is empty), "1.2" under "1".
std::string child_part_number(std::string_view parent, std::size_t index);

// "text/html", "multipart/mixed": type and subtype, ASCII lower case. A
// single part without both (no valid Content-Type) is "text/plain".
std::string content_type_text(const imap::BodyStructure& node);

// The disposition's "filename" when the part has a disposition, else (or
// when it has none) the Content-Type's "name". The first one present
// decides; empty counts as no name.
std::optional<std::string> part_file_name(const imap::BodyStructure& node);

// Depth-first search for the first text/plain part that is not an
// attachment; the first text/html part met on the way goes into
// `html_slot` when that is still empty. A named text part below the root
// counts as an attachment; embedded messages are not entered. Call it on
// the root with number "1" for a single part, "" for a multipart, and
// root true; with no plain part, the slot holds the answer.
std::optional<TextPartRef> find_text_part(const imap::BodyStructure& node, std::string_view part_number, bool root,
                                          std::optional<TextPartRef>& html_slot);

// A message whose every text part has a file name (a mailer's inline
// "msg.txt") still has a text: when find_text_part finds nothing from the
// root, its named text parts outside attachments stand in, depth first,
// as the reading view shows them. Empty otherwise.
std::vector<TextPartRef> named_text_parts(const imap::BodyStructure& root);

// The part the message list previews: find_text_part's plain part, else
// its HTML part, else the first plain, then HTML, of named_text_parts.
std::optional<TextPartRef> preview_part(const imap::BodyStructure& root);

}  // namespace qdx::mail::mime
