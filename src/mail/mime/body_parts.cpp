/*
 * Answers questions about a message from its IMAP body structure alone: how a part is numbered,
 * typed and named, and which part supplies the text to show. A depth-first search skips
 * attachments, returns the first plain part that qualifies and leaves the first HTML part in a
 * slot the caller owns. Only when both come back empty does a second walk gather the named text
 * parts. Part numbers are built on the way down from the number given for the root.
 */
#include "mail/mime/body_parts.h"

#include <algorithm>

#include "base/ascii.h"
#include "mail/mime/parameters.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::mail::mime {

using imap::BodyStructure;

namespace {

// A part without a disposition is not an attachment here; a file name alone is weighed in
// find_text_part.
bool is_attachment(const BodyStructure& node) {
  return node.disposition && iequals_ascii(node.disposition->type, "attachment");
}

TextPartRef text_part_ref(const BodyStructure& node, std::string_view part_number, bool html) {
  return TextPartRef{std::string(part_number), transfer_encoding_name(node.encoding),
                     decode_parameter_value(node.params, "charset").value_or("utf-8"), html};
}

void collect_text_parts(const BodyStructure& node, std::string_view part_number, std::vector<TextPartRef>& out) {
  // Tested before the children are looked at, so a multipart marked as an attachment hides
  // everything below it.
  if (is_attachment(node)) return;
  if (node.kind == BodyStructure::Kind::Multipart) {
    for (std::size_t i = 0; i < node.parts.size(); ++i)
      collect_text_parts(node.parts[i], child_part_number(part_number, i), out);
    return;
  }
  std::string type = content_type_text(node);
  if (type == "text/plain" || type == "text/html") out.push_back(text_part_ref(node, part_number, type == "text/html"));
}

}  // namespace

std::string child_part_number(std::string_view parent, std::size_t index) {
  std::string n = std::to_string(index + 1);
  if (parent.empty()) return n;
  std::string out(parent);
  out += '.';
  out += n;
  return out;
}

std::string content_type_text(const BodyStructure& node) {
  // RFC 2045 (5.2) reads an invalid Content-Type as text/plain; servers
  // hand one over as empty type and subtype, or a type alone.
  if (node.kind != BodyStructure::Kind::Multipart && (node.type.empty() || node.subtype.empty()))
    return "text/plain";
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
  if (is_attachment(node)) return std::nullopt;
  if (node.kind == BodyStructure::Kind::Multipart) {
    // The first plain part is the answer; the children after it are still
    // visited so that the slot holds the first HTML part of the message
    // whatever the order of the alternatives.
    std::optional<TextPartRef> found;
    for (std::size_t i = 0; i < node.parts.size(); ++i) {
      // The same slot goes down to every child, so HTML found deep in one branch keeps a later
      // HTML part from replacing it.
      auto ref = find_text_part(node.parts[i], child_part_number(part_number, i), false, html_slot);
      if (!found) found = std::move(ref);
    }
    return found;
  }
  std::string type = content_type_text(node);
  bool html = type == "text/html";
  if (!html && type != "text/plain") return std::nullopt;
  // The root is exempt: a message that consists of one named text part still shows that text.
  if (!root && part_file_name(node)) return std::nullopt;
  TextPartRef ref = text_part_ref(node, part_number, html);
  if (!html) return ref;
  if (!html_slot) html_slot = std::move(ref);
  return std::nullopt;
}

std::vector<TextPartRef> named_text_parts(const BodyStructure& root) {
  std::string_view number = root.kind == BodyStructure::Kind::Multipart ? "" : "1";
  std::optional<TextPartRef> html;
  // The call on the left fills the slot, so `html` has to be tested after it; "||" guarantees that
  // order.
  if (find_text_part(root, number, true, html) || html) return {};
  // Every text part left is named: find_text_part takes the others.
  std::vector<TextPartRef> out;
  collect_text_parts(root, number, out);
  return out;
}

std::optional<TextPartRef> preview_part(const BodyStructure& root) {
  std::string_view number = root.kind == BodyStructure::Kind::Multipart ? "" : "1";
  std::optional<TextPartRef> html;
  if (auto plain = find_text_part(root, number, true, html)) return plain;
  // Reached only after the whole tree was searched, so HTML wins only when no plain part
  // qualifies.
  if (html) return html;
  std::vector<TextPartRef> named = named_text_parts(root);
  auto plain = std::find_if(named.begin(), named.end(), [](const TextPartRef& r) { return !r.is_html; });
  if (plain != named.end()) return std::move(*plain);
  // No plain part is among them, so the first entry is the first HTML part in depth-first order.
  if (!named.empty()) return std::move(named.front());
  return std::nullopt;
}

}  // namespace qdx::mail::mime
