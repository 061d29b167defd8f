// The mail that is to be sent or saved as a draft, as the web interface
// sends it under the route body's "mail": the record, its nested records
// and their reader. How the fields become a message is the builder's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/model/wire_address.h"
#include "base/result.h"

namespace qdx::mail {

struct OutAttachment {
  std::string name;
  std::optional<std::string> content_type;
  std::string content_base64;  // decoded by the builder
  std::optional<std::string> content_id;
  friend bool operator==(const OutAttachment&, const OutAttachment&) = default;
};

// Field order is the array form's order.
struct OutgoingMail {
  std::vector<WireAddress> to;
  std::vector<WireAddress> cc;
  std::vector<WireAddress> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;  // one text holding the thread's ids
  std::vector<OutAttachment> attachments;
  bool read_receipt = false;
  bool confidential = false;
  std::optional<std::string> message_id;
  std::optional<WireAddress> from;
  std::optional<std::string> mime_content;  // a finished MIME entity, for sendmime only
  std::optional<std::string> importance;
  std::vector<WireAddress> reply_addresses;
  friend bool operator==(const OutgoingMail&, const OutgoingMail&) = default;
};

// An object by its keys (exact case, unknown keys skipped) or an array in
// field order. The error is one text ("missing field `body`", "invalid
// type: null, expected struct OutgoingMail", "invalid length 11, expected
// struct OutgoingMail with 16 elements"); the routes answer their own
// German text instead of passing it on. Texts are taken as they are.
Result<OutgoingMail, std::string> read_outgoing_mail(const nlohmann::json& v);
Result<WireAddress, std::string> read_wire_address(const nlohmann::json& v);
Result<OutAttachment, std::string> read_out_attachment(const nlohmann::json& v);

std::vector<WireAddress> clone_address_list(const std::vector<WireAddress>& list);

}  // namespace qdx::mail
