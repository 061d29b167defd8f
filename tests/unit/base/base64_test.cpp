#include "base/base64.h"

#include <gtest/gtest.h>

namespace qdx {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\0", 3)), "//4A");
}

TEST(Base64, DecodesStrictAndLenientPadding) {
  struct Row {
    const char* text;
    Base64Padding padding;
    std::optional<std::string> out;
  };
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
  };
  for (const Row& r : rows) EXPECT_EQ(base64_decode(r.text, r.padding), r.out) << r.text;
}

}  // namespace
}  // namespace qdx
