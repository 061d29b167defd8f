#include "mail/mime/message_ids.h"

#include "base/unicode_text.h"

namespace qdx::mail {

namespace {

bool holds_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_unicode_space(decode_utf8_lossy(s, i))) return true;
  return false;
}

}  // namespace

std::vector<std::string> extract_message_ids(std::string_view text) {
  std::vector<std::string> out;
  std::size_t open = text.find('<');
  while (open != std::string_view::npos) {
    std::size_t close = text.find_first_of("<>", open + 1);
    if (close == std::string_view::npos) break;
    if (text[close] == '<') {
      open = close;
      continue;
    }
    std::string_view inner = text.substr(open + 1, close - open - 1);
    if (!inner.empty() && !holds_white_space(inner)) out.push_back("<" + std::string(inner) + ">");
    open = text.find('<', close + 1);
  }
  return out;
}

}  // namespace qdx::mail
