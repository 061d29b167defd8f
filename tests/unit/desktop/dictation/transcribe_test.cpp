/*
 * Runs speech recognition against a tiny generated model and compares the answers as text that
 * opens with "ok" or "err". Synthetic sound is packed as base64 floats and sent through the
 * command call, while a few tests go straight to transcribe, load_model and the thread count. The
 * model file is shared by the whole suite, and a model once loaded outlives the test that loaded
 * it. What the model recognises in the tones is not fixed, so the tests check the form of the
 * answer or compare two answers with each other.
 */
#include "desktop/dictation/transcribe.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "support/whisper_model.h"
#include "unit/desktop/dictation/dictation_fixture.h"
#include "unit/desktop/desktop_env.h"

namespace qdx::desktop::dictation {
namespace {

namespace fs = std::filesystem;

// A second of something like speech: two tones and a little noise.
std::vector<float> recording(float seconds = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(16000 * seconds));
  // The seed is fixed, so two calls give the same samples bit for bit; tests that compare answers
  // depend on that.
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Unsigned arithmetic wraps at 32 bits, which is what keeps this generator going.
    noise = noise * 1664525u + 1013904223u;
    const float t = static_cast<float>(i) / 16000.0f;
    // The shift leaves 24 bits, so the noise lies within 0.025 of zero and the sum stays below 0.4
    // + 0.2 + 0.025 = 0.625 in size, inside the range from -1 to 1.
    v[i] = 0.4f * std::sin(2 * 3.14159f * 220 * t) + 0.2f * std::sin(2 * 3.14159f * 1250 * t) +
           0.05f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
  }
  return v;
}

std::string base64_of(const std::vector<float>& v) {
  std::string bytes;
  for (float f : v) {
    auto bits = std::bit_cast<std::uint32_t>(f);
    // Lowest byte first, whatever the machine's own order: 1.0f is 0x3F800000 and becomes 00 00 80
    // 3F.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(bits >> (8 * i) & 0xFF);
  }
  return base64_encode(bytes);
}

// The model is generated once per run; the process keeps the model it
// loaded, so the test that starts without a model file must come first.
class Transcription : public qdx::test::DesktopEnv {
 public:
  static void SetUpTestSuite() {
    test::quiet_single_processor();
    // The process id keeps test runs at the same time from overwriting or removing each other's
    // model.
    model_file_ = fs::temp_directory_path() / ("qdx-whisper-model-" + std::to_string(::getpid()) + ".bin");
    ASSERT_TRUE(qdx::test::write_tiny_whisper_model(model_file_));
  }
  static void TearDownTestSuite() { fs::remove(model_file_); }

  // Puts the model where the command looks for it. Once the process holds a model, the later tests
  // need this only when they are run on their own, for example with a filter.
  void put_model() {
    fs::path dest = root_ / "data/app.quendarimox.desktop/whisper/ggml-base-q5_1.bin";
    fs::create_directories(dest.parent_path());
    fs::copy_file(model_file_, dest, fs::copy_options::overwrite_existing);
  }

  static std::string transcribe_call(const std::string& samples, const std::string& lang) {
    return test::transcribe_call({{"samples", samples}, {"lang", lang}});
  }
  // The test:: qualifier matters here: inside the class the plain name finds these overloads, and
  // this one would call itself without end.
  static std::string transcribe_call(qdx::shell::Json args) { return test::transcribe_call(std::move(args)); }

  static inline fs::path model_file_;
};

TEST_F(Transcription, WithoutModelThenPutInPlaceWithoutRestart) {
  const std::string audio = base64_of(recording());
  unset("XDG_DATA_HOME");
  unset("HOME");
  // With neither variable set there is no data folder to name, which is a different error from a
  // folder without a model.
  EXPECT_EQ(transcribe_call(audio, "de"),
            "err Kein Datenordner: HOME fehlt");
  set("XDG_DATA_HOME", root_ / "data");
  EXPECT_EQ(transcribe_call(audio, "de"), "err Sprachmodell fehlt");
  // A folder in the model's place is no model either.
  fs::create_directories(root_ / "data/app.quendarimox.desktop/whisper/ggml-base-q5_1.bin");
  EXPECT_EQ(transcribe_call(audio, "de"), "err Sprachmodell fehlt");
  // The folder has to go first, because copy_file does not replace a folder with a file.
  fs::remove(root_ / "data/app.quendarimox.desktop/whisper/ggml-base-q5_1.bin");

  put_model();
  std::string answer = transcribe_call(audio, "de");
  // Searching backwards from position 0 can only match at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(answer.rfind("ok \"", 0), 0u) << answer;
  // Loaded once: the file may go, recognition goes on.
  fs::remove_all(root_ / "data");
  EXPECT_EQ(transcribe_call(audio, "de"), answer);
}

TEST_F(Transcription, RecognisesInTheGivenOrDetectedLanguage) {
  put_model();
  const std::string audio = base64_of(recording());
  // Upper case, region and script parts, a three-letter code and an underscore must not make the
  // call fail.
  for (const char* lang : {"EN-us", "de-DE", "auto", "", "deu", "zh_Hant"}) {
    std::string answer = transcribe_call(audio, lang);
    EXPECT_EQ(answer.rfind("ok \"", 0), 0u) << lang << ": " << answer;
  }
  // The text is trimmed and has no blanks doubled, whatever the model made.
  auto text = transcribe(recording(), "auto");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::string(qdx::trim_ascii_space(*text)));
  EXPECT_EQ(text->find("  "), std::string::npos);
}

TEST_F(Transcription, NanSamplesRecogniseAsSilence) {
  put_model();
  std::vector<float> with_nan = recording(), with_zero = recording();
  // From 100 in steps of 997 this touches 16 of the 16000 samples, the last at 15055; both copies
  // change at the same places.
  for (std::size_t i = 100; i < with_nan.size(); i += 997) {
    with_nan[i] = std::numeric_limits<float>::quiet_NaN();
    with_zero[i] = 0.0f;
  }
  EXPECT_EQ(transcribe_call(base64_of(with_nan), "en"), transcribe_call(base64_of(with_zero), "en"));
}

TEST_F(Transcription, RecordingAndArgumentFailures) {
  put_model();
  // A null want stands for an error text made by the dispatcher, of which only the opening is
  // checked. The recording that is too long has 7,680,004 bytes, or 1,920,001 floats: one sample
  // more than 120 seconds at 16000 a second.
  struct Case {
    const char* name;
    qdx::shell::Json args;
    const char* want;
  } cases[] = {
      {"empty recording", {{"samples", ""}, {"lang", "de"}},
       "err Umschrift fehlgeschlagen: leere Aufnahme"},
      {"not base64", {{"samples", "AAAA*AAA"}, {"lang", "de"}}, "err Aufnahme nicht lesbar"},
      {"line break inside", {{"samples", "AAAA\nAAAA"}, {"lang", "de"}}, "err Aufnahme nicht lesbar"},
      {"too long", {{"samples", base64_encode(std::string(7'680'004, '\0'))}, {"lang", "de"}},
       "err Aufnahme zu lang"},
      {"lang missing", {{"samples", ""}}, nullptr},
      {"samples not text", {{"samples", 5}, {"lang", "de"}}, nullptr},
  };
  for (const Case& c : cases) {
    std::string answer = transcribe_call(c.args);
    if (c.want)
      EXPECT_EQ(answer, c.want) << c.name;
    else  // the dispatcher's own argument errors
      EXPECT_EQ(answer.rfind("err invalid args `", 0), 0u) << c.name << ": " << answer;
  }
}

TEST_F(Transcription, CallsAtTheSameTimeBothFinish) {
  put_model();
  const std::string audio = base64_of(recording());
  // Without launch::async the library may put the call off until get(), and the two would then run
  // one after the other.
  auto first = std::async(std::launch::async, [&] { return transcribe_call(audio, "en"); });
  auto second = std::async(std::launch::async, [&] { return transcribe_call(audio, "en"); });
  std::string a = first.get(), b = second.get();
  EXPECT_EQ(a.rfind("ok \"", 0), 0u) << a;
  EXPECT_EQ(a, b);
}

TEST_F(Transcription, ModelThatDoesNotLoad) {
  write(root_ / "bad.bin", "this is no model");
  auto bad = load_model(root_ / "bad.bin");
  ASSERT_FALSE(bad);
  // The library's own complaint, without the name of its function.
  EXPECT_EQ(bad.error(), "Sprachmodell nicht ladbar: invalid model data (bad magic)");

  auto missing = load_model(root_ / "none.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Sprachmodell nicht ladbar: ", 0), 0u);

  // The explicit length of 10 keeps the NUL and what follows it; a plain literal would end at
  // "model". The path must be refused, not cut short at the NUL.
  auto nul = load_model(fs::path(std::string("model\0.bin", 10)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().rfind("Sprachmodell nicht ladbar: ", 0), 0u);

  auto good = load_model(model_file_);
  EXPECT_TRUE(good) << good.error();
}

TEST_F(Transcription, ThreadsAreTheProcessorsThisProcessMayUse) {
  EXPECT_EQ(recognition_threads(), 1);  // pinned to one above
  // One to four processors give as many threads, more are capped at four, and a count of 0 or -1
  // gives four as well.
  const std::pair<int, int> cases[] = {{-1, 4}, {0, 4}, {1, 1}, {3, 3}, {4, 4}, {5, 4}, {8, 4}, {256, 4}};
  for (auto [processors, threads] : cases) EXPECT_EQ(recognition_threads_for(processors), threads) << processors;
}

}  // namespace
}  // namespace qdx::desktop::dictation
