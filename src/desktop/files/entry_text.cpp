/*
 * Builds the desktop entry and escapes the text that goes into it. The escaping functions refuse
 * nothing, so an unfit path has to be caught beforehand with has_control_character and
 * has_percent.
 */
#include "desktop/files/entry_text.h"

#include <fmt/format.h>

#include "base/unicode_text.h"

namespace qdx::desktop::files {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Decoded, not tested by byte: 0x80 is a control character as a code point, but also the
    // second byte of "À" (C3 80).
    char32_t c = decode_utf8_lossy(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::string exec_form(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass also doubles the backslashes that the first one added: /a$b% becomes "/a\$b%"
  // and then "/a\\$b%%".
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

std::string string_escape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only a blank at the very start is escaped: " a b" becomes "\sa b".
    if (c == '\\')
      out += "\\\\";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out += c;
  }
  return out;
}

std::string desktop_entry_text(std::string_view path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quendarimox.app\n"
      "GenericName=E-Mail-Programm\n"
      "Exec={} %U\n"
      "Terminal=false\n"
      "Categories=Office;Email;\n"
      "MimeType=x-scheme-handler/mailto;message/rfc822;application/mbox;text/calendar;text/vcard;text/x-vcard;\n"
      "NoDisplay=true\n",
      exec_form(path));
}

}  // namespace qdx::desktop::files
