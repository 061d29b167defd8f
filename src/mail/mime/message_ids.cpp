/*
 * Scans text for identifiers in angle brackets and tests single identifiers against a strict form.
 * The scan takes whatever stands between two brackets without white space, while the check also
 * wants an "@" and a bounded length, so an identifier that was found need not pass the check.
 */
#include "mail/mime/message_ids.h"

#include "base/unicode_text.h"

namespace qdx::mail {

namespace {

bool has_white_space(std::string_view s) {
  // decode_utf8_lossy moves i past the character it reads, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();)
    if (is_unicode_space(decode_utf8_lossy(s, i))) return true;
  return false;
}

bool message_id_part_ok(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (c < 0x21 || c > 0x7E || c == '<' || c == '>' || c == '@') return false;
  return true;
}

}  // namespace

std::vector<std::string> extract_message_ids(std::string_view text) {
  std::vector<std::string> ids;
  std::size_t open = text.find('<');
  while (open != std::string_view::npos) {
    std::size_t stop = text.find_first_of("<>", open + 1);
    if (stop == std::string_view::npos) break;
    if (text[stop] == '<') {
      open = stop;
      continue;
    }
    std::string_view inner = text.substr(open + 1, stop - open - 1);
    if (!inner.empty() && !has_white_space(inner)) ids.emplace_back(text.substr(open, stop - open + 1));
    open = text.find('<', stop + 1);
  }
  return ids;
}

bool check_message_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 250 || id.front() != '<' || id.back() != '>') return false;
  if (id.find_first_of("\",\\") != std::string_view::npos) return false;
  std::string_view inner = id.substr(1, id.size() - 2);
  std::size_t at = inner.find('@');
  if (at == std::string_view::npos) return false;
  // The split is at the first "@", so a second one lands in the right side and is refused there:
  // "<a@b@c>" fails.
  return message_id_part_ok(inner.substr(0, at)) && message_id_part_ok(inner.substr(at + 1));
}

}  // namespace qdx::mail
