/*
 * Covers the import of mail signatures, from parsing a source's settings and turning plain text
 * into HTML up to the finished JSON list. A signature file and its settings share an id: the file
 * name is the id, and the settings sit in a sibling folder as id plus ".source". The settings can
 * rename a signature, change its type or disable it; without usable settings the id serves as the
 * name and the text counts as plain.
 */
#include "desktop/import/signatures.h"

#include "unit/desktop/import/import_fixture.h"

namespace {

using namespace qdx::desktop::import;
using qdx::test::ImportHome;
namespace fs = std::filesystem;
using Json = qdx::shell::Json;

TEST(SignatureSource, Settings) {
  struct Row {
    const char* name;
    const char* text;
    const char* display;
    const char* mime;
    bool enabled;
  } rows[] = {
      {"defaults", "", "", "text/plain", true},
      {"sections ignored, last line wins",
       "[Data Source]\nDisplayName=Eins\n[Mail Signature]\r\nMimeType=Text/HTML\nDisplayName=Zwei\n", "Zwei",
       "text/html", true},
      {"only the exact false disables", "Enabled=false\n", "", "text/plain", false},
      {"False leaves it enabled", "Enabled=False\n", "", "text/plain", true},
      {"0 leaves it enabled", "Enabled=0", "", "text/plain", true},
      {"a later line enables again", "Enabled=false\nEnabled=true", "", "text/plain", true},
      {"trimmed lines", "  DisplayName=Mit Leer  \r\n\tEnabled=false \n", "Mit Leer", "text/plain", false},
      {"key not at the start", "X-DisplayName=no\nDisplayName = no", "", "text/plain", true},
  };
  // A key counts only at the start of the trimmed line with "=" directly behind it, so
  // "DisplayName = no" is passed over. A repeated key overwrites the earlier value, and the type
  // is lower-cased.
  for (const Row& r : rows) {
    SignatureSource s = parse_signature_source(r.text);
    EXPECT_EQ(s.display_name, r.display) << r.name;
    EXPECT_EQ(s.mime_type, r.mime) << r.name;
    EXPECT_EQ(s.enabled, r.enabled) << r.name;
  }
}

TEST(SignatureSource, PlainTextAsHtml) {
  // The ampersand has to be escaped before the angle brackets; the other way round, "<" would end
  // up as "&amp;lt;".
  EXPECT_EQ(plain_signature_html("A & B <c>\n"), "<div>A &amp; B &lt;c&gt;</div>");
  // Only the end is trimmed. Leading blanks and the carriage return stay, and just the line feed
  // becomes "<br>".
  EXPECT_EQ(plain_signature_html("  eins\r\nzwei\n\n"), "<div>  eins\r<br>zwei</div>");
  EXPECT_EQ(plain_signature_html("&lt;"), "<div>&amp;lt;</div>");
}

class Signatures : public ImportHome {
 protected:
  fs::path sig(const std::string& id, std::string_view content) {
    return put(".config/evolution/signatures/" + id, content);
  }
  void source(const std::string& id, std::string_view text) { put(".config/evolution/sources/" + id + ".source", text); }
  std::string list() { return call("list_mail_signatures").text; }
};

TEST_F(Signatures, SourcesDecideNameTypeAndEnabled) {
  sig("a", "Gruß\n-- \nA & B\n");
  sig("b", "  <b>fett</b>\n");
  source("b", "[Data Source]\nDisplayName=Geschäftlich\n[Mail Signature]\nMimeType=TEXT/html\n");
  sig("c", "aus");
  source("c", "Enabled=false\n");
  // Nothing but white space, so it is left out of the list.
  sig("d", " \n\t\n");
  sig("e", "leer benannt");
  source("e", "DisplayName=\n");
  // The stray byte becomes U+FFFD in the text, whereas in the settings it voids the whole source
  // and the name falls back to "f".
  sig("f", "ungültig \xff");
  source("f", "DisplayName=\xff\n");  // not UTF-8: no settings
  fs::create_directories(home_ / ".config/evolution/signatures/folder");
  // Links are followed here, unlike in the mail listings.
  fs::path target = put("elsewhere/sig", "verlinkt");
  fs::create_symlink(target, home_ / ".config/evolution/signatures/g");
  EXPECT_EQ(list(), R"([{"name":"a","html":"<div>Gruß<br>-- <br>A &amp; B</div>"},)"
                    R"({"name":"Geschäftlich","html":"  <b>fett</b>\n"},)"
                    R"({"name":"e","html":"<div>leer benannt</div>"},)"
                    R"({"name":"f","html":"<div>ungültig �</div>"},)"
                    R"({"name":"g","html":"<div>verlinkt</div>"}])");
}

TEST_F(Signatures, ConfigFolderChoice) {
  EXPECT_EQ(list(), "[]");
  sig("a", "home");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(list(), R"([{"name":"a","html":"<div>home</div>"}])");
  // A relative value is resolved against the working directory, hence the move to root_. That
  // directory belongs to the whole process and must be restored before TearDown deletes root_.
  put(root_ / "rel/evolution/signatures/b", "relative");
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  std::string got = list();
  fs::current_path(cwd);
  EXPECT_EQ(got, R"([{"name":"b","html":"<div>relative</div>"}])");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(list(), "[]");
}

TEST_F(Signatures, FirstFiftyByNameAndSizeLimit) {
  for (int i = 0; i < 60; ++i) {
    char id[8];
    // Two digits make name order equal number order; without the padding "s10" would sort before
    // "s2".
    std::snprintf(id, sizeof id, "s%02d", i);
    sig(id, id);
  }
  // Over 2 MiB: skipped, and still one of the fifty looked at.
  put_sized(".config/evolution/signatures/s00", 2'097'153, "big");
  put_sized(".config/evolution/signatures/s01", 2'097'152, "edge");
  Json j = ok_json(call("list_mail_signatures"));
  // The fifty are s00 to s49, and s00 is too large. s50 does not move up, which leaves 49 entries
  // ending in s49.
  ASSERT_EQ(j.size(), 49u);
  EXPECT_EQ(j[0]["name"], "s01");
  EXPECT_EQ(j[48]["name"], "s49");
}

}  // namespace
