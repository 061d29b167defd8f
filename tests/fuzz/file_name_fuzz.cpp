// Fuzzes the attachment-name path: whatever header value or name arrives,
// the local name is valid UTF-8, never empty, has no path separator and at
// most 150 characters; the type check never crashes on either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "desktop/files/file_names.h"
#include "fuzz_target.h"

namespace file_name_target {

namespace {

void check(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) std::abort();
  if (!qdx::is_valid_utf8(name)) std::abort();
  std::size_t chars = 0;
  qdx::for_each_code_point(name, [&](char32_t) { ++chars; });
  if (chars > qdx::desktop::files::kMaxFileNameChars) std::abort();
  (void)qdx::desktop::files::extension_allowed(name);
}

}  // namespace

QDX_FUZZ_TARGET(file_name) {
  std::string value(reinterpret_cast<const char*>(data), size);
  std::string decoded = qdx::desktop::files::read_file_name_header({{"x-file-name", value}});
  check(qdx::desktop::files::sanitize_file_name(decoded));
  check(qdx::desktop::files::sanitize_file_name(value));
  (void)qdx::desktop::files::extension_allowed(value);
  return 0;
}

}  // namespace file_name_target
