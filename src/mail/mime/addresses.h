// Address header values of received mail (From, To, Cc, Bcc) as address
// records, parsed with the MIME parser; GMime stays inside the .cpp.
#pragma once

#include <string_view>
#include <vector>

#include "mail/model/wire_address.h"

namespace qdx::mail {

// The addresses of one header value, groups flattened in order. An entry
// whose address is missing or empty after trimming is skipped; the name is
// the trimmed display name (RFC 2047 decoded) when there is one, else the
// address. Never fails: an unreadable value gives what could be read.
std::vector<WireAddress> parse_address_header(std::string_view value);

// Makes the MIME parser ready (once per process, thread-safe); every user
// of GMime in this folder calls it first.
void ensure_mime_parser();

}  // namespace qdx::mail
