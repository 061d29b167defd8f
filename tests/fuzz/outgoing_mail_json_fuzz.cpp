// The outgoing-mail reader over any JSON the page sends as "mail" (send,
// sendmime, savedraft): it never throws; a mail it reads, written back as
// an object and as an array in field order, reads as the same mail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "mail/model/outgoing_mail.h"
#include "fuzz_target.h"

namespace outgoing_mail_json_target {

using namespace qdx::mail;
using Json = nlohmann::json;

namespace {

// An absent string becomes null, not "", so the round trip can tell a missing field from an empty
// one.
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
// Each inner pair starts with a string, so nlohmann builds an object here, not an array of arrays.
Json address(const WireAddress& a) { return Json{{"name", a.name}, {"address", a.address}}; }
// Starting from Json::array() makes an empty list come out as [] and not as null.
Json addresses(const std::vector<WireAddress>& list) {
  Json out = Json::array();
  for (const auto& a : list) out.push_back(address(a));
  return out;
}
Json attachment(const OutAttachment& a) {
  return Json{{"name", a.name}, {"contentType", opt(a.content_type)}, {"contentBase64", a.content_base64},
              {"contentId", opt(a.content_id)}};
}

}  // namespace

QDX_FUZZ_TARGET(outgoing_mail_json) {
  // With the last argument false, malformed JSON gives a discarded value instead of an exception.
  Json v = Json::parse(data, data + size, nullptr, false);
  if (v.is_discarded()) return 0;
  auto m = read_outgoing_mail(v);
  if (!m) {
    CHECK(!m.error().empty());
    return 0;
  }
  Json atts = Json::array();
  for (const auto& a : m->attachments) atts.push_back(attachment(a));
  // Position matters: entry i is stored under kKeys[i] and is also element i of the array form, so
  // index 3 is "subject" in both. A new field needs the same index in both tables and a higher 16
  // in each and in the loop.
  Json values[16] = {addresses(m->to), addresses(m->cc), addresses(m->bcc), m->subject, m->body,
                     opt(m->body_html), opt(m->in_reply_to), opt(m->references), atts, m->read_receipt,
                     m->confidential, opt(m->message_id), m->from ? address(*m->from) : Json(nullptr),
                     opt(m->mime_content), opt(m->importance), addresses(m->reply_addresses)};
  static const char* const kKeys[16] = {"to", "cc", "bcc", "subject", "body", "bodyHtml", "inReplyTo",
                                        "references", "attachments", "readReceipt", "confidential",
                                        "messageId", "from", "mimeContent", "importance", "replyAddresses"};
  Json o = Json::object();
  Json arr = Json::array();
  for (std::size_t i = 0; i < 16; ++i) {
    o[kKeys[i]] = values[i];
    arr.push_back(values[i]);
  }
  // The comparison is with the mail first read, not with the input JSON, which may be laid out
  // differently.
  auto again = read_outgoing_mail(o);
  CHECK(again.ok() && *again == *m);
  auto from_array = read_outgoing_mail(arr);
  CHECK(from_array.ok() && *from_array == *m);
  return 0;
}

}  // namespace outgoing_mail_json_target
