// The text of the program's desktop entry, which the desktop integration
// and the default mail program both write, and the quoting of the program
// path that its readers and the file managers' send actions need.
#pragma once

#include <string>
#include <string_view>

namespace qdx::desktop::files {

inline constexpr const char* kDesktopEntryName = "quendarimox-app.desktop";

// A control character cannot be carried through these files: GLib reads
// an escaped one back, the file managers do not.
bool has_control_character(std::string_view text);
// GIO looks an entry's program up under its name as written, before "%%"
// becomes "%", and refuses an entry whose program it does not find: no
// desktop entry can start a program whose path holds a "%".
inline bool has_percent(std::string_view path) { return path.find('%') != std::string_view::npos; }

// One Exec argument: the argument quoting rule ("…" with \ before " $ \ `),
// then the key-file escape (\ doubled) and "%" as "%%", so GLib reads the
// path back unchanged.
std::string exec_form(std::string_view path);
// A key-file string value: \ doubled, a leading blank as \s.
std::string string_escape(std::string_view text);

std::string desktop_entry_text(std::string_view path);

}  // namespace qdx::desktop::files
