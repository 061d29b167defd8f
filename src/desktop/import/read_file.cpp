#include "desktop/import/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fd.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"

namespace qdx::importers {

Result<Bytes, ReadFailure> read_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  Fd owner(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!owner) return err(ReadFailure{errno, false});
  const int fd = owner.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return err(ReadFailure{errno, false});
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return err(ReadFailure{0, true});
  const std::uint64_t cap = std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max() - 1);
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  auto read_some = [&](std::uint8_t* into, std::size_t n) -> ssize_t {
    while (true) {
      ssize_t r = ::read(fd, into, n);
      if (r >= 0 || errno != EINTR) return r;
    }
  };
  while (true) {
    if (got == out.size()) {
      // The expected end: a small probe tells EOF from growth without
      // reallocating (and so copying) a buffer of up to 1900 MiB.
      std::uint8_t probe[4096];
      ssize_t n = read_some(probe, sizeof probe);
      if (n < 0) return err(ReadFailure{errno, false});
      if (n == 0) break;
      if (got + static_cast<std::size_t>(n) > cap) return err(ReadFailure{0, true});
      out.insert(out.end(), probe, probe + n);
      got += static_cast<std::size_t>(n);
      // Grown since fstat: read on, one byte past the cap at most.
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.size() + 65536, cap + 1)));
    }
    ssize_t n = read_some(out.data() + got, out.size() - got);
    if (n < 0) return err(ReadFailure{errno, false});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) return err(ReadFailure{0, true});
  out.resize(got);
  return out;
}

Result<std::string, std::string> read_utf8_text(const std::filesystem::path& path) {
  auto r = read_file_bounded(path, std::numeric_limits<std::uint64_t>::max());
  if (!r) {
    if (r.error().too_big) return err(std::string("Keine reguläre Datei"));
    return err(system_error_text(r.error().error));
  }
  std::string text(r->begin(), r->end());
  if (!is_valid_utf8(text)) return err(std::string("Kein gültiger UTF-8-Text"));
  return text;
}

}  // namespace qdx::importers
