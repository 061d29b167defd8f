/*
 * Resolves and compares paths, cuts text into trimmed lines and walks a single folder for the
 * importers. A confined read passes the root and the file through resolve_path first and then
 * through path_within, which compares components as written and so relies on links and ".." being
 * gone.
 */
#include "desktop/import/common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/lines.h"
#include "base/unicode_text.h"

namespace qdx::desktop::import {

std::optional<fs::path> resolve_path(const fs::path& p) {
  // The system would see only the part before a NUL: "key4.db\0.txt" must
  // not pass the rules as a text file and then open key4.db.
  if (p.native().find('\0') != std::string::npos) return std::nullopt;
  // realpath allocates the text with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return fs::path(r.get());
}

bool path_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), i = p.begin();
  for (; r != root.end(); ++r, ++i) {
    // A trailing separator shows as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    // Whole components are compared, so /a/bc is not within /a/b although its text starts the
    // same.
    if (i == p.end() || *r != *i) return false;
  }
  return true;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out = split_lines(text);
  for (std::string_view& line : out) line = trim_unicode_space(line);
  return out;
}

bool list_folder(const fs::path& folder, const std::function<bool(const DirEntry&)>& each, bool need_size) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> owner(dir);
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), EntryKind::Other, 0};
    unsigned char type = e->d_type;
    // Some file systems report no type in the listing, so the status has to supply it. Without
    // AT_SYMLINK_NOFOLLOW a link would take on the kind of its target.
    if (type == DT_UNKNOWN || (type == DT_REG && need_size)) {
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // DT_LNK stands here for whatever is neither file nor folder, sockets and FIFOs included; it
      // ends as Other below.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    entry.kind = type == DT_REG ? EntryKind::File : type == DT_DIR ? EntryKind::Folder : EntryKind::Other;
    if (!each(entry)) break;
  }
  return true;
}

}  // namespace qdx::desktop::import
