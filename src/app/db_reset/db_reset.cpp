#include "app/db_reset/db_reset.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/sys_error.h"

namespace qdx::app::db_reset {
namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
}

}  // namespace

std::vector<fs::path> list_subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path p = dir / it->path().filename();
    if (is_folder(p)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> reset_candidates(const fs::path& data_dir) {
  std::vector<fs::path> out;
  if (fs::path first = data_dir / "databases" / "indexeddb"; is_folder(first)) out.push_back(first);
  for (const auto& a : list_subdirectories(data_dir / "storage"))
    for (const auto& b : list_subdirectories(a))
      if (fs::path c = b / "IndexedDB"; is_folder(c)) out.push_back(c);
  return out;
}

std::optional<std::string> request_reset(const std::optional<fs::path>& data_dir) {
  // The caller is told when no reset is pending after all: a reset that is
  // reported as requested but never happens leaves the user's data as it was.
  if (!data_dir) return std::string("Datenbank-Zurücksetzen nicht vorgemerkt: kein Datenordner");
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  const fs::path marker = *data_dir / kMarker;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "Datenbank-Zurücksetzen nicht vorgemerkt: " + system_error_text(errno);
  bool ok = ::write(fd, "1", 1) == 1;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return "Datenbank-Zurücksetzen nicht vorgemerkt: " + system_error_text(e);
  return std::nullopt;
}

void reset_local_database_at_start(const fs::path& data_dir) {
  std::error_code ec;
  // The marker goes first, so a reset that fails half-way is not repeated
  // at every start.
  fs::remove(data_dir / kMarker, ec);
  const fs::path backup = data_dir / kBackup;
  fs::remove_all(backup, ec);
  const auto candidates = reset_candidates(data_dir);
  for (std::size_t n = 0; n < candidates.size(); ++n) {
    const fs::path slot = backup / std::to_string(n);
    fs::create_directories(slot, ec);
    fs::rename(candidates[n], slot / "IndexedDB", ec);
    if (ec) fs::remove_all(candidates[n], ec);
  }
}

}  // namespace qdx::app::db_reset
