// The dictation recording decoder, the language reduction and the segment
// joiner on raw text: no crash, and what they give holds the invariants
// the recogniser relies on.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.h"
#include "desktop/dictation/samples.h"
#include "fuzz_target.h"

namespace samples_target {

using namespace qdx::desktop::dictation;

QDX_FUZZ_TARGET(samples) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto samples = decode_samples(text)) {
    if (samples->size() * 4 > kMaxRecordingBytes) std::abort();
    for (float v : *samples)
      if (std::isnan(v) || v < -1.0f || v > 1.0f) std::abort();
  }
  std::string lang = recognition_language(text);
  if (lang != "auto" && (lang.size() != 2 || lang[0] < 'a' || lang[0] > 'z' || lang[1] < 'a' || lang[1] > 'z'))
    std::abort();

  // Segments split at NUL bytes, as the library hands over C strings.
  std::vector<std::string> segments;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = std::min(text.find('\0', at), text.size());
    segments.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string joined = join_segments(segments);
  if (!qdx::is_valid_utf8(joined) || qdx::trim_unicode_space(joined) != joined)
    std::abort();
  return 0;
}

}  // namespace samples_target
