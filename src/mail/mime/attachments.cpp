/*
 * Lists the attachments of a body structure tree, looks up a node by its dotted part number and
 * turns the transfer-encoded bytes of a part into base64 text. The listing walks multiparts depth
 * first and gives each entry its part number as id, the form the lookup takes apart again group by
 * group. The encoding name read from the node found there tells the content conversion how to
 * treat the bytes. Bytes that are not already usable base64 are decoded if needed and pass through
 * the one encoder at the end.
 */
#include "mail/mime/attachments.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "mail/mime/body_parts.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::mail::mime {
namespace {

using imap::BodyStructure;

constexpr std::string_view kDefaultName = "Anhang";

// One group of a part number: a positive decimal number. Values past
// 32 bits are as good as "no such child".
std::optional<std::uint64_t> part_group(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once n is past 32 bits it stops growing, so a long number cannot overflow and wrap round to
    // a valid child; the remaining digits are still checked.
    if (n <= 0xFFFFFFFFu) n = n * 10 + std::uint64_t(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

// n counts from 1 and must not be 0, which part_group has already refused; otherwise n - 1 would
// wrap.
const BodyStructure* child(const BodyStructure& multipart, std::uint64_t n) {
  if (n > multipart.parts.size()) return nullptr;
  return &multipart.parts[n - 1];
}

}  // namespace

// Drops angle brackets and Unicode spaces anywhere in the id, not just at its ends: "<a b@c>"
// becomes "ab@c".
std::string clean_content_id(std::string_view id) {
  std::string text = utf8_lossy(id);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = decode_utf8_lossy(text, i);
    if (c == '<' || c == '>' || is_unicode_space(c)) continue;
    out.append(text, start, i - start);
  }
  return out;
}

// Only multiparts are descended into. An embedded message is judged as a single part, so the
// attachments inside it get no entries of their own.
void collect_attachment_parts(const BodyStructure& node, std::string_view part_number,
                              std::vector<AttachmentInfo>& out, std::span<const TextPartRef> shown) {
  if (node.kind == BodyStructure::Kind::Multipart) {
    for (std::size_t i = 0; i < node.parts.size(); ++i)
      collect_attachment_parts(node.parts[i], child_part_number(part_number, i), out, shown);
    return;
  }
  std::optional<std::string> file_name = part_file_name(node);
  std::string content_id = node.id ? clean_content_id(*node.id) : std::string();
  std::string type = utf8_lossy(content_type_text(node));
  std::optional<std::string> disposition;
  if (node.disposition) disposition = to_ascii_lower(node.disposition->type);
  // A file name is enough even when the disposition says "inline". Without a name, the part needs
  // the disposition "attachment" or must be an image with a Content-ID.
  bool attachment = file_name || disposition == "attachment" ||
                    (!content_id.empty() && type.starts_with("image/"));
  if (!attachment) return;

  AttachmentInfo info;
  info.id = part_number.empty() ? "1" : std::string(part_number);
  if (file_name) {
    info.name = std::move(*file_name);
  } else if (!content_id.empty()) {
    // "logo@host" gives "logo"; without an "@", find returns npos and the whole id is taken.
    info.name = content_id.substr(0, content_id.find('@'));
  }
  // A Content-ID that starts with "@" leaves nothing to save a file under.
  if (info.name.empty()) info.name = kDefaultName;
  info.content_type = std::move(type);
  info.size = node.size;
  // Four base64 characters carry three bytes. The result is an estimate, since line ends and
  // padding count too: a line of 76 characters plus CRLF gives 78 * 3 / 4 = 58, though it holds 57
  // bytes.
  if (transfer_encoding_name(node.encoding) == "base64") info.size = info.size * 3 / 4;
  bool is_shown = std::any_of(shown.begin(), shown.end(),
                              [&](const TextPartRef& r) { return r.part_number == part_number; });
  // Without any disposition, a Content-ID counts as a sign of inline use; a part in the shown list
  // is inline even if its disposition says "attachment".
  info.is_inline = disposition == "inline" || (!node.disposition && !content_id.empty()) || is_shown;
  if (!content_id.empty()) info.content_id = std::move(content_id);
  out.push_back(std::move(info));
}

std::vector<AttachmentInfo> collect_attachments(const BodyStructure* root) {
  std::vector<AttachmentInfo> out;
  if (!root) return out;
  // A multipart root has no number of its own, so its children start the numbering, while a single
  // part is "1". The temporary list behind the span lives until this call returns, long enough for
  // the whole recursion.
  collect_attachment_parts(*root, root->kind == BodyStructure::Kind::Multipart ? "" : "1", out,
                           named_text_parts(*root));
  return out;
}

nlohmann::json attachments_to_json(std::span<const AttachmentInfo> list) {
  nlohmann::json out = nlohmann::json::array();
  for (const AttachmentInfo& a : list) {
    nlohmann::json o = nlohmann::json::object();
    o["id"] = a.id;
    o["name"] = a.name;
    o["contentType"] = a.content_type;
    o["size"] = a.size;
    o["isInline"] = a.is_inline;
    if (a.content_id) o["contentId"] = *a.content_id;
    out.push_back(std::move(o));
  }
  return out;
}

// Follows one group per round and gives nullptr for an empty, malformed or unmatched number. A
// message node is stepped through without using up a group: if part 2 is a message holding a
// multipart, "2.1" is that multipart's first child; if it holds a single part, "2.1" is that part
// and "2.2" does not exist.
const BodyStructure* find_part(const BodyStructure& root, std::string_view part_number) {
  const BodyStructure* node = nullptr;
  bool first = true;
  for (;;) {
    std::size_t dot = part_number.find('.');
    auto n = part_group(part_number.substr(0, dot));
    if (!n) return nullptr;
    if (first) {
      if (root.kind == BodyStructure::Kind::Multipart) {
        node = child(root, *n);
      } else {
        node = *n == 1 ? &root : nullptr;
      }
      first = false;
    } else if (node->kind == BodyStructure::Kind::Multipart) {
      node = child(*node, *n);
    } else if (node->kind == BodyStructure::Kind::Message && !node->parts.empty()) {
      const BodyStructure& inner = node->parts.front();
      if (inner.kind == BodyStructure::Kind::Multipart) {
        node = child(inner, *n);
      } else {
        node = *n == 1 ? &inner : nullptr;
      }
    } else {
      return nullptr;
    }
    if (!node) return nullptr;
    if (dot == std::string_view::npos) return node;
    part_number.remove_prefix(dot + 1);
  }
}

std::optional<std::string> part_transfer_encoding(const BodyStructure& root, std::string_view part_number) {
  const BodyStructure* node = find_part(root, part_number);
  // A multipart gives the same empty result as a part that was not found.
  if (!node || node->kind == BodyStructure::Kind::Multipart) return std::nullopt;
  return transfer_encoding_name(node->encoding);
}

// The flag is set only for base64 input that had content but yielded nothing; a part of blanks and
// line breaks alone is simply empty. Encodings other than base64 and quoted-printable have their
// bytes encoded as they stand.
std::string part_content_base64(std::string bytes, std::string_view encoding_name, bool& undecodable) {
  undecodable = false;
  if (iequals_ascii(encoding_name, "base64")) {
    // Keeps the alphabet and "=" in place; anything else but line breaks
    // and blanks means the part had content, decodable or not.
    bool other = false;
    std::size_t kept = 0;
    char* b = bytes.data();
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
      // A run of kept characters (a line, mostly) moves in one go.
      std::size_t j = i;
      while (j < n && base64_char_value(b[j]) >= 0) ++j;
      // kept never runs ahead of i, so the text can be compacted within its own buffer; source and
      // target may overlap, which memmove allows and memcpy does not.
      if (kept != i) std::memmove(b + kept, b + i, j - i);
      kept += j - i;
      if (j < n) {
        char c = b[j];
        other |= c != ' ' && c != '\t' && c != '\r' && c != '\n';
      }
      i = j + 1;
    }
    bool content = other || kept > 0;
    bytes.resize(kept);
    std::string decoded;
    // Text that passes this test is returned from the same buffer, which spares a large part the
    // decoding and encoding again.
    if (is_canonical_base64(std::string_view(bytes).substr(0, kept / 4 * 4))) {
      // What the lenient decoder reads first: the whole groups, strictly.
      bytes.resize(kept / 4 * 4);
      undecodable = content && bytes.empty();
      return bytes;
    }
    decoded = decode_base64_lenient(bytes);
    // Frees the input before the encoder allocates its output, so that three buffers of a large
    // part are not held at once.
    std::string().swap(bytes);
    undecodable = content && decoded.empty();
    return encode_base64_content(decoded);
  }
  if (iequals_ascii(encoding_name, "quoted-printable")) {
    std::string decoded = decode_quoted_printable(bytes);
    std::string().swap(bytes);
    return encode_base64_content(decoded);
  }
  return encode_base64_content(bytes);
}

std::string encode_base64_content(std::string_view bytes) {
  std::string out;
  append_base64_content(out, bytes);
  return out;
}

// Appends to out and leaves its earlier content alone. bytes must not point into out, because the
// resize may move that buffer.
void append_base64_content(std::string& out, std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = out.size();
  // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 characters. The write pointer is
  // taken only after this, when the buffer no longer moves.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  // One or two bytes remain and fill a padded group: the single byte 0x41 gives the values 16 and
  // 16, so "QQ==".
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace qdx::mail::mime
