#include "mail/mime/body_parts.h"

#include "base/ascii.h"
#include "mail/mime/parameters.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::mail::mime {

using imap::BodyStructure;

std::string child_part_number(std::string_view parent, std::size_t index) {
  std::string n = std::to_string(index + 1);
  if (parent.empty()) return n;
  std::string out(parent);
  out += '.';
  out += n;
  return out;
}

std::string content_type_text(const BodyStructure& node) {
  std::string out = to_ascii_lower(node.type);
  out += '/';
  out += to_ascii_lower(node.subtype);
  return out;
}

std::optional<std::string> part_file_name(const BodyStructure& node) {
  std::optional<std::string> name;
  if (node.disposition) name = decode_parameter_value(node.disposition->params, "filename");
  if (!name) name = decode_parameter_value(node.params, "name");
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<TextPartRef> find_text_part(const BodyStructure& node, std::string_view part_number, bool root,
                                          std::optional<TextPartRef>& html_slot) {
  if (node.disposition && iequals_ascii(node.disposition->type, "attachment")) return std::nullopt;
  if (node.kind == BodyStructure::Kind::Multipart) {
    // The first plain part is the answer; the children after it are still
    // visited so that the slot holds the first HTML part of the message
    // whatever the order of the alternatives.
    std::optional<TextPartRef> found;
    for (std::size_t i = 0; i < node.parts.size(); ++i) {
      auto ref = find_text_part(node.parts[i], child_part_number(part_number, i), false, html_slot);
      if (!found) found = std::move(ref);
    }
    return found;
  }
  std::string type = content_type_text(node);
  bool html = type == "text/html";
  if (!html && type != "text/plain") return std::nullopt;
  if (!root && part_file_name(node)) return std::nullopt;
  TextPartRef ref{std::string(part_number), transfer_encoding_name(node.encoding),
                  decode_parameter_value(node.params, "charset").value_or("utf-8"), html};
  if (!html) return ref;
  if (!html_slot) html_slot = std::move(ref);
  return std::nullopt;
}

}  // namespace qdx::mail::mime
