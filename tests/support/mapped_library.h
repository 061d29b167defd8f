// Whether this process has a shared library of that name mapped: for tests
// that a library is opened only when it is first needed.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace qdx::test {

inline bool library_mapped(std::string_view file_name_start) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && std::string_view(line).substr(slash + 1).starts_with(file_name_start))
      return true;
  }
  return false;
}

}  // namespace qdx::test
