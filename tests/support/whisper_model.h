// A tiny speech model in whisper.cpp's model file format with random
// weights: the multilingual vocabulary (so the special and language tokens
// and language detection work), a short text context and a few small layers.
// Loading and recognition run for real on it; what it recognises is noise.
// Plain C++: the tests that use it need no whisper header for it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qdx::test {

struct TinyWhisperModel {
  std::int32_t n_text_ctx = 24;
  std::int32_t n_state = 32;  // audio and text
  std::int32_t n_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_layer = 1;
  std::uint32_t seed = 1;
  // Without the token " ", recognition with blank suppression throws inside
  // the library: a model for the tests of a recognition that ends abnormally.
  bool blank_token = true;
};

// Writes the model file (about 4 MB); false when the file cannot be written.
bool write_tiny_whisper_model(const std::filesystem::path& file, const TinyWhisperModel& m = {});

}  // namespace qdx::test
