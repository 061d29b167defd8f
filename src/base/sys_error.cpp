#include "base/sys_error.h"

#include <cstring>
#include <string>

namespace qdx {
namespace {

// strerror_r comes in two flavours; both are thread-safe, unlike strerror.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pick(const char* s, const char*) { return s; }

}  // namespace

std::string system_error_text(int err) {
  char buf[256] = {};
  const char* msg = pick(strerror_r(err, buf, sizeof buf), buf);
  std::string text = msg && *msg ? msg : "Unknown error " + std::to_string(err);
  return text + " (os error " + std::to_string(err) + ")";
}

}  // namespace qdx
