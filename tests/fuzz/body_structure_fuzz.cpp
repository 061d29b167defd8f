// The BODYSTRUCTURE walkers over a tree the input builds node by node
// (kinds, types, encodings, parameters with RFC 2231 and RFC 2047 names,
// dispositions, Content-IDs, nested multiparts and embedded messages):
// the text part finder, the attachment list, the part lookup and the file
// names. Checks: every attachment's number leads back to a single part
// through find_part and its encoding lookup; the text part found leads to
// a text node; names, types and ids are valid UTF-8, so the list's JSON
// can be written; every number the walk made has the "1.2" form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "base/unicode_text.h"
#include "mail/mime/attachments.h"
#include "mail/mime/body_parts.h"
#include "fuzz_target.h"

namespace body_structure_target {

using qdx::mail::imap::BodyParams;
using qdx::mail::imap::BodyStructure;
using namespace qdx::mail::mime;

namespace {

const char* const kTypes[] = {"TEXT", "text", "IMAGE", "APPLICATION", "MESSAGE", "MULTIPART", "Text", "audio", ""};
const char* const kSubtypes[] = {"PLAIN", "html", "HTML", "PNG", "RFC822", "MIXED", "alternative", "octet-stream", ""};
const char* const kEncodings[] = {"7BIT", "BASE64", "quoted-printable", "8bit", "BINARY", "x-uuencode", ""};
const char* const kParamNames[] = {"name", "NAME", "filename", "charset", "name*", "filename*", "name*0",
                                   "name*1", "filename*0*", "filename*1*", "boundary"};
const char* const kDispositions[] = {"attachment", "INLINE", "inline", "Attachment", "form-data", ""};

std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(40); }

BodyParams params(FuzzedDataProvider& in) {
  BodyParams out;
  std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(in.ConsumeBool() ? std::string(in.PickValueInArray(kParamNames)) : text(in), text(in));
  return out;
}

BodyStructure node(FuzzedDataProvider& in, int depth, int& budget) {
  BodyStructure b;
  --budget;
  int kind = in.ConsumeIntegralInRange<int>(0, 3);
  if (depth > 12 || budget <= 0) kind = kind % 2;  // Basic or Text: a leaf
  b.kind = static_cast<BodyStructure::Kind>(kind);
  b.type = in.ConsumeBool() ? std::string(in.PickValueInArray(kTypes)) : text(in);
  b.subtype = in.ConsumeBool() ? std::string(in.PickValueInArray(kSubtypes)) : text(in);
  if (in.ConsumeBool()) b.params = params(in);
  if (b.kind != BodyStructure::Kind::Multipart) {
    if (in.ConsumeBool()) b.id = text(in);
    b.encoding = in.ConsumeBool() ? std::string(in.PickValueInArray(kEncodings)) : text(in);
    b.size = in.ConsumeIntegral<std::uint32_t>();
  }
  if (in.ConsumeBool()) {
    qdx::mail::imap::Disposition d;
    d.type = in.ConsumeBool() ? std::string(in.PickValueInArray(kDispositions)) : text(in);
    if (in.ConsumeBool()) d.params = params(in);
    b.disposition = std::move(d);
  }
  if (b.kind == BodyStructure::Kind::Multipart) {
    std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 5);
    for (std::size_t i = 0; i < n && budget > 0; ++i) b.parts.push_back(node(in, depth + 1, budget));
  } else if (b.kind == BodyStructure::Kind::Message && in.ConsumeBool()) {
    b.parts.push_back(node(in, depth + 1, budget));
  }
  return b;
}

bool part_number_form(const std::string& n) {
  if (n.empty() || n.front() == '.' || n.back() == '.') return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] == '.') {
      if (n[i - 1] == '.' || n[i + 1] == '0') return false;
    } else if (n[i] < '0' || n[i] > '9') {
      return false;
    }
  }
  return n.front() != '0';
}

void check_names(const BodyStructure& b) {
  if (auto name = part_file_name(b)) CHECK(!name->empty() && qdx::is_valid_utf8(*name));
  std::string type = content_type_text(b);
  for (char c : type) CHECK(!(c >= 'A' && c <= 'Z'));
  for (const auto& p : b.parts) check_names(p);
}

}  // namespace

QDX_FUZZ_TARGET(body_structure) {
  FuzzedDataProvider in(data, size);
  int budget = 64;
  BodyStructure root = node(in, 0, budget);
  check_names(root);

  auto list = collect_attachments(&root);
  for (const auto& a : list) {
    CHECK(part_number_form(a.id));
    const BodyStructure* part = find_part(root, a.id);
    CHECK(part != nullptr);
    CHECK(part->kind != BodyStructure::Kind::Multipart);
    CHECK(part_transfer_encoding(root, a.id).has_value());
    CHECK(!a.name.empty() && qdx::is_valid_utf8(a.name));
    CHECK(qdx::is_valid_utf8(a.content_type));
    if (a.content_id) CHECK(!a.content_id->empty() && qdx::is_valid_utf8(*a.content_id));
  }
  std::string json = attachments_to_json(list).dump();
  CHECK(!json.empty());

  std::optional<TextPartRef> html;
  bool multi = root.kind == BodyStructure::Kind::Multipart;
  auto plain = find_text_part(root, multi ? "" : "1", true, html);
  for (const auto* ref : {plain ? &*plain : nullptr, html ? &*html : nullptr}) {
    if (!ref) continue;
    CHECK(part_number_form(ref->part_number));
    const BodyStructure* part = find_part(root, ref->part_number);
    CHECK(part != nullptr);
    CHECK(content_type_text(*part).starts_with("text/"));
  }
  // Numbers from the input: whatever they are, the lookup answers.
  std::string number = in.ConsumeRemainingBytesAsString();
  if (find_part(root, number)) CHECK(!number.empty());
  (void)part_transfer_encoding(root, number);
  return 0;
}

}  // namespace body_structure_target
