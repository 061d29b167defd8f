// The eM Client export sniffing over a file of the input's bytes, placed
// behind a run of filler that the first two bytes choose, so that the
// 64 KiB boundary is met. A file is taken exactly when its first 65,536
// bytes, lower-cased in ASCII, hold one of the markers: decoding the text
// as UTF-8 with replacements neither makes nor hides ASCII.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "desktop/import/emclient.h"
#include "fuzz_check.h"
#include "fuzz_target.h"

namespace emclient_sniff_target {

namespace {

constexpr std::size_t kSniffed = 65'536;

bool sniff(const std::string& bytes) {
  static const int fd = ::memfd_create("sniff", MFD_CLOEXEC);
  CHECK(fd >= 0);
  CHECK(::ftruncate(fd, 0) == 0);
  CHECK(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return qdx::desktop::import::sniff_emclient_export("/proc/self/fd/" + std::to_string(fd));
}

bool has_marker(std::string_view bytes) {
  std::string lower = qdx::to_ascii_lower(bytes.substr(0, kSniffed));
  for (std::string_view m : {"<accounts", "<signatures", "<general-settings"})
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace

QDX_FUZZ_TARGET(emclient_sniff) {
  if (size < 2) return 0;
  std::size_t filler = std::min<std::size_t>(kSniffed, (std::size_t{data[0]} << 8 | data[1]) * 2);
  std::string bytes = std::string(filler, 'x') + std::string(reinterpret_cast<const char*>(data + 2), size - 2);
  bool taken = sniff(bytes);
  CHECK(taken == has_marker(bytes));
  // What follows the first 64 KiB is never read.
  if (bytes.size() < kSniffed) bytes.resize(kSniffed, 'x');
  CHECK(sniff(bytes.substr(0, kSniffed) + "<accounts>") == taken);
  return 0;
}

}  // namespace emclient_sniff_target
