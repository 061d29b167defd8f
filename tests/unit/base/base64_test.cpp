/*
 * Tests Base64 in both directions: fixed encodings, a table of texts that are decoded or refused
 * under each padding rule, and a round trip over all byte values.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace qdx {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The length is given because the string would otherwise stop at the zero byte.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\0", 3)), "//4A");
}

TEST(Base64, DecodesStrictAndLenientPadding) {
  struct Row {
    const char* text;
    Base64Padding padding;
    std::optional<std::string> out;
  };
  // Optional takes full padding or none, but not part of it. In Zh== the h leaves the bits 0001
  // over after the byte f, and such bits must be zero, as in Zg==.
  const Row rows[] = {
      {"Zm9vYg==", Base64Padding::Required, "foob"},
      {"Zm9vYg==", Base64Padding::Optional, "foob"},
      {"Zm9vYg", Base64Padding::Optional, "foob"},
      {"Zm9vYg", Base64Padding::Required, std::nullopt},
      {"", Base64Padding::Optional, ""},
      {"plain words", Base64Padding::Optional, std::nullopt},
      {"Zm9v!", Base64Padding::Optional, std::nullopt},
      {"Z", Base64Padding::Optional, std::nullopt},
      {"Zm9vY===", Base64Padding::Optional, std::nullopt},
      {"Zm9vYg=", Base64Padding::Optional, std::nullopt},
      // stray bits in the last group
      {"Zh==", Base64Padding::Optional, std::nullopt},
      {"Zh==", Base64Padding::Required, std::nullopt},
      {"Zm9v\n", Base64Padding::Required, std::nullopt},
      {"Zm8=", Base64Padding::Required, "fo"},
      {"Zg=", Base64Padding::Required, std::nullopt},
      {"Zm9v=", Base64Padding::Required, std::nullopt},
      {"Zg==Zg==", Base64Padding::Required, std::nullopt},
      {"Zg==Zg==", Base64Padding::Optional, std::nullopt},
      {"=", Base64Padding::Required, std::nullopt},
      {"Z===", Base64Padding::Optional, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(base64_decode(r.text, r.padding), r.out) << r.text;
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths 256 down to 252 leave remainders 1, 0, 2, 1 and 0 when divided by three, so each
  // padding case occurs.
  for (std::size_t n = 0; n <= 4; ++n) {
    std::string bytes = all.substr(0, all.size() - n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
  }
}

}  // namespace
}  // namespace qdx
