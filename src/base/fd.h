// The owner of one file descriptor, and writing all of a buffer to one.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace qdx {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the one held (errors ignored) and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }
  // Closes and reports whether the close itself succeeded: for a written
  // file a failed close can be the first sign of a failed write.
  bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Writes all size bytes, again after EINTR and short writes: 0, or the
// errno of the write that failed (EIO for one that wrote nothing).
int write_all(int fd, const void* data, std::size_t size);
inline int write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }
// Creates or truncates path with mode (before the umask) and writes all of
// data: 0, or the errno of the open, a write or the close.
int write_file(const char* path, const void* data, std::size_t size, int mode);
inline int write_file(const char* path, std::string_view text, int mode) {
  return write_file(path, text.data(), text.size(), mode);
}
// Replaces path whole with the bytes: written to a fresh file beside it (made
// with mode before the umask), flushed to disk, renamed over path, and the
// folder flushed. A crash leaves the old file or the new one, never a part;
// on failure the old file stays and the temporary one is gone. A link at
// path is itself replaced, not followed. 0, or the errno of the step that
// failed.
int replace_file(const char* path, const void* data, std::size_t size, int mode);
inline int replace_file(const char* path, std::string_view bytes, int mode) {
  return replace_file(path, bytes.data(), bytes.size(), mode);
}

// The same for a socket, without SIGPIPE when the peer has gone (EPIPE).
int send_all(int fd, std::string_view bytes);

}  // namespace qdx
