// Evolution's signatures, offered as HTML.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qdx::desktop::import {

struct SignatureSource {
  std::string display_name;
  std::string mime_type = "text/plain";
  bool enabled = true;
};
SignatureSource parse_signature_source(std::string_view text);
// A plain-text signature as an HTML fragment.
std::string plain_signature_html(std::string_view content);

struct MailSignature {
  std::string name;
  std::string html;
};
std::vector<MailSignature> list_mail_signatures();
OrderedJson signatures_json(const std::vector<MailSignature>& signatures);

}  // namespace qdx::desktop::import
