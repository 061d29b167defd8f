/*
 * Gives each attachment a folder of its own, named by a fresh id, and finds the file again from
 * that id alone. stage_file and resolve_staged_file share only the layout dir / id / name, so a
 * change to it must be made in both. file_uri and drag_preview then prepare what the GUI side is
 * given.
 */
#include "desktop/drag_out/drag_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.h"
#include "base/sys_error.h"
#include "desktop/files/file_names.h"
#include "desktop/files/cache_dir.h"

namespace fs = std::filesystem;

namespace qdx::desktop::drag_out {
namespace {

constexpr std::size_t kMinPreview = 8;
constexpr std::size_t kMaxPreview = 262'144;
constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::string error_text(const std::error_code& ec) { return system_error_text(ec.value()); }

}  // namespace

Result<std::string, std::string> stage_file(const fs::path& dir, std::string_view header_name, const Bytes& bytes) {
  std::string name = desktop::files::sanitize_file_name(header_name);
  // Tested on the sanitized name, the one that reaches the disk, and before a folder is made.
  if (!desktop::files::extension_allowed(name)) return err(std::string("blocked"));
  std::string id = files::new_staged_id();
  std::error_code ec;
  // With a folder per id, two attachments of the same name do not overwrite each other.
  fs::create_directories(dir / id, ec);
  if (ec) return err(error_text(ec));
  const fs::path file = dir / id / name;
  if (int e = write_file(file.c_str(), bytes.data(), bytes.size(), 0666)) return err(system_error_text(e));
  return id;
}

Result<fs::path, std::string> resolve_staged_file(const fs::path& dir, std::string_view id) {
  if (!files::is_staged_id(id)) return err(std::string("Kennung ungültig"));
  std::error_code ec;
  fs::directory_iterator it(dir / id, ec), end;
  if (ec) return err(error_text(ec));
  std::optional<fs::path> file;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st;
    // stat follows links, so a link to a regular file elsewhere passes here; the canonical paths
    // compared below turn it down.
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      file = it->path();
      break;
    }
  }
  if (!file) return err(std::string("Datei fehlt"));
  fs::path root = fs::canonical(dir, ec);
  if (ec) return err(error_text(ec));
  fs::path real = fs::canonical(*file, ec);
  if (ec) return err(error_text(ec));
  if (!files::path_within(root, real)) return err(std::string("Pfad nicht erlaubt"));
  // Built on dir as the caller gave it; the canonical form serves the check only.
  return dir / id / file->filename();
}

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Room for the worst case, in which every byte becomes three characters.
  out.reserve(out.size() + path.size() * 3);
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '/' || c == '_' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      // High half first: a blank (0x20) becomes "%20", and the two UTF-8 bytes of "ü" become
      // "%C3%BC".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Bytes drag_preview(std::optional<Bytes> preview) {
  // The size test must come first, because the comparison reads eight bytes of the preview.
  if (preview && preview->size() >= kMinPreview && preview->size() <= kMaxPreview &&
      std::equal(std::begin(kPngSignature), std::end(kPngSignature), preview->begin()))
    return std::move(*preview);
  auto image = builtin_drag_image();
  return Bytes(image.begin(), image.end());
}

}  // namespace qdx::desktop::drag_out
