// Splitting text into lines as tools and signature files write them.
#pragma once

#include <string_view>
#include <vector>

namespace qdx {

// Lines end at a line feed; a carriage return before it is dropped. A final
// line feed ends the last line and starts none; empty text has no lines.
inline std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace qdx
