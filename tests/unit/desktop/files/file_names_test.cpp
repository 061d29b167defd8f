/*
 * Pins how a file name is read from request headers, cleaned and judged by its extension, with
 * request bodies and path splitting beside it. A dropped header value comes back as an empty
 * string, which sanitize_file_name turns into "Anhang", so the two can be chained without a check
 * between them. The larger tests are tables of input and expected result.
 */
#include "desktop/files/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace qdx::desktop::files {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// Escapes are decoded to bytes, and the result is then made valid UTF-8: %C3%A4 joins into one
// character, while the lone byte %E4 becomes U+FFFD. An escape needs two hex digits, so "%+1b"
// stays as text.
TEST(FileNameHeader, DecodesPercentEscapesAndKeepsMalformedOnes) {
  const Case cases[] = {
      {"report%20Q3.pdf", "report Q3.pdf"},
      {"%C3%A4.txt", "\xC3\xA4.txt"},
      {"%E4", "\xEF\xBF\xBD"},
      {"a%4", "a%4"},
      {"%zz", "%zz"},
      {"%+1b", "%+1b"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"x%2", "x%2"},
      {"%2f%2F", "//"},
      {"tab\there", "tab\there"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_file_name_header({{"x-file-name", c.in}}), c.out) << c.in;
}

// One raw non-ASCII byte, line feed or DEL empties the whole value instead of being cut out of it.
TEST(FileNameHeader, DropsMissingEmptyAndNonAsciiValues) {
  EXPECT_EQ(read_file_name_header({}), "");
  EXPECT_EQ(read_file_name_header({{"x-file-name", ""}}), "");
  EXPECT_EQ(read_file_name_header({{"x-file-name", "b\xC3\xA4r.txt"}}), "");
  EXPECT_EQ(read_file_name_header({{"x-file-name", "a\nb"}}), "");
  EXPECT_EQ(read_file_name_header({{"x-file-name", "a\x7F"}}), "");
  EXPECT_EQ(read_file_name_header({{"content-type", "x"}, {"X-File-Name", "a.pdf"}}), "a.pdf");
  EXPECT_EQ(sanitize_file_name(read_file_name_header({{"x-file-name", "\xC3\xA4"}})), "Anhang");
}

TEST(SanitizeFileName, Table) {
  const std::string letters200(200, 'a');
  // An overlong name keeps a short extension, lower-cased, and loses stem: 146 letters plus ".pdf"
  // make 150. With five dots after 145 letters, the cut at 146 leaves one dot, which is trimmed,
  // so that result has 149. The literal is split after \x9F because "e" would be read as a further
  // hex digit.
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"dir/", "Anhang"},
      {"", "Anhang"},
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"q\"<>|.txt", "q____.txt"},
      {"\xE2\x80\xAEgpj.exe", "_gpj.exe"},
      {"\xE2\x80\xAD" "x", "_x"},
      {std::string("a\x01\x1F\x7F", 4) + "\xC2\x85" + "b", "a____b"},
      {"  ..hidden.txt. ", "hidden.txt"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},
      {"...", "Anhang"},
      {"con.txt", "_con.txt"},
      {"LPT1", "_LPT1"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"Com9.x", "_Com9.x"},
      {"console.txt", "console.txt"},
      {"com10.txt", "com10.txt"},
      {"com0", "com0"},
      {"Gr\xC3\xBC\xC3\x9F" "e.PDF", "Gr\xC3\xBC\xC3\x9F" "e.PDF"},
      {letters200 + ".PDF", std::string(146, 'a') + ".pdf"},
      {letters200 + "." + std::string(25, 'b'), std::string(150, 'a')},
      {letters200, std::string(150, 'a')},
      {std::string(145, 'a') + "....." + std::string(10, 'c') + ".TXT", std::string(145, 'a') + ".txt"},
      {"\xC3\xA4" + std::string(160, 'x') + ".\xC3\x84", "\xC3\xA4" + std::string(147, 'x') + ".\xC3\xA4"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, CountsCharactersNotBytes) {
  std::string umlauts;
  for (int i = 0; i < 160; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(sanitize_file_name(umlauts), truncate_chars(umlauts, 150));
  // 150 characters of two bytes each; a limit in bytes would have stopped at 75 of them.
  EXPECT_EQ(truncate_chars(umlauts, 150).size(), 300u);
}

TEST(ExtensionAllowed, Table) {
  // Only the last extension counts, once trailing dots and spaces are gone. E2 84 AA is the Kelvin
  // sign, which lower-cases to "k" and so completes "lnk".
  const std::pair<std::string, bool> cases[] = {
      {"setup.EXE", false},         {"setup.exe .. .", false}, {"tool.desktop", false},
      {"x.settingcontent-ms", false}, {"report.pdf.exe", false}, {"a.AppImage", false},
      {"a.ln\xE2\x84\xAA", false},  {"archive.tar.gz", true},  {".bashrc", true},
      {"README", true},             {"report.exe.pdf", true},  {"exe", true},
      {".exe", true},               {"a.exe2", true},          {"a.", true},
  };
  for (const auto& [name, allowed] : cases) EXPECT_EQ(extension_allowed(name), allowed) << name;
}

TEST(RequestBody, RawBytesOrJsonByteArray) {
  Bytes raw{0, 255, 10};
  EXPECT_EQ(request_body_bytes(raw).value(), raw);
  EXPECT_TRUE(request_body_bytes(Bytes{}).value().empty());
  EXPECT_EQ(request_body_bytes(Json::array({104, 105})).value(), (Bytes{'h', 'i'}));
  // Numbers just outside 0 to 255 and fractions are refused, not wrapped or rounded; as a byte,
  // 256 would become 0.
  for (Json bad : {Json::array({256}), Json::array({-1}), Json::array({1.5}), Json("hi"), Json::object()}) {
    auto r = request_body_bytes(bad);
    ASSERT_FALSE(r.ok()) << bad.dump();
    EXPECT_NE(r.error().find("invalid"), std::string::npos) << r.error();
  }
}

TEST(PathComponent, LastComponent) {
  EXPECT_EQ(last_path_component("a/b\\c"), "c");
  EXPECT_EQ(last_path_component("abc"), "abc");
  EXPECT_EQ(last_path_component("abc/"), "");
}

}  // namespace
}  // namespace qdx::desktop::files
