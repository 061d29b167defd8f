// The recording the page sends for transcription, and the language it
// names: plain text handling, no speech library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qdx::desktop::dictation {

// 120 s of 16 kHz mono as 32-bit floats.
inline constexpr std::size_t kMaxRecordingBytes = 7'680'000;

// Standard base64 (padding required) of little-endian 32-bit floats, with
// white space allowed only around it. Values are clamped to -1 … 1, and a
// NaN becomes 0: one NaN would spoil the spectrogram of its whole window.
// Fails with "Aufnahme nicht lesbar" or "Aufnahme zu lang".
Result<std::vector<float>, std::string> decode_samples(std::string_view text);

// The two-letter code before the first "-" or "_", lower case; "auto" for
// anything else ("deu", "", "d").
std::string recognition_language(std::string_view lang);

// The answer from the segment texts in order: each decoded as UTF-8 with
// U+FFFD for what is ill-formed, trimmed, the empty ones dropped, the rest
// joined with one blank.
std::string join_segments(const std::vector<std::string>& segments);

}  // namespace qdx::desktop::dictation
