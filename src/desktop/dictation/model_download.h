// The speech model of local dictation comes from the product's web host
// once: fetched whole into memory, checked against the published SHA-256
// digest, and only then put in place with one rename, so that whoever
// looks at the model path sees no file or the complete, verified one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time_scale.h"

namespace qdx::desktop::dictation {

struct ModelDownloadLimits {
  std::chrono::milliseconds connect{30'000};
  // No byte from the host for this long ends the download.
  std::chrono::milliseconds stall{60'000};
  std::size_t max_model = 419'430'400;  // 400 MiB
  // The size progress is measured against when the host names none (57 MiB).
  std::size_t assumed_size = 59'768'832;
  // A digest file is one line; this is far beyond any.
  std::size_t max_digest_file = std::size_t{1} << 20;

  static ModelDownloadLimits standard(double factor = time_scale()) {
    ModelDownloadLimits l;
    l.connect = scale_duration(l.connect, factor);
    l.stall = scale_duration(l.stall, factor);
    return l;
  }
};

struct ModelDownload {
  std::string url;  // the model; its digest file is this with ".sha256" after the path
  std::filesystem::path path;  // where the verified model goes
  ModelDownloadLimits limits = ModelDownloadLimits::standard();
};

// Where the model goes: "whisper/ggml-base-q5_1.bin" in the application
// data folder, computed anew on each call; the failure text when that
// folder is unknown.
Result<std::filesystem::path, std::string> dictation_model_path();

// The model's address on the product's web host; QDX_DICTATION_MODEL_URL
// replaces it for tests, and only with an https URL on a loopback host.
std::string dictation_model_url();

// The digest file's address: ".sha256" appended to the URL's path, before
// any query or fragment.
std::string digest_url(std::string_view model_url);

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The first white-space-separated word of a digest file, ASCII lower case;
// the body is read in the charset its Content-Type names (UTF-8 if none).
// Empty when the body holds no word.
std::string expected_digest(std::string_view body, std::string_view content_type);

// Whether a model is in place: a regular file, symbolic links followed.
bool model_present(const std::filesystem::path& path);

// Fetches, verifies and places the model unless one is present; percent
// gets 1 to 100, each value once, as the body arrives. One download at a
// time: a second call waits for the first and then finds its model.
// The failure is the German text for the caller.
Result<Unit, std::string> download_model(const ModelDownload& d, const std::function<void(int)>& percent);

}  // namespace qdx::desktop::dictation
