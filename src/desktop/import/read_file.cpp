/*
 * Reads a whole file into memory under a byte cap. read_utf8_text builds on read_file_bounded and
 * turns its ReadFailure into text for the user.
 */
#include "desktop/import/read_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/bounded_file.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"

namespace qdx::desktop::import {

Result<Bytes, ReadFailure> read_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = BoundedFile::open(path);
  if (!file.is_open()) return err(ReadFailure{file.open_error(), false});
  if (file.status_error() != 0) return err(ReadFailure{file.status_error(), false});
  const struct stat& st = file.status();
  // The error stays 0, as no system call failed; callers must look at too_big before they make a
  // text from error.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return err(ReadFailure{0, true});
  // One byte past the cap tells growth while reading; SIZE_MAX leaves room.
  const auto max = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1));
  auto bytes = file.read_capped(max);
  if (!bytes) return err(ReadFailure{bytes.error(), false});
  if (bytes->size() > max) return err(ReadFailure{0, true});
  return std::move(*bytes);
}

Result<std::string, std::string> read_utf8_text(const std::filesystem::path& path) {
  auto r = read_file_bounded(path, std::numeric_limits<std::uint64_t>::max());
  if (!r) {
    // The limit passed above is the largest there is, so no file size exceeds it and too_big is
    // left to mean something other than a regular file.
    if (r.error().too_big) return err(std::string("Keine reguläre Datei"));
    return err(system_error_text(r.error().error));
  }
  std::string text(r->begin(), r->end());
  if (!is_valid_utf8(text)) return err(std::string("Kein gültiger UTF-8-Text"));
  return text;
}

}  // namespace qdx::desktop::import
