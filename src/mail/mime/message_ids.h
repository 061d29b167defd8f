// Message identifiers in header values: Message-ID, In-Reply-To,
// References, or a whole header block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qdx::mail {

// Every "<...>" in order, brackets kept, repeats kept. A "<" opened again
// before its ">" starts over ("<<a@b>" gives "<a@b>"); an identifier that
// is empty or holds white space is passed over; text outside brackets
// (commas, comments, words) is ignored.
std::vector<std::string> extract_message_ids(std::string_view text);

}  // namespace qdx::mail
