// MIME parameter values as the IMAP body structure lists them: RFC 2231
// continuations and charsets ("filename*0*=UTF-8''%E2%82%AC") and RFC 2047
// encoded words, which many senders put in parameters although the RFC
// forbids it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/response.h"

namespace qdx::mail::mime {

// The decoded value of the parameter `name` (lower case: "filename",
// "name", "charset"), or nothing when there is no list or no such
// parameter. Always valid UTF-8.
std::optional<std::string> decode_parameter_value(const std::optional<imap::BodyParams>& params,
                                                  std::string_view name);

// The RFC 2231 pieces of `name`: every parameter named, in any ASCII case,
// `name` "*", then digits, then any number of "*" ("filename*",
// "filename*0*", "filename*12"), in list order (section numbers do not
// reorder them).
imap::BodyParams collect_rfc2231_parts(const imap::BodyParams& params, std::string_view name);

// Splits at the first two "'": charset, language, value when there are
// three pieces; fewer pieces when there are fewer quotes.
std::vector<std::string_view> split_rfc2231_value(std::string_view value);

}  // namespace qdx::mail::mime
