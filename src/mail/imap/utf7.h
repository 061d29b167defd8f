// Modified UTF-7 (RFC 3501, 5.1.3): how IMAP servers spell mailbox names.
#pragma once

#include <string>
#include <string_view>

namespace qdx::mail {

// Printable ASCII stands for itself ("&" as "&-"); every run of other
// characters becomes "&", the base64 of its UTF-16BE units (alphabet with
// "," for "/", no padding) and "-". Never fails; bytes that are not UTF-8
// are encoded as U+FFFD.
std::string encode_mailbox_name(std::string_view name);

// The reverse for names a server lists: "&-" gives "&", every "&...-"
// segment is read as UTF-16BE; a segment that does not decode is kept as it
// stands.
std::string decode_mailbox_name(std::string_view name);

}  // namespace qdx::mail
