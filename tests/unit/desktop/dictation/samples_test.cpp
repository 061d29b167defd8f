/*
 * Checks the steps around speech recognition that need no model: turning a base64 recording into
 * float samples, reducing a language tag to a code, and joining recognised segments into one text.
 * The tests are independent of each other and share only le_floats, which builds recordings byte
 * by byte. Most checks are tables whose rows name the input and the exact result or error text, so
 * a new edge case is one more row.
 */
#include "desktop/dictation/samples.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/base64.h"

namespace qdx::desktop::dictation {
namespace {

std::string le_floats(std::initializer_list<float> values) {
  std::string bytes;
  for (float v : values) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    // The shift binds tighter than the mask, so the lowest byte comes first: 0.25 is 0x3E800000
    // and becomes 00 00 80 3E.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(bits >> (8 * i) & 0xFF);
  }
  return bytes;
}

TEST(DictationSamples, DecodesAndChecksTheRecording) {
  const std::string one = base64_encode(le_floats({0.25f}));  // "AACAPg=="
  // Blanks are accepted around the text but not inside it. In "AACAPh==" the last letter sets a
  // bit that belongs to no byte, which a strict decoder refuses. The last row is both too long and
  // no multiple of four bytes, and its error shows that the shape is checked before the length.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: accepted
  } cases[] = {
      {"one sample", one, nullptr},
      {"empty recording", "", nullptr},
      {"only white space", " \n\t", nullptr},
      {"line break at the end", one + "\n", nullptr},
      {"blanks around, CRLF", "  " + one + "\r\n", nullptr},
      {"no-break space around", "\u00A0" + one + "\u3000", nullptr},
      {"line break inside", one.substr(0, 4) + "\n" + one.substr(4), "Aufnahme nicht lesbar"},
      {"padding left out", one.substr(0, 6), "Aufnahme nicht lesbar"},
      {"stray bits in the last group", "AACAPh==", "Aufnahme nicht lesbar"},
      {"URL-safe alphabet", base64_encode(le_floats({-1.0f})).replace(0, 1, "-"), "Aufnahme nicht lesbar"},
      {"two bytes", base64_encode("ab"), "Aufnahme nicht lesbar"},
      {"six bytes", base64_encode("abcdef"), "Aufnahme nicht lesbar"},
      {"exactly 120 s", base64_encode(std::string(kMaxRecordingBytes, '\0')), nullptr},
      {"one sample more", base64_encode(std::string(kMaxRecordingBytes + 4, '\0')), "Aufnahme zu lang"},
      {"two bytes more", base64_encode(std::string(kMaxRecordingBytes + 2, '\0')), "Aufnahme nicht lesbar"},
  };
  for (const Case& c : cases) {
    auto r = decode_samples(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
  EXPECT_EQ(*decode_samples(one), std::vector<float>{0.25f});
  // 120 seconds at 16,000 samples a second are 1,920,000 samples of four bytes each.
  EXPECT_EQ(decode_samples(base64_encode(std::string(kMaxRecordingBytes, '\0')))->size(), 1'920'000u);
}

TEST(DictationSamples, ClampsValuesAndTurnsNanIntoSilence) {
  const float inf = std::numeric_limits<float>::infinity();
  auto r = decode_samples(base64_encode(le_floats({-0.5f, 1.0f, -1.0f, 1.5f, -7.0f, inf, -inf,
                                                   std::numeric_limits<float>::quiet_NaN(), -0.0f})));
  ASSERT_TRUE(r);
  // A NaN left in the result would fail here, since it equals nothing. The sign of the last zero
  // is not tested, because 0.0 and -0.0 compare equal.
  EXPECT_EQ(*r, (std::vector<float>{-0.5f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 0.0f, -0.0f}));
  // Little-endian whatever the machine: 0x3F800000 is 1.0.
  EXPECT_EQ(*decode_samples(base64_encode(std::string("\x00\x00\x80\x3F", 4))), std::vector<float>{1.0f});
}

TEST(DictationSamples, ReducesTheLanguageToTwoLetters) {
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {
      {"de", "de"},     {"de-DE", "de"},  {"DE", "de"},      {"EN-us", "en"},   {"zh_Hant", "zh"},
      {"pt-BR-x", "pt"}, {"auto", "auto"}, {"", "auto"},      {"d", "auto"},     {"deu", "auto"},
      {"-de", "auto"},  {"d1", "auto"},   {"é", "auto"},     {"de de", "auto"}, {"_", "auto"},
  };
  // What stands before the first "-" or "_" must be exactly two ASCII letters, else the result is
  // "auto". "é" fails although it takes two bytes in UTF-8, and a blank does not separate, so "de
  // de" fails too.
  for (const Case& c : cases) EXPECT_EQ(recognition_language(c.lang), c.want) << c.lang;
}

TEST(DictationSamples, JoinsTrimmedSegmentTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    const char* want;
  } cases[] = {
      {"leading blanks", {" Hallo Welt.", " Wie geht's?"}, "Hallo Welt. Wie geht's?"},
      {"only blank segments", {" ", "", "\n"}, ""},
      {"no segments", {}, ""},
      {"blank between is dropped", {"eins ", "  ", " zwei"}, "eins zwei"},
      {"Unicode white space", {"\u3000drei\u00A0", "\u2003vier"}, "drei vier"},
      {"ill-formed UTF-8", {" gr\xC3", "\xFF"}, "gr\uFFFD \uFFFD"},
  };
  // Each segment is trimmed, empty ones are dropped before joining so that no double blank
  // appears, and broken UTF-8 is replaced by U+FFFD rather than passed on.
  for (const Case& c : cases) EXPECT_EQ(join_segments(c.segments), c.want) << c.name;
}

}  // namespace
}  // namespace qdx::desktop::dictation
