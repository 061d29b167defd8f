/*
 * Checks how the charset labels found in mail are resolved and how bytes under such a label become
 * UTF-8. One table sends labels through charset_encoding_name alone; the other two give
 * decode_charset raw bytes with a label and look at the resulting text. That text is also read
 * back with the base helpers is_valid_utf8 and decode_utf8, so a result has to be well-formed as
 * well as equal to the expected one. The tests share no state but the constant below, and each
 * failure prints the label or the name of its row.
 */
#include "mail/mime/charset.h"

#include <gtest/gtest.h>

#include "base/unicode_text.h"

namespace qdx::mail::mime {
namespace {

// U+FFFD in UTF-8. It is a std::string and not a bare literal so that rows can join it to literals
// with +, on either side.
const std::string kFffd = "\xEF\xBF\xBD";

// The lookup ignores case and strips ASCII white space at both ends, so " \tutf-8\r\n" still finds
// utf-8. The C function isspace would also accept the vertical tab; the last row makes sure that
// the lookup does not.
TEST(Charset, LabelsAsMailSendsThem) {
  struct Row {
    const char* label;
    // Empty for a label that is not known. That is different from the name "replacement", which is
    // a successful lookup: utf-7 gives nothing, iso-2022-kr gives "replacement", and
    // decode_charset treats the two differently.
    std::optional<std::string_view> encoding;
  };
  // The expected name is that of the decoder in use, often not the label's own. So iso-8859-1 and
  // us-ascii both give windows-1252, gb2312 gives gbk, and utf-16 without a byte order gives
  // utf-16le.
  const Row rows[] = {
      {"utf-8", "utf-8"},
      {"UTF8", "utf-8"},
      {" \tutf-8\r\n", "utf-8"},
      {"unicode-1-1-utf-8", "utf-8"},
      {"iso-8859-1", "windows-1252"},
      {"ISO_8859-1:1987", "windows-1252"},
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ascii", "windows-1252"},
      {"windows-1252", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"iso-8859-15", "iso-8859-15"},
      {"l9", "iso-8859-15"},
      {"iso-8859-11", "windows-874"},
      {"koi8-r", "koi8-r"},
      {"koi8-ru", "koi8-u"},
      {"shift_jis", "shift_jis"},
      {"Shift-JIS", "shift_jis"},
      {"windows-31j", "shift_jis"},
      {"euc-jp", "euc-jp"},
      {"iso-2022-jp", "iso-2022-jp"},
      {"gb2312", "gbk"},
      {"GBK", "gbk"},
      {"gb18030", "gb18030"},
      {"big5", "big5"},
      {"big5-hkscs", "big5"},
      {"euc-kr", "euc-kr"},
      {"ks_c_5601-1987", "euc-kr"},
      {"utf-16", "utf-16le"},
      {"utf-16le", "utf-16le"},
      {"utf-16be", "utf-16be"},
      {"x-user-defined", "x-user-defined"},
      {"iso-2022-kr", "replacement"},
      {"hz-gb-2312", "replacement"},
      {"iso-2022-cn", "replacement"},
      {"utf-7", std::nullopt},
      {"utf-32", std::nullopt},
      {"x-unbekannt", std::nullopt},
      {"", std::nullopt},
      {"\vutf-8", std::nullopt},  // not ASCII white space
  };
  for (const Row& r : rows) EXPECT_EQ(charset_encoding_name(r.label), r.encoding) << r.label;
}

TEST(Charset, DecodesAsTheStandardSays) {
  struct Row {
    const char* name;
    // Only a proposal to the decoder. A byte-order mark at the start of the bytes overrides it,
    // even for a label that means "replacement", and the mark itself is left out of the text. An
    // empty or unknown label falls back to UTF-8 with replacement characters.
    const char* label;
    // A std::string because UTF-16 rows contain NUL bytes. Those rows pass the length as well,
    // since building from a literal alone stops at the first NUL. Some literals are cut in two
    // because a hex escape swallows all hex digits behind it: "\xAA" "b" in one piece would be a
    // single escape.
    std::string bytes;
    // The number of U+FFFD matters, not just their presence. In UTF-8 a cut but so far valid
    // sequence counts once: E2 82 before "A" gives one. Bytes that can't start or continue a
    // sequence count singly: ED may not be followed by A0, so ED A0 80 gives three.
    std::string out;
  };
  // After an error an ASCII byte must not be lost. Shift_JIS 81 20 gives U+FFFD and then the
  // blank. In gb18030 81 30 81 20 the fourth byte fails, so only the first 81 is replaced, 30 is
  // read again as "0", and 81 20 fails in its turn. The four-byte limit is exact: E3 32 9A 35 is
  // 98*12600 + 2*1260 + 25*10 + 5 = 1237575, less 189000 is 0xFFFFF, plus 0x10000 is U+10FFFF; one
  // step further is an error.
  const Row rows[] = {
      // single-byte
      {"windows-1252 incl. bytes Windows leaves unassigned", "windows-1252", "\x80\x81\x8D\x8F\x90\x9D\x9F",
       "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8"},
      {"iso-8859-1 is windows-1252", "iso-8859-1", "\xE4\x80", "\xC3\xA4\xE2\x82\xAC"},
      {"us-ascii with 8-bit bytes", "us-ascii", "M\xFC" "ller", "M\xC3\xBCller"},
      {"iso-8859-15 euro and oe", "ISO-8859-15", "\xA4\xBD", "\xE2\x82\xAC\xC5\x93"},
      {"koi8-r", "koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"koi8-u short u", "koi8-u", "\xAE", "\xD1\x9E"},
      {"windows-1251", "cp1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"windows-1253 unassigned 0xAA", "windows-1253", "a\xAA" "b", "a" + kFffd + "b"},
      {"windows-874 unassigned and C1", "windows-874", "\xDB\x81", kFffd + "\xC2\x81"},
      {"x-user-defined", "x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      // Japanese
      {"shift_jis hiragana", "shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      {"shift_jis half-width katakana", "sjis", "\xB1", "\xEF\xBD\xB1"},
      {"shift_jis 0x80 is U+0080", "shift_jis", "\x80", "\xC2\x80"},
      {"shift_jis user-defined area", "shift_jis", "\xF0\x40", "\xEE\x80\x80"},
      {"shift_jis bad trail: ASCII read again", "shift_jis", "\x81\x20", kFffd + " "},
      {"shift_jis lead at the end", "shift_jis", "a\x81", "a" + kFffd},
      {"euc-jp", "euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
      {"euc-jp half-width katakana", "euc-jp", "\x8E\xB1", "\xEF\xBD\xB1"},
      {"euc-jp JIS X 0212 tilde", "euc-jp", "\x8F\xA2\xB7", "\xEF\xBD\x9E"},
      {"iso-2022-jp", "iso-2022-jp", "\x1B$B$3$s$K$A$O\x1B(B!",
       "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF!"},
      {"iso-2022-jp roman", "iso-2022-jp", "\x1B(J\\~", "\xC2\xA5\xE2\x80\xBE"},
      {"iso-2022-jp katakana", "iso-2022-jp", "\x1B(I1", "\xEF\xBD\xB1"},
      {"iso-2022-jp two escapes in a row", "iso-2022-jp", "\x1B(B\x1B(Ba", kFffd + "a"},
      {"iso-2022-jp escape cut off", "iso-2022-jp", "a\x1B$", "a" + kFffd + "$"},
      {"iso-2022-jp trail byte cut off", "iso-2022-jp", "\x1B$B$", kFffd},
      {"iso-2022-jp shift out is an error", "iso-2022-jp", "\x0E", kFffd},
      // Chinese
      {"gb18030 two bytes", "gb18030", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"gb2312 label", "gb2312", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"gbk reads four bytes too", "gbk", "\x81\x30\x81\x30", "\xC2\x80"},
      {"gb18030 0x80 is the euro", "gb18030", "\x80", "\xE2\x82\xAC"},
      {"gb18030 four bytes", "gb18030", "\x84\x31\xA4\x39", "\xEF\xBF\xBF"},
      {"gb18030 first supplementary", "gb18030", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
      {"gb18030 last code point", "gb18030", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
      {"gb18030 beyond Unicode", "gb18030", "\xE3\x32\x9A\x36", kFffd},
      {"gb18030 2022 vertical comma", "gb18030", "\xA6\xD9", "\xEF\xB8\x90"},
      {"gb18030 A3A0 ideographic space", "gb18030", "\xA3\xA0", "\xE3\x80\x80"},
      {"gb18030 pointer 7457", "gb18030", "\x81\x35\xF4\x37", "\xEE\x9F\x87"},
      {"gb18030 four bytes broken", "gb18030", "\x81\x30\x81\x20", kFffd + "0" + kFffd + " "},
      {"gb18030 cut off", "gb18030", "\x81\x30\x81", kFffd},
      {"big5", "big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"big5 HKSCS supplementary", "big5-hkscs", "\x87\x7B", "\xF0\xA1\xB5\x93"},
      {"big5 letter with combining mark", "big5", "\x88\x62", "\xC3\x8A\xCC\x84"},
      {"big5 control picture", "big5", "\xA3\xC0", "\xE2\x90\x80"},
      {"big5 euro", "big5", "\xA3\xE1", "\xE2\x82\xAC"},
      {"big5 bad trail: ASCII read again", "big5", "\xA4 ", kFffd + " "},
      // Korean
      {"euc-kr", "ks_c_5601-1987", "\xC7\xD1\xB1\xB9", "\xED\x95\x9C\xEA\xB5\xAD"},
      {"euc-kr unified hangul extension", "euc-kr", "\x81\x41", "\xEA\xB0\x82"},
      // UTF-16 and byte-order marks
      {"utf-16le", "utf-16le", std::string("h\0i\0", 4), "hi"},
      {"utf-16 without BOM is little-endian", "utf-16", std::string("h\0", 2), "h"},
      {"utf-16be", "utf-16be", std::string("\0h\0i", 4), "hi"},
      {"surrogate pair", "utf-16le", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"lone high surrogate, next unit read again", "utf-16le", std::string("\x3D\xD8h\0", 4), kFffd + "h"},
      {"lone low surrogate", "utf-16le", std::string("\x00\xDEh\0", 4), kFffd + "h"},
      {"odd byte at the end", "utf-16le", std::string("h\0i", 3), "h" + kFffd},
      {"high surrogate at the end", "utf-16be", "\xD8\x3D", kFffd},
      {"utf-16le with its BOM", "utf-16le", std::string("\xFF\xFEh\0", 4), "h"},
      {"utf-16be with its BOM", "utf-16be", std::string("\xFE\xFF\0h", 4), "h"},
      {"BE BOM wins over the utf-16le label", "utf-16le", std::string("\xFE\xFF\0h", 4), "h"},
      {"UTF-16LE BOM wins over the label", "utf-8", std::string("\xFF\xFEh\0", 4), "h"},
      {"UTF-16BE BOM wins over the label", "iso-8859-1", std::string("\xFE\xFF\0h", 4), "h"},
      {"UTF-8 BOM wins over the label", "windows-1252", "\xEF\xBB\xBF\xC3\xA4", "\xC3\xA4"},
      {"UTF-8 BOM removed", "utf-8", "\xEF\xBB\xBF" "a", "a"},
      {"BOM wins over replacement", "iso-2022-kr", "\xEF\xBB\xBF" "a", "a"},
      // UTF-8 and the fallback
      {"valid UTF-8 unchanged", "utf-8", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80"},
      {"cut sequence: one replacement", "utf-8", "\xE2\x82" "A", kFffd + "A"},
      {"truncated at the end", "utf-8", "a\xF0\x9F\x98", "a" + kFffd},
      {"overlong form", "utf-8", "\xC0\xAF", kFffd + kFffd},
      {"encoded surrogate", "utf-8", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"past U+10FFFF", "utf-8", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"unknown label is UTF-8 with replacement", "x-unbekannt", "\xC3\xA4\xE4", "\xC3\xA4" + kFffd},
      {"empty label is UTF-8", "", "\xC3\xA4", "\xC3\xA4"},
      {"utf-7 is not decoded", "utf-7", "+AOQ-", "+AOQ-"},
      {"replacement: one U+FFFD for everything", "iso-2022-kr", "\x1B$)Cabc", kFffd},
      {"replacement of nothing is nothing", "iso-2022-kr", "", ""},
  };
  for (const Row& r : rows) {
    std::string out = decode_charset(r.bytes, r.label);
    EXPECT_EQ(out, r.out) << r.name;
    // Does not depend on the expected text, so a row whose own expectation was typed as ill-formed
    // UTF-8 fails too.
    EXPECT_TRUE(is_valid_utf8(out)) << r.name;
  }
}

// One byte per encoding whose character differs from the neighbouring
// rows of the table, so that a row out of place shows; and every byte of
// each is exactly one character.
TEST(Charset, EachSingleByteEncodingReadsItsOwnRow) {
  struct Row {
    const char* label;
    // An int, since 0xFF does not fit a signed char. The cast to char in the loop keeps the bit
    // pattern.
    int byte;
    char32_t cp;
  };
  // The pairs only tell rows apart that would be confused by a shift. The same pair may return
  // further on, as 0xFF with U+00FF does for windows-1252, windows-1254 and windows-1258.
  const Row rows[] = {
      {"ibm866", 0xFF, 0x00A0},       {"iso-8859-2", 0xFE, 0x0163},   {"iso-8859-3", 0xFE, 0x015D},
      {"iso-8859-4", 0xFE, 0x016B},   {"iso-8859-5", 0xFF, 0x045F},   {"iso-8859-6", 0xF2, 0x0652},
      {"iso-8859-7", 0xFE, 0x03CE},   {"iso-8859-8", 0xFE, 0x200F},   {"iso-8859-8-i", 0xFE, 0x200F},
      {"iso-8859-10", 0xFF, 0x0138},  {"iso-8859-13", 0xFF, 0x2019},  {"iso-8859-14", 0xFE, 0x0177},
      {"iso-8859-15", 0xFE, 0x00FE},  {"iso-8859-16", 0xFE, 0x021B},  {"koi8-r", 0xBE, 0x256C},
      {"koi8-u", 0xBE, 0x040E},       {"macintosh", 0xFF, 0x02C7},    {"windows-874", 0xFB, 0x0E5B},
      {"windows-1250", 0xFF, 0x02D9}, {"windows-1251", 0xFF, 0x044F}, {"windows-1252", 0xFF, 0x00FF},
      {"windows-1253", 0xFE, 0x03CE}, {"windows-1254", 0xFF, 0x00FF}, {"windows-1255", 0xFA, 0x05EA},
      {"windows-1256", 0xFF, 0x06D2}, {"windows-1257", 0xFF, 0x02D9}, {"windows-1258", 0xFF, 0x00FF},
      {"x-mac-cyrillic", 0xFF, 0x20AC},
  };
  for (const Row& r : rows) {
    std::string expected;
    append_utf8(expected, r.cp);
    EXPECT_EQ(decode_charset(std::string(1, char(r.byte)), r.label), expected) << r.label;
    // All 256 values go in one at a time, so no byte-order mark can come about and override the
    // label. The constructor with a count also keeps byte 0 as a string of length one.
    for (int b = 0; b < 256; ++b) {
      std::string out = decode_charset(std::string(1, char(b)), r.label);
      std::size_t i = 0;
      auto cp = decode_utf8(out, i);
      // decode_utf8 moves i past the character it reads, so i at the end proves that there was
      // exactly one. Unassigned bytes pass as well, because U+FFFD is one character. It has to be
      // an ASSERT: *cp is read below.
      ASSERT_TRUE(cp && i == out.size()) << r.label << " byte " << b;
      // The lower half must be plain ASCII in each encoding listed. For the upper half this loop
      // checks only the number of characters; the value is checked for the one byte of the row.
      if (b < 0x80) {
        EXPECT_EQ(*cp, char32_t(b)) << r.label;
      }
    }
  }
}

}  // namespace
}  // namespace qdx::mail::mime
