// One table of minisign cases for the one verifier and both of its
// callers: the privileged install mode (its texts are fixed) and the
// updater module (texts of its own). Plus signatures made by the minisign
// tool itself, so that our reading of the format is checked against the
// format's own writer.
#include "platform/minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "desktop/update/linux_update.h"
#include "shell/modules/updater.h"
#include "support/minisign_key.h"

namespace qdx {
namespace {

namespace fs = std::filesystem;
using test::b64;
using test::kMarker;
using test::TestKey;

constexpr const char* kMismatch = "Signatur passt nicht – Paket wird nicht installiert";
constexpr const char* kBad = "Signatur des Updates ungültig – nichts wurde behalten";
constexpr const char* kForeign = "Update mit einem fremden Schlüssel signiert – nichts wurde behalten";
constexpr const char* kOwnKey = "Update-Schlüssel des Programms unlesbar";

// Empty: success; ending in ": " a prefix; else the whole text.
void expect_text(const Result<Unit, std::string>& r, const std::string& want, const char* who, const char* label) {
  if (want.empty()) {
    EXPECT_TRUE(r) << who << ", " << label << ": " << (r ? "" : r.error());
    return;
  }
  ASSERT_FALSE(r) << who << ", " << label;
  if (want.ends_with(": "))
    EXPECT_TRUE(r.error().starts_with(want)) << who << ", " << label << ": " << r.error();
  else
    EXPECT_EQ(r.error(), want) << who << ", " << label;
  EXPECT_EQ(r.error().find(kMarker), std::string::npos) << who << ", " << label << ": " << r.error();
}

TEST(Minisign, OneTableForBothCallers) {
  const TestKey key;
  const TestKey other;  // same key id, other key
  const TestKey stranger("\x11\x12\x13\x14\x15\x16\x17\x18");
  TestKey renamed = key;  // the right key, but the file names another key id
  renamed.id = stranger.id;
  const std::string data = "Paketinhalt\n\x01\x02";
  const std::string good = key.sign(data);
  std::string tampered_comment = good;
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string no_space = good;
  no_space.replace(0, std::string_view("untrusted comment: ").size(), "untrusted comment:");
  const std::string pub = key.public_key_b64();
  const std::string pub_text = *base64_decode(pub);
  std::string pub_no_space = pub_text;
  pub_no_space.replace(0, std::string_view("untrusted comment: ").size(), "untrusted comment:");

  struct Case {
    const char* label;
    std::string sig;  // the signature text as a manifest or a .sig file holds it
    std::string pub;
    std::string install;  // verify_update_signature
    std::string updater;  // the updater module's verify_minisign
  } cases[] = {
      {"prehashed", b64(good), pub, "", ""},
      {"legacy", b64(key.sign(data, true)), pub, "", ""},
      {"CR LF line ends", b64(crlf), pub, "", ""},
      {"lines after the fourth", b64(good + "noch eine Zeile\n"), pub, "", ""},
      {"other key, same id", b64(other.sign(data)), pub, kMismatch, kBad},
      {"other key id", b64(stranger.sign(data)), pub, kMismatch, kForeign},
      {"right key, other key id", b64(renamed.sign(data)), pub, kMismatch, kForeign},
      {"other data", b64(key.sign(data + "x")), pub, kMismatch, kBad},
      {"trusted comment changed", b64(tampered_comment), pub, kMismatch, kBad},
      {"unknown algorithm", b64(key.sign(data, false, "Xy")), pub, "Signatur ungültig: ", kBad},
      {"truncated file", b64(good.substr(0, 120)), pub, "Signatur ungültig: ", kBad},
      {"not a signature", b64(std::string(kMarker) + "\n"), pub, "Signatur ungültig: ", kBad},
      {"comment prefix without its space", b64(no_space), pub, "Signatur ungültig: ", kBad},
      {"outer text not base64", std::string(kMarker) + "!", pub, "Signatur nicht lesbar: ", kBad},
      {"key not minisign", b64(good), b64(std::string("untrusted comment: x\n") + kMarker + "\n"),
       "Schlüssel ungültig: ", kOwnKey},
      {"key comment without its space", b64(good), b64(pub_no_space), "Schlüssel ungültig: ", kOwnKey},
  };
  for (const auto& c : cases) {
    expect_text(verify_update_signature(data, c.sig, c.pub), c.install, "install", c.label);
    expect_text(shell::modules::verify_minisign(data, c.sig, c.pub), c.updater, "updater", c.label);
  }
}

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

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Minisign, BothCallersAcceptTheToolsOwnSignatures) {
  ASSERT_TRUE(command_exists("minisign")) << "minisign is not installed (tools/install-deps.sh installs it)";
  std::string tmpl = (fs::temp_directory_path() / "qdx-minisign-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "paket.deb", std::ios::binary) << "deb-Inhalt";
  ASSERT_EQ(std::system(("cd '" + tmpl + "' && minisign -G -W -p pub -s sec >/dev/null && " +
                         "minisign -S -s sec -m paket.deb -x pre.sig >/dev/null && " +
                         "minisign -S -l -s sec -m paket.deb -x leg.sig >/dev/null")
                            .c_str()),
            0);
  const std::string pub = base64_encode(read_text(dir / "pub"));
  for (const char* sig : {"pre.sig", "leg.sig"}) {
    const std::string text = base64_encode(read_text(dir / sig));
    auto r = verify_update_signature("deb-Inhalt", text, pub);
    EXPECT_TRUE(r) << sig << ": " << r.error();
    EXPECT_FALSE(verify_update_signature("deb-Inhalx", text, pub)) << sig;
    auto u = shell::modules::verify_minisign("deb-Inhalt", text, pub);
    EXPECT_TRUE(u) << sig << ": " << u.error();
    EXPECT_FALSE(shell::modules::verify_minisign("deb-Inhalx", text, pub)) << sig;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qdx
