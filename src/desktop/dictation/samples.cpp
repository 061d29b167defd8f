/*
 * Turns the page's texts into the samples and language code that recognition takes, and the
 * recognised segments back into one answer, with no state kept between calls.
 */
#include "desktop/dictation/samples.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/unicode_text.h"

namespace qdx::desktop::dictation {

Result<std::vector<float>, std::string> decode_samples(std::string_view text) {
  auto bytes = base64_decode(trim_unicode_space(text), Base64Padding::Required);
  // Each sample takes four bytes. An empty recording passes this test and gives no samples;
  // recognise turns it down later.
  if (!bytes || bytes->size() % 4 != 0) return err(std::string("Aufnahme nicht lesbar"));
  if (bytes->size() > kMaxRecordingBytes) return err(std::string("Aufnahme zu lang"));
  std::vector<float> samples(bytes->size() / 4);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  for (std::size_t i = 0; i < samples.size(); ++i, b += 4) {
    // Assembled byte by byte, so the host's byte order and alignment do not matter: 00 00 80 3F
    // gives 0x3F800000, which is 1.0.
    std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                         std::uint32_t(b[3]) << 24;
    float v = std::bit_cast<float>(bits);
    // NaN is tested first: it compares false with both bounds and would slip through the clamp.
    samples[i] = std::isnan(v) ? 0.0f : v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
  }
  return samples;
}

std::string recognition_language(std::string_view lang) {
  // Without a separator the whole text is taken: "de-AT" and "de" both give "de".
  std::string_view code = lang.substr(0, lang.find_first_of("-_"));
  if (code.size() != 2) return "auto";
  std::string out;
  for (char c : code) {
    char l = ascii_lower(c);
    if (l < 'a' || l > 'z') return "auto";
    out += l;
  }
  return out;
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) {
    std::string text = utf8_lossy(s);
    std::string_view t = trim_unicode_space(text);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

}  // namespace qdx::desktop::dictation
