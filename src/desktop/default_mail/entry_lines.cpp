/*
 * Reads a desktop entry line by line and decides whether it both starts the given program and
 * handles mailto. Group headers are not looked at, so lines of every group count alike.
 */
#include "desktop/default_mail/entry_lines.h"

#include "base/unicode_text.h"

namespace qdx::desktop::default_mail {
namespace {


std::string_view after_last_slash(std::string_view p) {
  auto i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// Decodes whole characters, so that any Unicode space ends the word and no character is cut;
// without a space the whole text is returned.
std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t c = decode_utf8_lossy(s, j);
    if (is_unicode_space(c)) break;
    i = j;
  }
  return s.substr(0, i);
}

}  // namespace

// A program ending in "/" has no file name and is refused, as an empty name would match an empty
// Exec line.
bool entry_claims_mailto(std::string_view text, std::string_view program) {
  const std::string_view program_name = after_last_slash(program);
  if (program_name.empty()) return false;
  bool exec_ok = false, mime_ok = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (line.starts_with("Exec=")) {
      std::string_view word = first_word(skip_leading_unicode_space(line.substr(5)));
      while (!word.empty() && word.front() == '"') word.remove_prefix(1);
      while (!word.empty() && word.back() == '"') word.remove_suffix(1);
      // Assigned rather than or-ed, so a later Exec line overrides an earlier one. With program
      // "/opt/mail", both "/opt/mail" and "/usr/bin/mail" match.
      exec_ok = word == program || after_last_slash(word) == program_name;
    } else if (line.starts_with("MimeType=")) {
      mime_ok = false;
      std::string_view rest = line.substr(9);
      while (true) {
        auto semi = rest.find(';');
        // Whole items are compared; the empty item after a final ";" simply does not match.
        if (trim_unicode_space(rest.substr(0, semi)) == kMailtoType) mime_ok = true;
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
      }
    }
  }
  return exec_ok && mime_ok;
}


}  // namespace qdx::desktop::default_mail
