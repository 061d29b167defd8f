/*
 * Finds eM Client export files below the home folder, lists them and reads one back.
 * emclient_locations offers the search folders that exist and their fitting subfolders; the caller
 * sends a location's path back to get its file list or one file. That path is checked against the
 * search folders anew on each call, as nothing is kept between calls. The scan and the read both
 * apply emclient_file_allowed, with the same settings_only value for the same location.
 */
#include "desktop/import/emclient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "desktop/files/app_paths.h"
#include "desktop/import/common.h"
#include "desktop/import/read_file.h"

namespace qdx::desktop::import {
namespace {

struct SearchRow {
  const char* folder;
  const char* label;
};
constexpr SearchRow kSearchRows[] = {
    {"Documents", "Dokumente"}, {"Dokumente", "Dokumente"},       {"Downloads", "Downloads"},
    {"Desktop", "Schreibtisch"}, {"Schreibtisch", "Schreibtisch"},
};

// The scanned root is depth 0, so a/b/c/d/x.eml is still found and a/b/c/d/e/x.eml is not.
constexpr int kMaxFolderDepth = 4;
constexpr std::size_t kMaxFiles = 20'000;
constexpr std::uint64_t kMaxSettingsXml = 52'428'800;  // 50 MiB
constexpr std::size_t kSniffBytes = 65'536;

// With settings_only the scan stays in the files directly in folder; a search folder such as
// Documents would otherwise be walked with everything below it.
void scan_emclient_dirs(const fs::path& folder, const std::string& rel_folder, int depth, bool settings_only,
                        std::vector<ImportFile>& list) {
  if (depth > kMaxFolderDepth || list.size() >= kMaxFiles) return;
  list_folder(folder, [&](const DirEntry& e) {
    // Tested for each entry, since the scan of a subfolder may have filled the list in the
    // meantime.
    if (list.size() >= kMaxFiles) return false;
    // Reads turn "\" into "/": such a name would be read back as another
    // path, so it is not offered, nor anything below it.
    if (e.name.find('\\') != std::string::npos) return true;
    std::string rel = rel_folder.empty() ? utf8_lossy(e.name) : rel_folder + "/" + utf8_lossy(e.name);
    if (e.kind == EntryKind::File) {
      if (emclient_file_allowed(rel, e.size, folder / e.name, settings_only)) list.push_back({std::move(rel), e.size});
    } else if (e.kind == EntryKind::Folder && !settings_only) {
      scan_emclient_dirs(folder / e.name, rel, depth + 1, false, list);
    }
    return true;
  });
}

ThunderbirdProfile location_entry(std::string name, const fs::path& folder) {
  return {std::move(name), path_text(folder), false, "eM Client"};
}

bool has_location(const std::vector<ThunderbirdProfile>& out, const fs::path& folder) {
  return std::any_of(out.begin(), out.end(), [&](const ThunderbirdProfile& l) { return fs::path(l.path) == folder; });
}

}  // namespace

std::vector<SearchFolder> emclient_search_folders() {
  std::vector<SearchFolder> out;
  auto home = files::home_dir();
  if (!home) return out;
  for (const SearchRow& row : kSearchRows) {
    auto resolved = resolve_path(*home / row.folder);
    if (!resolved) continue;
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Documents and Dokumente can be links to one folder; comparing resolved paths offers it once,
    // under the label of the first row.
    if (std::any_of(out.begin(), out.end(), [&](const SearchFolder& s) { return s.folder == *resolved; })) continue;
    out.push_back({row.label, *resolved});
  }
  return out;
}

bool emclient_folder_name(std::string_view name) {
  const std::string l = to_ascii_lower(name);
  for (std::string_view p : {"em client", "emclient", "em_client", "em-client"})
    if (l.find(p) != std::string::npos) return true;
  return false;
}

bool sniff_emclient_export(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  std::string buf(kSniffBytes, '\0');
  // One read decides: a marker beyond the first 64 KiB goes unseen, and a failed read leaves an
  // empty text, which matches nothing.
  ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string text = to_ascii_lower(utf8_lossy(buf));
  for (std::string_view marker : {"<accounts", "<signatures", "<general-settings"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

// Walks rel part by part and leaves start at the last one: "Mail/Inbox.MBOX" has the parts "Mail"
// and "Inbox.MBOX", the extension becomes "mbox" and a file that is not empty passes. An empty
// part, as in "/a" or "a//b", or a ".." refuses the path.
bool emclient_file_allowed(std::string_view rel, std::uint64_t size, const fs::path& full, bool settings_only) {
  if (size == 0) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = rel.find('/', start);
    std::string_view part = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string_view last = rel.substr(start);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) return false;
  const std::string ext = to_ascii_lower(last.substr(dot + 1));
  const bool settings_xml = ext == "xml" && size <= kMaxSettingsXml;
  // The sniff stands last in the condition because it opens the file; XML over the size cap is
  // refused without that.
  if (settings_only) return rel.find('/') == std::string_view::npos && settings_xml && sniff_emclient_export(full);
  for (std::string_view e : {"mbox", "vcf", "csv", "ics", "eml", "mbx"})
    if (ext == e) return true;
  return settings_xml && sniff_emclient_export(full);
}

std::vector<ImportFile> scan_emclient(const fs::path& root, bool settings_only) {
  std::vector<ImportFile> list;
  scan_emclient_dirs(root, "", 0, settings_only, list);
  return list;
}

std::vector<ThunderbirdProfile> emclient_locations() {
  std::vector<ThunderbirdProfile> out;
  for (const SearchFolder& s : emclient_search_folders()) {
    list_folder(s.folder, [&](const DirEntry& e) {
      if (e.kind != EntryKind::Folder) return true;
      const std::string name = utf8_lossy(e.name);
      if (!emclient_folder_name(name)) return true;
      auto folder = resolve_path(s.folder / e.name);
      if (!folder) return true;
      // The full scan runs here for the count in the label; a folder without a usable file is not
      // offered.
      const std::size_t n = scan_emclient(*folder, false).size();
      if (n == 0 || has_location(out, *folder)) return true;
      out.push_back(location_entry(fmt::format("{} › {} ({} Dateien)", s.label, name, n), *folder));
      return true;
    }, false);
    // The search folder itself is offered too, but just for the settings files directly in it.
    // has_location matters when a search folder is a link to a subfolder already offered from
    // another one.
    const std::size_t n = scan_emclient(s.folder, true).size();
    if (n > 0 && !has_location(out, s.folder))
      out.push_back(location_entry(fmt::format("{} ({} Einstellungsdateien)", s.label, n), s.folder));
  }
  if (!out.empty()) out.front().is_default = true;
  return out;
}

// Accepts two shapes: ~/Documents itself gives settings_only true, ~/Documents/eM Client gives
// false, while ~/Documents/Other is refused. The caller's text is resolved first, so links and
// ".." are gone before the comparison.
Result<EmClientLocation, std::string> resolve_emclient_location(const std::string& location) {
  auto resolved = resolve_path(location);
  if (!resolved) return err(std::string("Ort nicht gefunden"));
  for (const SearchFolder& s : emclient_search_folders()) {
    if (*resolved == s.folder) return EmClientLocation{*resolved, true};
    if (resolved->parent_path() == s.folder && emclient_folder_name(path_text(resolved->filename())))
      return EmClientLocation{*resolved, false};
  }
  return err(std::string("Kein Ort mit eM-Client-Exportdateien"));
}

Result<std::vector<ImportFile>, std::string> emclient_files(const std::string& location) {
  auto loc = resolve_emclient_location(location);
  if (!loc) return err(loc.error());
  std::vector<ImportFile> files = scan_emclient(loc->folder, loc->settings_only);
  sort_import_files(files);
  return files;
}

Result<Bytes, std::string> emclient_read(const std::string& location, const std::string& path) {
  auto loc = resolve_emclient_location(location);
  if (!loc) return err(loc.error());
  std::string rel = path;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  auto resolved = resolve_path(loc->folder / rel);
  if (!resolved) return err(std::string("Datei nicht gefunden"));
  // Joining with an absolute rel drops the location, and ".." or a link can lead out of it; the
  // resolved path shows where the file really lies.
  if (!path_within(loc->folder, *resolved)) return err(std::string("Außerhalb des Ortes"));
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) return err(system_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || !emclient_file_allowed(rel, size, *resolved, loc->settings_only))
    return err(std::string("Diese Datei wird für die Übernahme nicht gelesen"));
  if (size > kMaxImportRead) return err(std::string("Datei zu groß (über 1,9 GB)"));
  // The size above came from an earlier stat; the read applies the cap again to the file it
  // opened.
  auto bytes = read_file_bounded(*resolved, kMaxImportRead);
  if (!bytes) {
    if (bytes.error().too_big) return err(std::string("Datei zu groß (über 1,9 GB)"));
    return err("Nicht lesbar: " + system_error_text(bytes.error().error));
  }
  return std::move(bytes).value();
}

}  // namespace qdx::desktop::import
