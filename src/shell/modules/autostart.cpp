/*
 * Turns autostart on or off by writing or removing one desktop-entry file, and reports whether
 * that file is there. The handler keeps nothing but its settings: folder and path are worked out
 * anew for each command, and the file on disk is the only record of the state. Enabling finds the
 * program's path, joins it with the fixed arguments into an escaped Exec value and writes the
 * entry.
 */
#include "shell/modules/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"

namespace qdx::shell::modules {
namespace {

// The percent sign is doubled before quoting and does not itself call for quotes: 50% becomes
// 50%%, while a $b becomes "a \$b".
std::string quote_arg(const std::string& a) {
  // Reserved characters of the desktop-entry Exec key.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  for (char c : a) {
    if (c == '%') out += "%%";
    else out += c;
  }
  // An empty argument is quoted too, as it would otherwise vanish from the line.
  if (!out.empty() && out.find_first_of(kReserved) == std::string::npos) return out;
  std::string q = "\"";
  for (char c : out) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string program_path(const AutostartSettings& s) {
  if (!s.program.empty()) return s.program;
  // An AppImage's inner executable lies in a mount that goes away when it ends, so the image file
  // itself is named. A relative value is passed over.
  if (const char* img = std::getenv("APPIMAGE"); img && img[0] == '/') return img;
  char buf[4096];
  // readlink adds no terminator, so only n bytes of buf count; on failure n is -1 and the result
  // is empty text.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A program replaced on disk (an installed update) reads " (deleted)";
  // its path names the new one.
  if (n > 10 && std::string_view(buf, static_cast<std::size_t>(n)).ends_with(" (deleted)")) n -= 10;
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Written beside the entry and renamed over it: a half-written entry never
// runs at log-in, and a link in its place is replaced, not followed.
qdx::Result<qdx::Unit, std::string> write_entry(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return qdx::err(fmt::format("Autostart-Ordner fehlt: {}", ec.message()));
  if (int e = qdx::replace_file(file.c_str(), text, 0644))
    return qdx::err(fmt::format("Autostart-Eintrag nicht speicherbar: {}", os_error(e)));
  return qdx::Unit{};
}

}  // namespace

std::filesystem::path autostart_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::filesystem::path(x) / "autostart";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += quote_arg(a);
  }
  // The value is a desktop-entry string: its own backslashes are escaped
  // once more, and a line break may not appear raw.
  std::string out;
  // This layer comes on top of quote_arg: the argument a$b arrives here as "a\$b" and leaves as
  // "a\\$b".
  for (char c : line) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

ModuleHandler make_autostart_module(AutostartSettings settings) {
  return [s = std::move(settings)](ModuleCall& c) {
    auto dir = autostart_dir();
    // Without a folder this is a bare relative file name, so each command checks dir before it
    // uses file.
    auto file = dir / s.file_name;
    if (c.command == "enable") {
      if (dir.empty()) return c.respond(Answer::err_text("Kein Autostart-Ordner: HOME fehlt")), true;
      std::string program = program_path(s);
      if (program.empty()) return c.respond(Answer::err_text("Programmpfad unbekannt")), true;
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), s.args.begin(), s.args.end());
      std::string text = fmt::format(
          "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={} startup script\n"
          "Exec={}\nStartupNotify=false\nTerminal=false\n",
          s.app_name, s.app_name, desktop_exec_line(argv));
      auto w = write_entry(file, text);
      if (!w.ok()) return c.respond(Answer::err_text(w.error())), true;
      return c.respond(Answer::ok(nullptr)), true;
    }
    if (c.command == "disable") {
      if (dir.empty()) return c.respond(Answer::ok(nullptr)), true;
      // An entry already gone counts as disabled, so a repeated call succeeds.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return c.respond(Answer::err_text(fmt::format("Autostart-Eintrag nicht entfernbar: {}", os_error(errno)))),
               true;
      return c.respond(Answer::ok(nullptr)), true;
    }
    if (c.command == "is_enabled") {
      struct stat st;
      // lstat does not follow links, so a link or folder of that name counts as not enabled.
      bool on = !dir.empty() && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      return c.respond(Answer::ok(on)), true;
    }
    return false;
  };
}

}  // namespace qdx::shell::modules
