/*
 * Reads the JSON form of an outgoing mail and its nested records by means of constant tables. Each
 * table entry names a field, says in which form it may be missing and holds the function that
 * stores its value. read_record walks such a table for an object or an array, and the public
 * readers just pick the table and the type name. Nested records come back through those same
 * public readers, and the first error stops the reading and is handed up unchanged.
 */
#include "mail/model/outgoing_mail.h"

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json_arg.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;
using Error = std::string;

// How one field of a record is read, and whether it may be left out.
template <class R>
struct Field {
  std::string_view key;
  // Two flags, because leaving out a key and ending an array early are judged separately:
  // contentType may be absent from an object, but an array must hold something at its position, if
  // only null.
  bool required_in_object;
  bool required_in_array;
  // Reads the value into the record; false with the error set.
  bool (*read)(const Json&, R&, Error&);
};

// Joins the readers, which return a Result, to the bool and error text that a table entry must
// deliver. On failure the slot keeps its old value.
template <class T>
bool put(Result<T, Error> r, T& slot, Error& error) {
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  slot = std::move(r).value();
  return true;
}

Result<std::optional<std::string>, Error> opt_text(const Json& v) {
  // null ends in the same state as a key left out: an unset optional.
  if (v.is_null()) return std::optional<std::string>();
  auto r = json_arg::to_text(v);
  if (!r) return err(std::move(r.error()));
  return std::optional<std::string>(std::move(r).value());
}

template <class T>
Result<std::vector<T>, Error> list_of(const Json& v, Result<T, Error> (*read)(const Json&)) {
  // null is not an array, so "to": null is an error while leaving "to" out gives an empty list. An
  // array-form mail therefore needs [] for an empty list ahead of later fields.
  if (!v.is_array()) return err(json_arg::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto r = read(e);
    // One bad element rejects the whole list, and the error does not say which position it had.
    if (!r) return err(std::move(r.error()));
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<std::vector<WireAddress>, Error> addresses(const Json& v) { return list_of(v, read_wire_address); }

// The object form takes each known key once; the array form reads position
// i as field i. Fields left out take their defaults (the record's initial
// values) unless required in that form.
template <class R, std::size_t N>
Result<R, Error> read_record(const Json& v, const std::array<Field<R>, N>& fields, std::string_view type) {
  // Starts from the record's initial values, which is what a field that is never read keeps;
  // read_receipt, for example, stays false.
  R rec{};
  Error error;
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        // Keys are compared exactly. One that matches no entry runs through the inner loop without
        // effect, which is how unknown keys are skipped.
        if (it.key() != fields[i].key) continue;
        if (!fields[i].read(*it, rec, error)) return err(std::move(error));
        seen[i] = true;
        break;
      }
    }
    // Runs after all values were read, so a value of the wrong type is reported before a missing
    // key. Among missing keys the table order decides: {} read as a mail names `subject`, since
    // to, cc and bcc are optional.
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && fields[i].required_in_object) return err(fmt::format("missing field `{}`", fields[i].key));
    return rec;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < N; ++i) {
      // The length in the error is the first required position that is missing, not the array's
      // size. A mail array of 9 elements passes over readReceipt (9) and confidential (10) and
      // fails at messageId with "invalid length 11"; an empty one fails at subject with 3. The
      // shortest mail array accepted has 12 elements.
      if (i >= n) {
        if (!fields[i].required_in_array) continue;
        return err(fmt::format("invalid length {}, expected {} with {} elements", i, type, N));
      }
      if (!fields[i].read(v[i], rec, error)) return err(std::move(error));
    }
    // Surplus elements are noticed only after the known positions were read, so a bad value among
    // those is reported first. 17 elements for a mail give "invalid length 17".
    if (n > N) return err(fmt::format("invalid length {}, expected fewer elements in array", n));
    return rec;
  }
  return err(json_arg::invalid_type(v, type));
}

// In all three tables the position of an entry is its index in the array form, so reordering or
// inserting entries changes which element goes into which field.
const std::array<Field<WireAddress>, 2> kAddressFields{{
    {"name", true, true, [](const Json& v, WireAddress& r, Error& e) { return put(json_arg::to_text(v), r.name, e); }},
    {"address", true, true,
     [](const Json& v, WireAddress& r, Error& e) { return put(json_arg::to_text(v), r.address, e); }},
}};

// An object needs only name and contentBase64. An array needs all four elements, with null for a
// type or id that is not given.
const std::array<Field<OutAttachment>, 4> kAttachmentFields{{
    {"name", true, true,
     [](const Json& v, OutAttachment& r, Error& e) { return put(json_arg::to_text(v), r.name, e); }},
    {"contentType", false, true,
     [](const Json& v, OutAttachment& r, Error& e) { return put(opt_text(v), r.content_type, e); }},
    {"contentBase64", true, true,
     [](const Json& v, OutAttachment& r, Error& e) { return put(json_arg::to_text(v), r.content_base64, e); }},
    {"contentId", false, true,
     [](const Json& v, OutAttachment& r, Error& e) { return put(opt_text(v), r.content_id, e); }},
}};

// Does for a nested record what opt_text does for a text: null clears the sender, and anything
// else must be a complete address.
bool read_from(const Json& v, OutgoingMail& r, Error& e) {
  if (v.is_null()) {
    r.from.reset();
    return true;
  }
  auto a = read_wire_address(v);
  if (!a) {
    e = std::move(a.error());
    return false;
  }
  r.from = std::move(a).value();
  return true;
}

// subject and body are required in both forms; in the array form the
// positions up to messageId must be there as well (null for "not given").
const std::array<Field<OutgoingMail>, 16> kMailFields{{
    {"to", false, false, [](const Json& v, OutgoingMail& r, Error& e) { return put(addresses(v), r.to, e); }},
    {"cc", false, false, [](const Json& v, OutgoingMail& r, Error& e) { return put(addresses(v), r.cc, e); }},
    {"bcc", false, false, [](const Json& v, OutgoingMail& r, Error& e) { return put(addresses(v), r.bcc, e); }},
    {"subject", true, true,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(json_arg::to_text(v), r.subject, e); }},
    {"body", true, true,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(json_arg::to_text(v), r.body, e); }},
    {"bodyHtml", false, true,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(opt_text(v), r.body_html, e); }},
    {"inReplyTo", false, true,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(opt_text(v), r.in_reply_to, e); }},
    {"references", false, true,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(opt_text(v), r.references, e); }},
    {"attachments", false, false,
     [](const Json& v, OutgoingMail& r, Error& e) {
       // Each element may itself be an object or an array, since read_out_attachment accepts both
       // forms.
       return put(list_of(v, read_out_attachment), r.attachments, e);
     }},
    {"readReceipt", false, false,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(json_arg::to_bool(v), r.read_receipt, e); }},
    {"confidential", false, false,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(json_arg::to_bool(v), r.confidential, e); }},
    {"messageId", false, true,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(opt_text(v), r.message_id, e); }},
    {"from", false, false, read_from},
    {"mimeContent", false, false,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(opt_text(v), r.mime_content, e); }},
    {"importance", false, false,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(opt_text(v), r.importance, e); }},
    {"replyAddresses", false, false,
     [](const Json& v, OutgoingMail& r, Error& e) { return put(addresses(v), r.reply_addresses, e); }},
}};

}  // namespace

// The type name appears word for word in the error texts, so changing it changes what callers
// receive.
Result<WireAddress, std::string> read_wire_address(const nlohmann::json& v) {
  return read_record(v, kAddressFields, "struct WireAddress");
}

Result<OutAttachment, std::string> read_out_attachment(const nlohmann::json& v) {
  return read_record(v, kAttachmentFields, "struct OutAttachment");
}

Result<OutgoingMail, std::string> read_outgoing_mail(const nlohmann::json& v) {
  return read_record(v, kMailFields, "struct OutgoingMail");
}

// Returning by value copies the elements, so the caller can change the result without touching the
// list passed in.
std::vector<WireAddress> clone_address_list(const std::vector<WireAddress>& list) { return list; }

}  // namespace qdx::mail
