// A recognition that ends abnormally, in a process of its own: the model
// it loads stays for the process, and so does the refusal after it.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "desktop/dictation/transcribe.h"
#include "support/whisper_model.h"
#include "unit/desktop/desktop_env.h"
#include "unit/desktop/dictation/dictation_fixture.h"

namespace qdx::desktop::dictation {
namespace {

class AbnormalRecognition : public qdx::test::DesktopEnv {};

TEST_F(AbnormalRecognition, IsAnsweredAndRefusesLaterCalls) {
  test::quiet_single_processor();
  qdx::test::TinyWhisperModel broken;
  broken.blank_token = false;  // blank suppression throws std::out_of_range
  auto file = root_ / "data/app.quendarimox.desktop/whisper/ggml-base-q5_1.bin";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(qdx::test::write_tiny_whisper_model(file, broken));

  // A second of samples of 0.25 (bytes 00 00 80 3E): shorter ones are not
  // recognised at all.
  std::string bytes;
  for (int i = 0; i < 16000; ++i) bytes += std::string("\x00\x00\x80\x3E", 4);
  const std::string second = base64_encode(bytes);
  std::string first = test::transcribe_call({{"samples", second}, {"lang", "de"}});
  EXPECT_EQ(first.rfind("err Spracherkennung abgebrochen: ", 0), 0u) << first;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(test::transcribe_call({{"samples", second}, {"lang", "de"}}), "err Spracherkennung belegt");
  auto direct = transcribe(std::vector<float>(16000, 0.1f), "auto");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "Spracherkennung belegt");
}

}  // namespace
}  // namespace qdx::desktop::dictation
