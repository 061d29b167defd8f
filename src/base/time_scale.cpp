/*
 * Reads a scale factor from the environment on the first call and applies a caller's factor to
 * durations.
 */
#include "base/time_scale.h"

#include <cstdlib>

namespace qdx {

double time_scale() {
  static const double factor = [] {
    const char* s = std::getenv("QDX_TIME_SCALE");
    if (!s || !*s) return 1.0;
    char* end = nullptr;
    double f = std::strtod(s, &end);
    // Trailing text voids the whole value ("2x" gives 1); the negated test also catches NaN.
    if (end == s || *end || !(f > 0)) return 1.0;
    return f;
  }();
  return factor;
}

std::chrono::milliseconds scale_duration(std::chrono::milliseconds d, double factor) {
  auto v = static_cast<long long>(static_cast<double>(d.count()) * factor);
  return std::chrono::milliseconds(v < 1 ? 1 : v);
}

}  // namespace qdx
