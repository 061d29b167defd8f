/*
 * Finds Thunderbird and Betterbird profiles, lists the files worth importing and reads one of them
 * back. Profiles come from the profiles.ini of each known root; a caller later names a profile by
 * its path, which is looked up in a fresh discovery before a file in it is read. Listing and
 * reading both apply import_file_allowed. Signature files follow a rule of their own: they may lie
 * outside the profile, but its prefs.js must name them.
 */
#include "desktop/import/thunderbird.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/ascii.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "desktop/files/app_paths.h"
#include "desktop/import/common.h"
#include "desktop/import/read_file.h"

namespace qdx::desktop::import {
namespace {

struct ProfileRoot {
  const char* folder;
  const char* product;
};
// Relative to the home folder. Classic, Flatpak and Snap installs keep their profiles in different
// places, each with its own profiles.ini.
constexpr ProfileRoot kRoots[] = {
    {".thunderbird", "Thunderbird"},
    {".var/app/org.mozilla.Thunderbird/.thunderbird", "Thunderbird (Flatpak)"},
    {"snap/thunderbird/common/.thunderbird", "Thunderbird (Snap)"},
    {".mozilla-thunderbird", "Thunderbird"},
    {".betterbird", "Betterbird"},
    {".var/app/eu.betterbird.Betterbird/.thunderbird", "Betterbird (Flatpak)"},
};

constexpr std::size_t kMaxListed = 50'000;
constexpr int kMaxProfileDepth = 10;
constexpr std::uint64_t kMaxTextFile = 1'048'576;

bool is_regular(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> tails) {
  return std::any_of(tails.begin(), tails.end(), [&](std::string_view t) { return s.ends_with(t); });
}

void list_profile_files(const fs::path& folder, const std::string& rel_folder, int depth,
                        std::vector<ImportFile>& list) {
  // The count is tested on entering a folder; a folder once begun is listed to its end.
  if (depth > kMaxProfileDepth || list.size() > kMaxListed) return;
  list_folder(folder, [&](const DirEntry& e) {
    // A name holding "\" would be read back as another path (reads turn
    // "\" into "/"), so neither it nor what lies below it is offered.
    if (e.name.find('\\') != std::string::npos) return true;
    std::string rel = rel_folder.empty() ? utf8_lossy(e.name) : rel_folder + "/" + utf8_lossy(e.name);
    if (e.kind == EntryKind::File) {
      if (import_file_allowed(rel, e.size)) list.push_back({std::move(rel), e.size});
    } else if (e.kind == EntryKind::Folder) {
      std::string lower = to_ascii_lower(e.name);
      // Directly in the profile this lets in three folders, in any letter case; further down it no
      // longer looks at the name.
      if (depth >= 1 || lower == "mail" || lower == "imapmail" || lower == "calendar-data")
        list_profile_files(folder / e.name, rel, depth + 1, list);
    }
    return true;
  });
}

std::string backslashes_to_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// A key may occur twice in a section; the first one counts. The pointer leads into entries, so it
// must not outlive the section.
const std::string* IniSection::first(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

std::vector<IniSection> parse_profiles_ini(std::string_view text) {
  std::vector<IniSection> out;
  for (std::string_view line : trimmed_lines(text)) {
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      out.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    std::size_t eq = line.find('=');
    // Lines before the first section header have no section to go to and are dropped. The split is
    // at the first "=", so "Path=a=b" gives "Path" and "a=b".
    if (eq == std::string_view::npos || out.empty()) continue;
    out.back().entries.emplace_back(std::string(trim_unicode_space(line.substr(0, eq))),
                                    std::string(trim_unicode_space(line.substr(eq + 1))));
  }
  return out;
}

std::vector<ThunderbirdProfile> discover_thunderbird_profiles() {
  std::vector<ThunderbirdProfile> out;
  auto home = files::home_dir();
  if (!home) return out;
  for (const ProfileRoot& row : kRoots) {
    const fs::path root = *home / row.folder;
    auto text = read_utf8_text(root / "profiles.ini");
    if (!text) continue;
    std::vector<IniSection> sections = parse_profiles_ini(*text);
    std::vector<std::string> install_defaults;
    // Default in an Install section holds the Path of a profile, not a flag. Once one is found,
    // the flags in the Profile sections of this root are ignored.
    for (const IniSection& s : sections)
      if (s.name.starts_with("Install"))
        if (const std::string* d = s.first("Default")) install_defaults.push_back(*d);
    const std::size_t row_start = out.size();
    for (const IniSection& s : sections) {
      if (!s.name.starts_with("Profile")) continue;
      const std::string* p = s.first("Path");
      if (!p) continue;
      const std::string* rel = s.first("IsRelative");
      // A missing IsRelative counts as relative; just "0" makes Path stand on its own.
      fs::path folder = rel && *rel == "0" ? fs::path(*p) : root / *p;
      auto resolved = resolve_path(folder);
      // A profile that is still named in profiles.ini but whose folder is gone or has no prefs.js
      // is left out.
      if (!resolved || !is_regular(*resolved / "prefs.js")) continue;
      bool is_default;
      if (!install_defaults.empty()) {
        is_default = std::find(install_defaults.begin(), install_defaults.end(), *p) != install_defaults.end();
      } else {
        const std::string* d = s.first("Default");
        is_default = d && *d == "1";
      }
      const std::string* name = s.first("Name");
      out.push_back({name ? *name : *p, path_text(*resolved), is_default, row.product});
    }
    // row_start marks where the profiles of this root begin. If none of them is the default,
    // perhaps because the default one was left out above, the first becomes it. Several roots can
    // therefore give several defaults.
    if (out.size() > row_start &&
        std::none_of(out.begin() + row_start, out.end(), [](const auto& pr) { return pr.is_default; }))
      out[row_start].is_default = true;
  }
  return out;
}

Result<fs::path, std::string> resolve_thunderbird_profile(const std::string& profile) {
  auto resolved = resolve_path(profile);
  if (!resolved) return err(std::string("Profil nicht gefunden"));
  // The discovered paths are resolved too, so a link or ".." in the caller's text still finds its
  // profile, and a folder that no profiles.ini names is refused.
  for (const ThunderbirdProfile& p : discover_thunderbird_profiles())
    if (fs::path(p.path) == *resolved) return *resolved;
  return err(std::string("Kein Thunderbird-Profil"));
}

// A list of what may pass: "key4.db" meets no rule and ends at the last return. The path is
// lowered first, so letter case does not matter. "Mail/Local Folders/Inbox" starts with "mail/",
// its last name has no dot, and it passes unless it is empty.
bool import_file_allowed(std::string_view path, std::uint64_t size) {
  const std::string l = to_ascii_lower(path);
  std::size_t slashes = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = l.find('/', start);
    std::string_view part = std::string_view(l).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "..") return false;
    if (end == std::string::npos) break;
    ++slashes;
    start = end + 1;
  }
  const std::string_view n = std::string_view(l).substr(start);
  if (l == "prefs.js") return true;
  // The "-wal" file goes along with its database: SQLite can hold committed changes there that the
  // main file still lacks.
  if (slashes == 0 && (n.starts_with("abook") || n.starts_with("history")) &&
      ends_with_any(n, {".sqlite", ".sqlite-wal", ".mab"}))
    return true;
  if (l == "calendar-data/local.sqlite" || l == "calendar-data/local.sqlite-wal") return true;
  if (l.starts_with("mail/")) {
    if (n == "msgfilterrules.dat") return true;
    // Mailbox files carry no extension; "Inbox.msf", the index beside a mailbox, fails the dot
    // test.
    if (n.find('.') == std::string_view::npos && size > 0) return true;
  }
  if (l.starts_with("imapmail/") && n == "msgfilterrules.dat") return true;
  // "Mail/Local Folders/sig.html" has two slashes and passes up to 1 MiB; one folder deeper it is
  // refused.
  if (slashes <= 2 && size <= kMaxTextFile && ends_with_any(n, {".html", ".htm", ".txt"})) return true;
  return false;
}

std::vector<ImportFile> list_thunderbird_files(const fs::path& root) {
  std::vector<ImportFile> list;
  list_profile_files(root, "", 0, list);
  sort_import_files(list);
  return list;
}

void sort_import_files(std::vector<ImportFile>& files) {
  // Compares bytes, so "Z" comes before "a" and the order does not change with the locale.
  std::stable_sort(files.begin(), files.end(), [](const ImportFile& a, const ImportFile& b) {
    return std::string_view(a.path) < std::string_view(b.path);
  });
}

Result<std::vector<ImportFile>, std::string> thunderbird_files(const std::string& profile) {
  auto root = resolve_thunderbird_profile(profile);
  if (!root) return err(root.error());
  return list_thunderbird_files(*root);
}

Result<Bytes, std::string> thunderbird_read(const std::string& profile, const std::string& path) {
  auto root = resolve_thunderbird_profile(profile);
  if (!root) return err(root.error());
  const std::string rel = backslashes_to_slashes(path);
  auto resolved = resolve_path(*root / rel);
  if (!resolved) return err(std::string("Datei nicht gefunden"));
  if (!path_within(*root, *resolved)) return err(std::string("Außerhalb des Profils"));
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) return err(system_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || !import_file_allowed(rel, size))
    return err(std::string("Diese Datei wird für die Übernahme nicht gelesen"));
  if (size > kMaxImportRead) return err(std::string("Datei zu groß (über 1,9 GB)"));
  auto bytes = read_file_bounded(*resolved, kMaxImportRead);
  if (!bytes) {
    if (bytes.error().too_big) return err(std::string("Datei zu groß (über 1,9 GB)"));
    return err("Nicht lesbar: " + system_error_text(bytes.error().error));
  }
  return std::move(bytes).value();
}

std::string prefs_quoted(std::string_view s) {
  std::string doubled;
  for (char c : s) {
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslash put before a quote. C:\a"b becomes "C:\\a\"b".
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out = "\"";
  for (char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool prefs_names_signature(std::string_view prefs, std::string_view file) {
  const std::string q = prefs_quoted(file);
  for (std::string_view line : trimmed_lines(prefs))
    if (line.find(".sig_file\"") != std::string_view::npos && line.find(q) != std::string_view::npos) return true;
  return false;
}

Result<Bytes, std::string> thunderbird_read_signature(const std::string& profile, const std::string& file) {
  auto root = resolve_thunderbird_profile(profile);
  if (!root) return err(root.error());
  auto prefs = read_utf8_text(*root / "prefs.js");
  if (!prefs) return err(prefs.error());
  if (!prefs_names_signature(*prefs, file)) return err(std::string("Keine Signaturdatei dieses Profils"));
  struct stat st;
  // The name was compared at its full length, but stat would stop at a NUL and look at another
  // file; hence the test before it.
  if (file.find('\0') != std::string::npos || ::stat(file.c_str(), &st) != 0)
    return err(std::string("Signaturdatei nicht gefunden"));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSignatureFile)
    return err(std::string("Signaturdatei zu groß"));
  auto bytes = read_file_bounded(file, kMaxSignatureFile);
  if (!bytes) {
    if (bytes.error().too_big) return err(std::string("Signaturdatei zu groß"));
    return err(system_error_text(bytes.error().error));
  }
  return std::move(bytes).value();
}

OrderedJson profiles_json(const std::vector<ThunderbirdProfile>& profiles) {
  OrderedJson out = OrderedJson::array();
  for (const ThunderbirdProfile& p : profiles)
    out.push_back({{"name", p.name}, {"path", p.path}, {"isDefault", p.is_default}, {"product", p.product}});
  return out;
}

OrderedJson files_json(const std::vector<ImportFile>& files) {
  OrderedJson out = OrderedJson::array();
  for (const ImportFile& f : files) out.push_back({{"path", f.path}, {"size", f.size}});
  return out;
}

}  // namespace qdx::desktop::import
