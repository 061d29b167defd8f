// The texts of the program's desktop entry and the file-manager send
// actions, with the program path quoted for each reader.
#pragma once

#include <string>
#include <string_view>

namespace qdx::desktop::desktop_entry {

inline constexpr const char* kDesktopEntryName = "quendarimox-app.desktop";
inline constexpr const char* kSendActionName = "E-Mail mit Quendarimox.app";

// A control character cannot be carried through these files: GLib reads
// an escaped one back, the file managers do not.
bool has_control_character(std::string_view text);
// GIO looks an entry's program up under its name as written, before "%%"
// becomes "%", and refuses an entry whose program it does not find: no
// desktop entry can start a program whose path holds a "%".
inline bool has_percent(std::string_view path) { return path.find('%') != std::string_view::npos; }

// '…' for sh, every ' written '\''.
std::string shell_form(std::string_view path);
// One Exec argument: the argument quoting rule ("…" with \ before " $ \ `),
// then the key-file escape (\ doubled) and "%" as "%%", so GLib reads the
// path back unchanged.
std::string exec_form(std::string_view path);
// A key-file string value: \ doubled, a leading blank as \s.
std::string string_escape(std::string_view text);

std::string send_script(std::string_view path);
std::string nemo_action(std::string_view path);
std::string service_menu(std::string_view path);
std::string desktop_entry_text(std::string_view path);

}  // namespace qdx::desktop::desktop_entry
