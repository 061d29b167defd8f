#include "base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace qdx {

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int write_file(const char* path, const void* data, std::size_t size, int mode) {
  Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return errno;
  int e = write_all(fd.get(), data, size);
  if (!fd.close() && e == 0) e = errno;
  return e;
}

int replace_file(const char* path, const void* data, std::size_t size, int mode) {
  static std::atomic<unsigned> counter{0};
  const std::string_view whole(path);
  const std::size_t slash = whole.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : whole.substr(0, slash + 1);
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : dir;
  std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  // Cut so that the temporary name fits wherever the name itself does.
  name = name.substr(0, std::min<std::size_t>(name.size(), 200));
  std::string temp;
  Fd fd;
  // Hidden, so that a scan of the folder (desktop entries, autostart)
  // passes it by; a name left by a crashed run is skipped.
  for (int attempt = 0; attempt < 64 && !fd; ++attempt) {
    temp = fmt::format("{}.{}.{}-{}.tmp", prefix, name, ::getpid(), counter++);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd && errno != EEXIST) return errno;
  }
  if (!fd) return EEXIST;
  int e = write_all(fd.get(), data, size);
  // On disk before the rename makes it the file.
  if (!e && ::fsync(fd.get()) != 0) e = errno;
  if (!fd.close() && !e) e = errno;
  if (!e && ::rename(temp.c_str(), path) != 0) e = errno;
  if (e) {
    ::unlink(temp.c_str());
    return e;
  }
  // The rename lasts once the folder is on disk. Its flush failing does not
  // undo the rename, so it is no failure: the new file is in place.
  if (Fd folder{::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) (void)::fsync(folder.get());
  return 0;
}

int send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace qdx
