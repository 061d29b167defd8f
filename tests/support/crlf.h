// Message text in tests: lines joined with CR LF, the way messages travel.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qdx::test {

// Every line ends with CR LF, the last one too.
inline std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    out.append(l);
    out += "\r\n";
  }
  return out;
}

}  // namespace qdx::test
