/*
 * Finds out and changes which program handles mailto links by running xdg-mime. Both tasks first
 * look for the program's own desktop entry: the running program's path is matched against the
 * entries in the user's and then the system's application folders, and the first match wins.
 * Setting the default writes an entry into the user's folder if none was found and APPIMAGE is
 * set. Nothing is cached, so each call reads the environment and the folders anew.
 */
#include "desktop/default_mail/default_mail.h"

#include <sys/stat.h>

#include <cstdlib>
#include <limits>

#include "base/bounded_file.h"
#include "base/process.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "desktop/default_mail/entry_lines.h"
#include "desktop/files/entry_files.h"
#include "desktop/files/entry_text.h"

namespace qdx::desktop::default_mail {
namespace fs = std::filesystem;
namespace {

// A value that is not UTF-8 counts as unset, but an empty one is returned as an empty string, so
// callers that care must test for it.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Whole file as text; nothing for what is no readable regular UTF-8 file
// (a FIFO in the folder must not stall the search).
std::optional<std::string> read_entry(const fs::path& p) {
  // The type is taken from the opened file, so it belongs to the very file that is read.
  auto f = BoundedFile::open(p);
  if (!f.is_open() || f.status_error() != 0 || !S_ISREG(f.status().st_mode)) return std::nullopt;
  auto bytes = f.read_capped(std::numeric_limits<std::size_t>::max() - 1);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// An empty XDG_DATA_HOME counts as unset and HOME decides.
std::optional<fs::path> user_applications_folder() {
  if (auto d = utf8_env("XDG_DATA_HOME"); d && !d->empty()) return fs::path(*d) / "applications";
  if (auto h = utf8_env("HOME")) return fs::path(*h) / ".local/share/applications";
  return std::nullopt;
}

// The order matters because the search stops at its first match, so a user's entry wins over a
// system one. "/a::/b" in XDG_DATA_DIRS adds /a/applications and /b/applications; the empty
// element is skipped.
std::vector<fs::path> application_folders() {
  std::vector<fs::path> out;
  if (auto u = user_applications_folder()) out.push_back(*u);
  auto dirs = utf8_env("XDG_DATA_DIRS");
  std::string_view list = dirs && !dirs->empty() ? std::string_view(*dirs) : "/usr/local/share:/usr/share";
  while (true) {
    auto colon = list.find(':');
    std::string_view el = list.substr(0, colon);
    if (!el.empty()) out.push_back(fs::path(el) / "applications");
    if (colon == std::string_view::npos) break;
    list = list.substr(colon + 1);
  }
  return out;
}

// Inside an AppImage the executable link points into a temporary mount that vanishes on exit, so
// APPIMAGE, the lasting file, takes precedence. The link must be readable even then.
std::optional<std::string> own_program_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  if (auto a = utf8_env("APPIMAGE")) return *a;
  return exe.string();
}

// A program path without a file name could match nothing sensible and is refused. A folder that
// cannot be listed is passed over, and subfolders are not searched.
std::optional<std::string> find_own_desktop_entry_in(const std::vector<fs::path>& folders, std::string_view program) {
  if (program.empty() || program.back() == '/') return std::nullopt;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      // ".desktop" itself has 8 characters, so a longer name is needed for anything to stand
      // before the suffix.
      if (file.size() <= 8 || !file.ends_with(".desktop")) continue;
      auto text = read_entry(it->path());
      if (text && entry_claims_mailto(*text, program)) return file;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_own_desktop_entry() {
  auto program = own_program_path();
  if (!program) return std::nullopt;
  return find_own_desktop_entry_in(application_folders(), *program);
}

// The first non-blank output line is the handler; with none, the state stays "unknown". A tool
// failure is thus a state, not an error.
OrderedJson default_mail_status(const files::DesktopToolLimits& limits) {
  std::optional<std::string> handler;
  // A tool that hangs or fails says as much as one that is missing.
  auto run = run_process({.program = "xdg-mime", .args = {"query", "default", std::string(kMailtoType)}},
                         ProcessLimits{.max = limits.child});
  if (run.succeeded()) {
    std::string text = utf8_lossy(run.output);
    std::string_view rest = text;
    while (!rest.empty() && !handler) {
      auto nl = rest.find('\n');
      std::string_view line = trim_unicode_space(rest.substr(0, nl));
      if (!line.empty()) handler = std::string(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  std::string state = "unknown";
  if (handler) {
    auto own = find_own_desktop_entry();
    // Without an entry of our own, the handler is compared with the name default_mail_set would
    // write.
    state = *handler == own.value_or(files::kDesktopEntryName) ? "default" : "other";
  }
  OrderedJson j = OrderedJson::object();
  j["platform"] = "linux";
  j["state"] = state;
  j["canSet"] = true;
  return j;
}

// "files" selects the calendar and contact types; no kind, or any other text, selects the mail
// types.
Result<std::string, std::string> default_mail_set(const std::optional<std::string>& kind,
                                                  const files::DesktopToolLimits& limits) {
  std::vector<std::string> types = kind && *kind == "files"
                                       ? std::vector<std::string>{"text/calendar", "text/vcard", "text/x-vcard"}
                                       : std::vector<std::string>{std::string(kMailtoType), "message/rfc822"};
  std::string name;
  if (auto own = find_own_desktop_entry()) {
    name = *own;
  } else {
    // All refusals come before create_directories, so a path that cannot be used leaves nothing on
    // disk.
    auto appimage = utf8_env("APPIMAGE");
    if (!appimage) return err(std::string("Keine .desktop-Datei gefunden"));
    auto folder = user_applications_folder();
    if (!folder) return err(std::string("Kein Benutzerordner"));
    // No key-file escape carries a control character to every reader.
    if (files::has_control_character(*appimage)) return err(std::string("Programmpfad enthält Steuerzeichen"));
    if (files::has_percent(*appimage)) return err(std::string("Programmpfad enthält ein Prozentzeichen"));
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return err(system_error_text(ec.value()));
    if (int e = files::write_text_file(*folder / files::kDesktopEntryName, files::desktop_entry_text(*appimage)); e != 0)
      return err(system_error_text(e));
    // Runs once the entry is in place, since the tool indexes what the folder holds, and before
    // xdg-mime is told the name.
    files::refresh_desktop_database(*folder, limits);
    name = files::kDesktopEntryName;
  }
  // One run sets every type: "xdg-mime default NAME TYPE TYPE".
  std::vector<std::string> args = {"default", name};
  args.insert(args.end(), types.begin(), types.end());
  auto run = run_process({.program = "xdg-mime",
                          .args = std::move(args),
                          .input = ChildInput::Inherit,
                          .output = ChildOutput::Inherit,
                          .errors = ChildErrors::Inherit},
                         ProcessLimits{.max = limits.child});
  // Only a tool that never started carries a system error; a timeout and a failing exit share the
  // general text below.
  if (run.end == ProcessEnd::NotStarted) return err(system_error_text(run.value));
  if (!run.succeeded()) return err(std::string("xdg-mime meldet einen Fehler"));
  return std::string("set");
}

OrderedJson desktop_info(std::optional<config::BundleKind> kind) {
  OrderedJson j = OrderedJson::object();
  j["os"] = "linux";
  // An unknown kind is sent as null, so the key is present either way.
  j["bundle"] = kind ? OrderedJson(config::bundle_kind_name(*kind)) : OrderedJson(nullptr);
  return j;
}

}  // namespace qdx::desktop::default_mail
