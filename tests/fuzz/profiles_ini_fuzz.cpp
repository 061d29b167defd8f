// Fuzzes the profiles.ini reader: any text parses without a crash, and
// every name, key and value stays on one line with its ends trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode_text.h"
#include "desktop/import/thunderbird.h"
#include "fuzz_target.h"

namespace profiles_ini_target {

namespace {

void check_trimmed(std::string_view s) {
  if (s.find('\n') != std::string_view::npos) std::abort();
  if (qdx::is_valid_utf8(s) && qdx::trim_unicode_space(s).size() != s.size()) std::abort();
}

}  // namespace

QDX_FUZZ_TARGET(profiles_ini) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& section : qdx::desktop::import::parse_profiles_ini(text)) {
    if (section.name.find('\n') != std::string_view::npos) std::abort();
    for (const auto& [key, value] : section.entries) {
      check_trimmed(key);
      check_trimmed(value);
      if (key.find('=') != std::string_view::npos) std::abort();
      if (section.first(key) == nullptr) std::abort();
    }
  }
  return 0;
}

}  // namespace profiles_ini_target
