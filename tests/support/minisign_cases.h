// One table of minisign cases for both callers of the one verifier: the
// privileged install mode (its texts are fixed) and the updater module
// (texts of its own). Each caller's test runs its own column, so that a
// row added here reaches both. Plus signatures made by the minisign tool
// itself, so that our reading of the format is checked against the
// format's own writer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/result.h"
#include "support/minisign_key.h"

namespace qdx::test {

struct MinisignCase {
  const char* label;
  std::string sig;  // the signature text as a manifest or a .sig file holds it
  std::string pub;
  // Empty: success; ending in ": " a prefix; else the whole text.
  std::string install;  // verify_update_signature
  std::string updater;  // the updater module's verify_minisign
};

struct MinisignTable {
  std::string data;  // what every row's signature is checked over
  std::vector<MinisignCase> cases;
};

inline MinisignTable minisign_table() {
  constexpr const char* kMismatch = "Signatur passt nicht – Paket wird nicht installiert";
  constexpr const char* kBad = "Signatur des Updates ungültig – nichts wurde behalten";
  constexpr const char* kForeign = "Update mit einem fremden Schlüssel signiert – nichts wurde behalten";
  constexpr const char* kOwnKey = "Update-Schlüssel des Programms unlesbar";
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
  std::string pub_no_space = *base64_decode(pub);
  pub_no_space.replace(0, std::string_view("untrusted comment: ").size(), "untrusted comment:");

  return {data,
          {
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
          }};
}

inline void expect_minisign_text(const Result<Unit, std::string>& r, const std::string& want, const char* label) {
  if (want.empty()) {
    EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error());
    return;
  }
  ASSERT_FALSE(r) << label;
  if (want.ends_with(": "))
    EXPECT_TRUE(r.error().starts_with(want)) << label << ": " << r.error();
  else
    EXPECT_EQ(r.error(), want) << label;
  EXPECT_EQ(r.error().find(kMarker), std::string::npos) << label << ": " << r.error();
}

// Files the minisign tool wrote: a public key and a prehashed and a legacy
// signature over "deb-Inhalt", each as the base64 text a manifest holds.
// Nothing when the tool is missing or failed.
struct ToolSignatures {
  std::string data = "deb-Inhalt";
  std::string pub;
  std::vector<std::pair<const char*, std::string>> sigs;  // name, text
};

inline std::optional<ToolSignatures> tool_signatures() {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) return std::nullopt;
  std::string tmpl = (fs::temp_directory_path() / "qdx-minisign-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  const fs::path dir = tmpl;
  ToolSignatures out;
  std::ofstream(dir / "paket.deb", std::ios::binary) << out.data;
  const bool made = std::system(("cd '" + tmpl + "' && minisign -G -W -p pub -s sec >/dev/null && " +
                                 "minisign -S -s sec -m paket.deb -x pre.sig >/dev/null && " +
                                 "minisign -S -l -s sec -m paket.deb -x leg.sig >/dev/null")
                                    .c_str()) == 0;
  if (made) {
    out.pub = b64(read(dir / "pub"));
    for (const char* sig : {"pre.sig", "leg.sig"}) out.sigs.emplace_back(sig, b64(read(dir / sig)));
  }
  fs::remove_all(dir);
  if (!made) return std::nullopt;
  return out;
}

}  // namespace qdx::test
