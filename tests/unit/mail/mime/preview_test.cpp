/*
 * Checks how the raw octets of a text part become a one-line preview. preview_text gets octets
 * plus a TextPartRef with transfer encoding, charset and an HTML flag; its rows cover undoing the
 * encoding, converting to UTF-8, stripping markup, dropping quotes and signature, collapsing white
 * space and cutting to length. html_to_text and decode_entities are also tested alone, where
 * blanks that the preview would collapse stay visible.
 */
#include "mail/mime/preview.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::mail::mime {
namespace {

TextPartRef plain_ref(std::string encoding = "7bit", std::string charset = "utf-8") {
  return {"1", std::move(encoding), std::move(charset), false};
}
// Differs from plain_ref in the last flag only, which turns on tag stripping and entity decoding.
TextPartRef html_ref(std::string encoding = "7bit", std::string charset = "utf-8") {
  return {"1", std::move(encoding), std::move(charset), true};
}

// n counts copies, not bytes: 200 copies of a two-byte character are 400 bytes. Zero or less gives
// an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Base64 in 76-character lines, as senders write it.
std::string base64_lines(std::string_view bytes) {
  std::string b64 = base64_encode(bytes), out;
  // substr stops at the end of the text, so the last line may be shorter; it gets its CRLF too. A
  // full line takes 78 octets and carries 57 bytes.
  for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

TEST(Preview, OneLineOfRunningText) {
  struct Row {
    const char* name;
    std::string octets;
    TextPartRef part;
    std::string out;
  };
  // The rows fix the order of steps. References are decoded after tags are removed, so escaped
  // angle brackets survive as text, but before quoted lines are dropped, so an escaped > at the
  // start of a line still marks a quote. A byte order mark outranks the declared us-ascii; that
  // literal passes its length because it holds zero bytes.
  const Row rows[] = {
      {"quotes, empty lines and signature dropped",
       "Hallo Welt,\r\n\r\n> zitiert\r\n  >> auch zitiert\r\nzweite Zeile\r\n-- \r\nSignatur", plain_ref(),
       "Hallo Welt, zweite Zeile"},
      {"html with head and entities",
       "<html><head><title>T</title></head><body><p>Hallo&nbsp;Welt &amp; mehr</p></body></html>", html_ref(),
       "Hallo Welt & mehr"},
      {"style element dropped", "<style>p { color: red }</style><p>Text</p>", html_ref(), "Text"},
      {"style in upper case with attributes", "<STYLE TYPE=x>a</STYLE>b", html_ref(), "b"},
      {"style without closing tag", "<p>vorher</p><style>p { }", html_ref(), "vorher"},
      {"header is an ordinary tag", "<header>Kopf</header>", html_ref(), "Kopf"},
      {"scripts is an ordinary tag", "<scripts>x</scripts>", html_ref(), "x"},
      {"numeric references", "&#228; &#xE4; &#XE4;", html_ref(), "\xC3\xA4 \xC3\xA4 \xC3\xA4"},
      {"bad numeric references stay", "&#0; &#xD800; &#123456789; &#x;", html_ref(),
       "&#0; &#xD800; &#123456789; &#x;"},
      {"named, then retried in lower case", "&Auml; &AUML;", html_ref(), "\xC3\x84 \xC3\xA4"},
      {"unknown names stay", "&unbekannt; AT&T", html_ref(), "&unbekannt; AT&T"},
      {"name of 33 bytes stays", "&" + repeat("a", 33) + ";", html_ref(), "&" + repeat("a", 33) + ";"},
      {"decoded text is not read again", "&lt;b&gt; &amp;amp;", html_ref(), "<b> &amp;"},
      {"plain text keeps < and &", "a < b & c", plain_ref(), "a < b & c"},
      {"in html a < swallows the rest", "a < b & c", html_ref(), "a"},
      {"html-escaped quote is a quote", "<p>Neu</p>\n&gt; alt", html_ref(), "Neu"},
      {"cut UTF-8 character at the end", "Hallo \xC3", plain_ref(), "Hallo"},
      {"only quoted lines", "> a\n>> b\n", plain_ref(), ""},
      {"white space runs collapse", "a\t\tb\xC2\xA0\xC2\xA0" "c\r\n\r\nd", plain_ref(), "a b c d"},
      {"only an exact -- ends the text", "Text\n-- x\nmehr\n--\nSig", plain_ref(), "Text -- x mehr"},
      {"quoted-printable html",
       "<div dir=3D\"ltr\">Hallo Team,<br><br>anbei der Bericht.</div>=\r\n<div>Gr=C3=BC=C3=9Fe</div>",
       html_ref("quoted-printable"), "Hallo Team, anbei der Bericht. Gr\xC3\xBC\xC3\x9F" "e"},
      {"quoted-printable latin-1", "Gr=FC=DFe aus M=FCnchen", plain_ref("quoted-printable", "iso-8859-1"),
       "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen"},
      {"base64 utf-16 with BOM", base64_lines(std::string("\xFF\xFEH\0i\0", 6)), plain_ref("base64", "us-ascii"),
       "Hi"},
      {"500 characters give the first 200", repeat("abcde", 100), plain_ref(), repeat("abcde", 40)},
      {"cut right after a blank leaves no blank", repeat("x", 199) + " yyy", plain_ref(), repeat("x", 199)},
  };
  // Trimming follows the cut: 199 x and a blank fill the 200 characters, then the blank goes and
  // 199 remain.
  for (const Row& r : rows) EXPECT_EQ(preview_text(r.octets, r.part), r.out) << r.name;
}

TEST(Preview, Base64CutAtTheFetchLimit) {
  // 2048 octets of base64 lines, cut inside a two-byte character.
  std::string octets = base64_lines(repeat("\xC3\xA4", 1000)).substr(0, 2048);
  std::string bytes = decode_part_body(octets, "base64");
  // 2048 octets hold 26 full lines of 78 and 20 characters more, so 1996 base64 characters or 1497
  // bytes: 748 whole characters and one lead byte. The bound 1536 is three quarters of 2048, as if
  // there were no line ends.
  EXPECT_LE(bytes.size(), 1536u);
  EXPECT_EQ(bytes.size() % 2, 1u);  // the last character is cut
  // The limit of 200 characters is reached long before the broken one, so only the short text
  // below shows it being dropped.
  EXPECT_EQ(preview_text(octets, plain_ref("base64")), repeat("\xC3\xA4", 200));
  // A short text cut the same way loses the broken character.
  EXPECT_EQ(preview_text(base64_lines("Gr\xC3\xBC\xC3").substr(0, 8), plain_ref("base64")), "Gr\xC3\xBC");
}

TEST(Preview, MarkupAndReferencesAlone) {
  EXPECT_EQ(html_to_text("a<b>c"), "a c");
  EXPECT_EQ(html_to_text("x<head"), "x ");
  EXPECT_EQ(html_to_text("<script>if (a > b) {}</script>c"), " c");
  // A comment is handled like a tag that ends at the first >, and its rest stays as text. One
  // leading blank replaces the tag, the other is the one after that >.
  EXPECT_EQ(html_to_text("<!-- a > b -->c"), "  b -->c");
  EXPECT_EQ(decode_entities("&;"), "&;");
  // 10FFFF is the highest Unicode code point; a reference above it is left as written.
  EXPECT_EQ(decode_entities("&#x10FFFF;&#x110000;"), "\xF4\x8F\xBF\xBF&#x110000;");
  EXPECT_EQ(decode_entities("&#12345678;&#99999;"), "&#12345678;\xF0\x98\x9A\x9F");
  EXPECT_EQ(decode_entities("&amp"), "&amp");
  // The first & starts no reference and is copied; reading resumes at the second, which does.
  EXPECT_EQ(decode_entities("&&amp;"), "&&");
}

}  // namespace
}  // namespace qdx::mail::mime
