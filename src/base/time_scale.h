// The one time-limit setting: QDX_TIME_SCALE, a factor on every limit of
// the program (tests run the long waits in milliseconds). Each part of the
// program keeps its own limits struct and fills it from this factor.
#pragma once

#include <chrono>

namespace qdx {

// Read from the environment once; 1 when unset or not a positive number.
double time_scale();
// At least 1 ms, so that a tiny factor never turns a wait into none.
std::chrono::milliseconds scale_duration(std::chrono::milliseconds d, double factor);

}  // namespace qdx
