/*
 * Tests UTF-8 repair, decoding and encoding on hand-written byte sequences. Repaired text must
 * itself pass is_valid_utf8, and one character of each length from one to four bytes must survive
 * decoding and encoding. Input that cannot be decoded or encoded comes last.
 */
#include "base/unicode_text.h"

#include <string>

#include <gtest/gtest.h>

namespace qdx {
namespace {

const std::string R = "\xEF\xBF\xBD";

// One U+FFFD per maximal ill-formed subpart, as Unicode and the WHATWG
// decoder replace.
TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  struct Row {
    const char* what;
    std::string in, out;
  };
  // A subpart ends before the first byte that cannot continue it. E2 82 starts a valid sequence
  // and is replaced once; A0 cannot follow ED, so ED A0 80 gives three.
  const Row rows[] = {
      {"valid text stays", "Grüße €", "Grüße €"},
      {"lone continuation byte", "a\x80z", "a" + R + "z"},
      {"truncated three-byte sequence is one replacement", "a\xE2\x82z", "a" + R + "z"},
      {"truncated at the end", "a\xF0\x9F\x98", "a" + R},
      {"overlong two-byte form: two replacements", "\xC0\xAF", R + R},
      {"surrogate: three replacements", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead byte", "\xFF", R},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(utf8_lossy(r.in), r.out) << r.what;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(r.in))) << r.what;
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  std::string s = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::u32string cps;
  EXPECT_TRUE(for_each_code_point(s, [&](char32_t c) { cps.push_back(c); }));
  EXPECT_EQ(cps, (std::u32string{U'a', 0xE4, 0x20AC, 0x1F600}));
  std::string back;
  for (char32_t c : cps) append_utf8(back, c);
  EXPECT_EQ(back, s);
  std::size_t i = 0;
  EXPECT_FALSE(decode_utf8("\xC3", i));
  // A failed decode leaves the index in place, so a caller that skips bad bytes must advance it
  // itself.
  EXPECT_EQ(i, 0u);
  std::string lone;
  append_utf8(lone, 0xD800);
  EXPECT_EQ(lone, R);
}

}  // namespace
}  // namespace qdx
