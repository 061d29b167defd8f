// The URL splitter on raw text: no crash, and what it gives holds the
// invariants the checks rely on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = qdx::parse_url(text)) {
    for (char c : u->scheme)
      if (c >= 'A' && c <= 'Z') std::abort();
    bool special = u->scheme == "http" || u->scheme == "https" || u->scheme == "ws" || u->scheme == "wss" ||
                   u->scheme == "ftp";
    if (special) {
      if (!u->host || u->host->empty() || u->path.empty() || u->path[0] != '/') std::abort();
      for (char c : *u->host)
        if ((c >= 'A' && c <= 'Z') || c == '\\' || c == '\t' || c == '\n' || static_cast<unsigned char>(c) >= 0x80)
          std::abort();
    }
  }
  for (char c : qdx::fragment_percent_encode(text))
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
  return 0;
}
