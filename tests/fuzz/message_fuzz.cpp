// Fuzzes the whole path of a received message: the MIME parse into the
// record the reading view shows, and the content of one part as base64.
// Whatever the bytes, nothing may crash, every text of the record must be
// valid UTF-8 within its limits, the JSON must serialise, and the in-place
// base64 answer must equal decoding and encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/unicode_text.h"
#include "mail/mime/attachments.h"
#include "mail/mime/message.h"
#include "mail/mime/transfer_encoding.h"
#include "fuzz_target.h"

namespace message_target {

using namespace qdx;
using namespace qdx::mail;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(const std::optional<std::string>& s) {
  if (s) check(is_valid_utf8(*s));
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for_each_code_point(s, [&](char32_t) { ++n; });
  return n;
}

}  // namespace

QDX_FUZZ_TARGET(message) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  mime::MessageBody body = mime::parse_message(raw);
  check(is_valid_utf8(body.content));
  check_text(body.list_unsubscribe);
  check_text(body.list_unsubscribe_post);
  check_text(body.auth_results);
  check_text(body.reply_to);
  check_text(body.references);
  if (body.references) check(chars(*body.references) <= mime::kMaxReferencesChars);
  check(body.bcc.size() <= mime::kMaxBccAddresses);
  for (const WireAddress& a : body.bcc) check(is_valid_utf8(a.name) && is_valid_utf8(a.address) && !a.address.empty());
  // Throws on ill-formed UTF-8, which would end the program.
  (void)mime::message_body_to_json(std::move(body)).dump();

  // The same bytes as a flowed text and as a base64 part.
  if (is_valid_utf8(raw)) check(is_valid_utf8(mime::unwrap_flowed(raw, size % 2 == 0)));
  bool undecodable = false;
  std::string fast = mime::part_content_base64(std::string(raw), "base64", undecodable);
  check(fast == base64_encode(mime::decode_base64_lenient(raw)));
  return 0;
}

}  // namespace message_target
