// Reading a whole small file through one descriptor: opened without
// blocking on a FIFO, its status taken from that descriptor, the read capped
// so that a file that grows meanwhile cannot make us read without end.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>

#include "base/json.h"
#include "base/result.h"

namespace qdx {

class BoundedFile {
 public:
  // Follows links. When the open fails, status() is that of the path, so
  // callers can still tell a missing file from a folder or a locked one.
  static BoundedFile open(const std::filesystem::path& path);

  BoundedFile(BoundedFile&& o) noexcept;
  BoundedFile& operator=(BoundedFile&&) = delete;
  BoundedFile(const BoundedFile&) = delete;
  ~BoundedFile();

  bool is_open() const { return fd_ >= 0; }
  int open_error() const { return open_errno_; }
  // 0 when status() holds the file's status.
  int status_error() const { return stat_errno_; }
  const struct stat& status() const { return st_; }

  // Reads to the end, but never more than max + 1 bytes: a longer answer
  // tells the caller the file is over its limit. The error is an errno.
  Result<Bytes, int> read_capped(std::size_t max);

 private:
  BoundedFile() = default;
  int fd_ = -1;
  int open_errno_ = 0;
  int stat_errno_ = 0;
  struct stat st_ {};
};

}  // namespace qdx
