// Message-IDs in header values: the identifiers in angle brackets of a
// Message-ID, In-Reply-To or References value, or of a whole header block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qdx::mail {

// Every "<text>" whose text is not empty and holds no white space (Unicode
// white space included), with its brackets, in order and with repeats.
// Text outside the brackets (commas, comments, words) is passed over; a
// "<" inside an open bracket starts it anew ("<<a>" gives "<a>").
std::vector<std::string> extract_message_ids(std::string_view text);

// A Message-ID the routes and the builder accept: "<left@right>" of at
// most 250 bytes, both sides printable ASCII without "<", ">" or "@", and
// no double quote, comma or backslash anywhere.
bool check_message_id(std::string_view id);

}  // namespace qdx::mail
