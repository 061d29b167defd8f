// The attachments of a message read from its IMAP body structure, without
// downloading any content; where a part number leads in that structure;
// and the content of one part turned into the base64 the reading view
// saves or opens.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/imap/response.h"
#include "mail/mime/body_parts.h"

namespace qdx::mail::mime {

struct AttachmentInfo {
  std::string id;            // IMAP part number, "1" for a single-part root
  std::string name;          // file name, else Content-ID before "@", else "Anhang"
  std::string content_type;  // "image/png", ASCII lower case
  std::uint64_t size = 0;    // octets; decoded size for base64 parts
  bool is_inline = false;
  std::optional<std::string> content_id;  // without "<", ">" and white space
  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

// Depth first, children in order; embedded messages count as one part and
// are not entered. No structure: no attachments. Named text parts that
// stand in as the message's text (named_text_parts) are listed as inline.
std::vector<AttachmentInfo> collect_attachments(const imap::BodyStructure* root);

// The walk below one node with its part number ("" for a multipart root),
// appending to `out`; the parts of `shown` are inline whatever their
// disposition.
void collect_attachment_parts(const imap::BodyStructure& node, std::string_view part_number,
                              std::vector<AttachmentInfo>& out, std::span<const TextPartRef> shown = {});

// A JSON array of {"contentId"?, "contentType", "id", "isInline", "name", "size"}.
nlohmann::json attachments_to_json(std::span<const AttachmentInfo> list);

// A Content-ID with every "<", ">" and Unicode white space removed (ill-formed
// UTF-8 replaced first).
std::string clean_content_id(std::string_view id);

// The node that a part number ("2", "1.2"; positive numbers joined by ".")
// names, following embedded messages into their structure; nothing when
// the number is malformed or does not fit.
const imap::BodyStructure* find_part(const imap::BodyStructure& root, std::string_view part_number);

// The transfer encoding name of that part; nothing when there is no such
// part or it is a multipart.
std::optional<std::string> part_transfer_encoding(const imap::BodyStructure& root, std::string_view part_number);

// The part's content after undoing its transfer encoding, as standard
// base64 with padding. Consumes `bytes`: for well-formed base64 the answer
// is the encoded text itself without its line breaks, made in place, so a
// big attachment is not held three times. `undecodable` is set when a
// base64 part holds text of which nothing decodes.
std::string part_content_base64(std::string bytes, std::string_view encoding_name, bool& undecodable);

// Standard base64 with padding, for message content: several times faster
// than base64_encode, whose constant-time coding is meant for secrets.
std::string encode_base64_content(std::string_view bytes);
// The same appended to `out`; pieces of a multiple of 3 bytes give the
// text of the whole.
void append_base64_content(std::string& out, std::string_view bytes);

}  // namespace qdx::mail::mime
