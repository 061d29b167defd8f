// The verifier's verdicts; what its two callers answer for them is
// tested beside each caller, over one table (support/minisign_cases.h).
#include "platform/minisign.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/minisign_cases.h"

namespace qdx::platform {
namespace {

using test::TestKey;

TEST(Minisign, VerdictsNameWhatDiffers) {
  const TestKey key, stranger("\x21\x22\x23\x24\x25\x26\x27\x28");
  const std::string data = "Daten";
  auto pk = minisign::parse_public_key(*base64_decode(key.public_key_b64()));
  ASSERT_TRUE(pk);
  auto verdict = [&](const std::string& sig_file, std::string_view bytes) {
    auto sig = minisign::parse_signature(sig_file);
    EXPECT_TRUE(sig) << sig.error();
    return sig ? minisign::verify(bytes, *sig, *pk) : minisign::Verdict::Unavailable;
  };
  std::string comment_changed = key.sign(data);
  comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:9");
  EXPECT_EQ(verdict(key.sign(data), data), minisign::Verdict::Valid);
  EXPECT_EQ(verdict(key.sign(data), "Datem"), minisign::Verdict::DataMismatch);
  EXPECT_EQ(verdict(stranger.sign(data), data), minisign::Verdict::OtherKey);
  EXPECT_EQ(verdict(comment_changed, data), minisign::Verdict::CommentMismatch);
  auto sig = minisign::parse_signature(key.sign(data, false, "ED", "file:a.deb\tx"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->trusted_comment, "file:a.deb\tx");
  EXPECT_TRUE(sig->prehashed);
}

TEST(Minisign, TheToolsOwnSignaturesVerify) {
  auto made = test::tool_signatures();
  ASSERT_TRUE(made) << "minisign is not installed (tools/install-deps.sh installs it)";
  auto pk = minisign::parse_public_key(*base64_decode(made->pub));
  ASSERT_TRUE(pk) << pk.error();
  for (const auto& [name, text] : made->sigs) {
    auto sig = minisign::parse_signature(*base64_decode(text));
    ASSERT_TRUE(sig) << name << ": " << sig.error();
    EXPECT_EQ(minisign::verify(made->data, *sig, *pk), minisign::Verdict::Valid) << name;
    EXPECT_EQ(minisign::verify("deb-Inhalx", *sig, *pk), minisign::Verdict::DataMismatch) << name;
  }
}

}  // namespace
}  // namespace qdx::platform
