/*
 * Builds the texts that tie a program path into the desktop: a send script, a Nemo action, a KDE
 * service menu and a desktop entry. Each place needs its own quoting: shell_form for the script,
 * exec_form for Exec lines and string_escape for plain string values. None of the three deals with
 * control characters, so callers have to test for them first.
 */
#include "desktop/desktop_entry/entry_text.h"

#include <fmt/format.h>

#include "base/unicode_text.h"

namespace qdx::desktop::desktop_entry {

// Decoding is needed because bytes from 0x80 to 0x9F also occur inside ordinary characters: "Ä" is
// C3 84.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_utf8_lossy(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Inside single quotes only the quote itself is special, so it is written by closing, escaping and
// reopening: it's becomes 'it'\''s'.
std::string shell_form(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Two layers, undone by the reader in reverse: first the argument's quoting, then the escaping of
// the key's value. A "$" thus becomes \\$ and one backslash becomes four.
std::string exec_form(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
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

// A reader drops spaces right after "=", so only a leading one needs its escape.
std::string string_escape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out += c;
  }
  return out;
}

// The script ends quietly once the program is gone, and "$@" keeps file names with spaces whole.
std::string send_script(std::string_view path) {
  return fmt::format(
      "#!/bin/sh\n"
      "# {}: ausgewählte Dateien als Anhänge einer neuen E-Mail (angelegt von Quendarimox.app)\n"
      "exe={}\n"
      "[ -x \"$exe\" ] || exit 0\n"
      "exec \"$exe\" --senden \"$@\"\n",
      kSendActionName, shell_form(path));
}

std::string nemo_action(std::string_view path) {
  // Dependencies is a list: a ";" in the path must not split it.
  std::string dep;
  // The ";" is escaped after string_escape, or its backslash would be doubled: "/a;b" gives
  // "/a\;b".
  for (char c : string_escape(path)) {
    if (c == ';') dep += '\\';
    dep += c;
  }
  return fmt::format(
      "[Nemo Action]\n"
      "Name={}\n"
      "Comment=Ausgewählte Dateien als Anhänge einer neuen E-Mail\n"
      "Exec={} --senden %F\n"
      "Icon-Name=mail-send\n"
      "Selection=notnone\n"
      "Extensions=nodirs;\n"
      "Dependencies={};\n",
      kSendActionName, exec_form(path), dep);
}

// TryExec holds a bare path, not a command line, so it takes string_escape while Exec takes
// exec_form.
std::string service_menu(std::string_view path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Service\n"
      "MimeType=all/allfiles;\n"
      "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "Actions=senden;\n"
      "TryExec={}\n"
      "\n"
      "[Desktop Action senden]\n"
      "Name={}\n"
      "Icon=mail-send\n"
      "Exec={} --senden %F\n",
      string_escape(path), kSendActionName, exec_form(path));
}

// The Exec path and the mailto type are what entry_claims_mailto looks for in an entry. NoDisplay
// keeps it out of menus while it can still serve as a handler.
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

}  // namespace qdx::desktop::desktop_entry
