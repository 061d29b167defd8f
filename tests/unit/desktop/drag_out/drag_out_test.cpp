/*
 * Checks the parts below the drag commands on real files in a temporary folder: building file
 * URIs, staging a file under a new id, finding it again from that id, and choosing the drag
 * picture. An id comes from outside when it is resolved, so the tests cover its form, what lies in
 * its folder and where links lead. Errors are compared by their exact text, since callers get that
 * text as the answer.
 */
#include "desktop/drag_out/drag_out.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/sys_error.h"

namespace qdx::desktop::drag_out {
namespace {

namespace fs = std::filesystem;

TEST(FileUri, EncodesEveryByteButTheUnreserved) {
  struct Case {
    const char* what;
    std::string path, uri;
  };
  // Slashes, ASCII letters, digits and the four marks - . _ ~ stay; any other byte becomes a
  // percent sign and two upper-case hex digits. The work goes byte by byte, so ä, which is C3 A4
  // in UTF-8, gives %C3%A4.
  const Case cases[] = {
      {"space and umlaut", "/c/quendarimox-ziehen/1-2/Bericht März.pdf",
       "file:///c/quendarimox-ziehen/1-2/Bericht%20M%C3%A4rz.pdf"},
      {"unreserved stay", "/a/~x_y.z-1/AZaz09", "file:///a/~x_y.z-1/AZaz09"},
      {"URI delimiters", "/a/b+c&d=e;f,g@h:i!j'(k)*l#m?n%o",
       "file:///a/b%2Bc%26d%3De%3Bf%2Cg%40h%3Ai%21j%27%28k%29%2Al%23m%3Fn%25o"},
      {"controls, quote, backslash", "/a/\t\n\\\"<>", "file:///a/%09%0A%5C%22%3C%3E"},
      // Bytes that are no UTF-8 stay the bytes they are, not U+FFFD.
      {"Latin-1 home folder", "/home/j\xf6rg/.cache/a.pdf", "file:///home/j%F6rg/.cache/a.pdf"},
      {"stray and cut-off bytes", "/x/\xff\xfe/\xc3", "file:///x/%FF%FE/%C3"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.what;
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qdx-drag-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    // One level below root_, so that a test can place files outside the staging folder and still
    // have them cleaned up.
    dir_ = root_ / "quendarimox-ziehen";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the next line runs.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_, dir_;
};

TEST_F(Staging, StagesUnderAFreshIdAndRefusesBlockedTypes) {
  auto id = stage_file(dir_, "report.pdf", Bytes{'%', 'P', 'D', 'F'});
  ASSERT_TRUE(id) << id.error();
  // Hex digits without a leading zero, a dash, then exactly eight hex digits.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[1-9a-f][0-9a-f]*-[0-9a-f]{8}"))) << *id;
  EXPECT_EQ(read(dir_ / *id / "report.pdf"), "%PDF");
  auto other = stage_file(dir_, "report.pdf", Bytes{'x'});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);

  // The name is the sanitized one.
  auto cut = stage_file(dir_, "../../etc/passwd.txt", Bytes{});
  ASSERT_TRUE(cut);
  // Only the last part of the given name is left, so the file cannot land outside its id folder.
  EXPECT_TRUE(fs::is_regular_file(dir_ / *cut / "passwd.txt"));

  EXPECT_EQ(stage_file(dir_, "tool.sh", Bytes{'x'}).error(), "blocked");
  // Two reports and passwd.txt; the blocked script left no folder behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);

  // A staging folder that cannot be made: the system's text.
  write(root_ / "file", "");
  // A plain file stands where a folder is needed, hence ENOTDIR.
  EXPECT_EQ(stage_file(root_ / "file", "a.pdf", Bytes{}).error(), system_error_text(ENOTDIR));
}

TEST_F(Staging, ResolvesOnlyStagedRegularFilesInsideTheFolder) {
  auto id = stage_file(dir_, "Bericht März.pdf", Bytes{'x'});
  ASSERT_TRUE(id);
  auto found = resolve_staged_file(dir_, *id);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir_ / *id / "Bericht März.pdf");

  for (const char* bad : {"../x", "-1f", "", "abc/def", "ABC-12 ", "1-Z"})
    EXPECT_EQ(resolve_staged_file(dir_, bad).error(), "Kennung ungültig") << bad;
  // Each character is a valid hex digit, so it is the length alone that is refused.
  EXPECT_EQ(resolve_staged_file(dir_, std::string(65, 'a')).error(), "Kennung ungültig");
  // A well-formed id with no folder gets past the form check and ends in the system's error.
  EXPECT_EQ(resolve_staged_file(dir_, "18c3a0f1e2d4b000-0a3f9b12").error(), system_error_text(ENOENT));

  // Neither a folder nor a dangling link is a staged file.
  fs::create_directories(dir_ / "1-1" / "sub");
  EXPECT_EQ(resolve_staged_file(dir_, "1-1").error(), "Datei fehlt");
  // The missing target would lie inside the staging folder, so the answer is about the file, not
  // about a forbidden path.
  fs::create_symlink(dir_ / "1-1" / "nowhere", dir_ / "1-1" / "dangling");
  EXPECT_EQ(resolve_staged_file(dir_, "1-1").error(), "Datei fehlt");

  // A link to a file outside is refused; one to a staged file is followed.
  write(root_ / "secret.txt", "s");
  fs::create_directories(dir_ / "2-2");
  fs::create_symlink(root_ / "secret.txt", dir_ / "2-2" / "secret.txt");
  EXPECT_EQ(resolve_staged_file(dir_, "2-2").error(), "Pfad nicht erlaubt");
  fs::create_directories(dir_ / "3-3");
  fs::create_symlink(dir_ / *id / "Bericht März.pdf", dir_ / "3-3" / "link.pdf");
  // The answer is the path of the link itself, not of the file it leads to.
  EXPECT_EQ(resolve_staged_file(dir_, "3-3").value(), dir_ / "3-3" / "link.pdf");
}

TEST(DragPreview, UsesOnlyPngsOfTheAllowedSize) {
  auto builtin = builtin_drag_image();
  Bytes fallback(builtin.begin(), builtin.end());
  // The size must hold before the bytes below are read by position.
  ASSERT_EQ(fallback.size(), 1207u);
  const Bytes sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_TRUE(std::equal(sig.begin(), sig.end(), fallback.begin()));
  // IHDR: 64 x 64, 8 bits, RGBA.
  EXPECT_EQ(Bytes(fallback.begin() + 16, fallback.begin() + 26), (Bytes{0, 0, 0, 64, 0, 0, 0, 64, 8, 6}));

  // Builds n bytes that open with the PNG signature and are zero after it. For n = 7 the signature
  // is cut off, and the min keeps the copy inside the buffer.
  auto png_of = [&](std::size_t n) {
    Bytes b(n, 0);
    std::copy(sig.begin(), sig.begin() + std::min(n, sig.size()), b.begin());
    return b;
  };
  EXPECT_EQ(drag_preview(std::nullopt), fallback);
  EXPECT_EQ(drag_preview(png_of(7)), fallback);
  EXPECT_EQ(drag_preview(png_of(262'145)), fallback);
  // Eleven bytes are within the size limits, so it is the missing PNG signature that brings the
  // fallback.
  EXPECT_EQ(drag_preview(Bytes{0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0}), fallback);
  EXPECT_EQ(drag_preview(png_of(8)), png_of(8));
  // Both limits are inclusive: 8 bytes, the bare signature, up to 262,144 bytes, which is 256 KiB.
  EXPECT_EQ(drag_preview(png_of(262'144)), png_of(262'144));
}

}  // namespace
}  // namespace qdx::desktop::drag_out
