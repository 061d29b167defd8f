/*
 * Builds the texts of the file managers' send actions around one program path. The path is escaped
 * differently for each place it lands in: shell_form for the script's assignment, exec_form for
 * the Exec lines, string_escape for plain key values. The builders only return text; writing it is
 * left to the caller.
 */
#include "desktop/desktop_entry/send_actions.h"

#include <fmt/format.h>

#include "desktop/files/entry_text.h"

namespace qdx::desktop::desktop_entry {

using files::exec_form;
using files::string_escape;

std::string shell_form(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    // Inside single quotes sh knows no escape, so the quote is closed, \' added and the quote
    // reopened: a'b becomes 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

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
  for (char c : string_escape(path)) {
    // Added after string_escape, which would otherwise double this backslash too: /opt/a;b becomes
    // /opt/a\;b.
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

}  // namespace qdx::desktop::desktop_entry
