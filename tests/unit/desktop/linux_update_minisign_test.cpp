// Signatures made by the minisign tool itself, so that our reading of the
// format is checked against the format's own writer. A binary of its own:
// where the tool is missing it fails without hiding the rest of the update
// tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/base64.h"
#include "desktop/linux_update.h"

namespace qdx {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpdateSignature, AcceptsMinisignToolSignatures) {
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
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qdx
