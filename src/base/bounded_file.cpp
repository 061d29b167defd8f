#include "base/bounded_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qdx {

BoundedFile BoundedFile::open(const std::filesystem::path& path) {
  BoundedFile f;
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd_ < 0) {
    f.open_errno_ = errno;
    if (::stat(path.c_str(), &f.st_) != 0) f.stat_errno_ = errno;
    return f;
  }
  // The status of the opened file itself, so a swap of the path in between
  // cannot slip another file in.
  if (::fstat(f.fd_, &f.st_) != 0) f.stat_errno_ = errno;
  return f;
}

BoundedFile::BoundedFile(BoundedFile&& o) noexcept
    : fd_(o.fd_), open_errno_(o.open_errno_), stat_errno_(o.stat_errno_), st_(o.st_) {
  o.fd_ = -1;
}

BoundedFile::~BoundedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Bytes, int> BoundedFile::read_capped(std::size_t max) {
  if (fd_ < 0) return err(open_errno_ ? open_errno_ : EBADF);
  const std::size_t cap = max < SIZE_MAX ? max + 1 : max;
  std::size_t expect = 0;
  if (stat_errno_ == 0 && st_.st_size > 0) expect = static_cast<std::size_t>(st_.st_size);
  Bytes out(std::min(expect, cap));
  std::size_t got = 0;
  auto read_some = [this](std::uint8_t* into, std::size_t n) -> ssize_t {
    while (true) {
      ssize_t r = ::read(fd_, into, n);
      if (r >= 0 || errno != EINTR) return r;
    }
  };
  while (got < cap) {
    if (got == out.size()) {
      // At the expected end a small probe finds the end of the file; growing
      // the buffer first would reallocate, and copy, all of it (a 1 GiB
      // read would hold 3 GiB).
      std::uint8_t probe[4096];
      ssize_t n = read_some(probe, std::min(sizeof probe, cap - got));
      if (n < 0) return err(errno);
      if (n == 0) break;
      out.insert(out.end(), probe, probe + n);
      got += static_cast<std::size_t>(n);
      if (got == cap) break;
      // Grown since its status was taken: read on in larger steps.
      out.resize(std::min<std::size_t>(out.size() + 65536, cap));
    }
    ssize_t n = read_some(out.data() + got, out.size() - got);
    if (n < 0) return err(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace qdx
