// Local transcription against whisper-cli on the same model and audio; run
// through bench/dictation_bench.sh, which builds whisper-cli and compares.
//   dictation_bench prepare DIR SECONDS   the generated model and a WAV
//   dictation_bench run DIR               one recognition: "ms tokens text"
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/dictation/transcribe.h"
#include "support/whisper_model.h"

namespace fs = std::filesystem;
using qdx::desktop::dictation::transcribe;

namespace {

constexpr std::uint32_t kRate = 16000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dictation_bench: %s\n", what.c_str());
  std::_Exit(1);
}

// Tones and a little noise, as in the unit tests, but of any length.
std::vector<float> audio(double seconds) {
  std::vector<float> v(static_cast<std::size_t>(kRate * seconds));
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < v.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const float t = static_cast<float>(i) / kRate;
    v[i] = 0.4f * std::sin(2 * 3.14159f * 220 * t) + 0.2f * std::sin(2 * 3.14159f * 1250 * t) +
           0.05f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
  }
  return v;
}

// 32-bit float WAV: both sides read the very same sample values.
void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(v >> (8 * i) & 0xFF));
}
void write_wav(const fs::path& file, const std::vector<float>& v) {
  std::ofstream out(file, std::ios::binary);
  const auto data = static_cast<std::uint32_t>(v.size() * 4);
  out << "RIFF";
  put(out, 36 + data, 4);
  out << "WAVEfmt ";
  put(out, 16, 4);
  put(out, 3, 2);  // IEEE float
  put(out, 1, 2);
  put(out, kRate, 4);
  put(out, kRate * 4, 4);
  put(out, 4, 2);
  put(out, 32, 2);
  out << "data";
  put(out, data, 4);
  out.write(reinterpret_cast<const char*>(v.data()), data);
}
std::vector<float> read_wav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44) die("no WAV: " + file.string());
  std::vector<float> v((bytes.size() - 44) / 4);
  std::memcpy(v.data(), bytes.data() + 44, v.size() * 4);
  return v;
}

// The generated vocabulary's text tokens all hold one "w" ("w123").
int tokens(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == 'w';
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: prepare DIR SECONDS | run DIR");
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  const fs::path model = dir / "data/app.quendarimox.desktop/whisper/ggml-base-q5_1.bin";
  if (mode == "prepare") {
    fs::create_directories(model.parent_path());
    if (!qdx::test::write_tiny_whisper_model(model)) die("cannot write the model");
    write_wav(dir / "audio.wav", audio(argc > 3 ? std::atof(argv[3]) : 10));
    return 0;
  }
  if (mode != "run") die("unknown mode " + mode);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const std::vector<float> samples = read_wav(dir / "audio.wav");
  // An empty recording loads the model and stops before recognising: the
  // timed call below is inference only, as whisper-cli's total less its load.
  auto loaded = transcribe({}, "en");
  if (loaded || loaded.error().find("leere Aufnahme") == std::string::npos) die("model not loaded");
  auto t0 = std::chrono::steady_clock::now();
  auto text = transcribe(samples, "en");
  auto t1 = std::chrono::steady_clock::now();
  if (!text) die(text.error());
  std::printf("%.1f %d %s\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), tokens(*text),
              text->c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
