/*
 * Tests the decoders that turn transfer-encoded bodies and header words back into bytes. Lenient
 * base64 is checked against fixed results, by a round trip through base64_encode, and against a
 * reference decoder on edge cases and random text. Quoted-printable and Q encoding have separate
 * tables because they treat blanks differently. The last test covers decode_part_body, which picks
 * a decoder by encoding name. Charsets play no part: results are raw bytes.
 */
#include "mail/mime/transfer_encoding.h"

#include <gtest/gtest.h>

#include <random>

#include "base/base64.h"
#include "support/lenient_base64_reference.h"

namespace qdx::mail::mime {
namespace {

struct Row {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Base64Lenient, KeepsTheAlphabetAndFallsBackWithoutPadding) {
  // Bytes outside the alphabet are dropped, then an incomplete last group: SGVsbG8 keeps SGVs and
  // gives Hel. If = sits in the wrong place, the text is tried again without it: QQ==QQ== becomes
  // QQQQ, bytes 41 04 10. Q=QR leaves QQR, whose last character has unused bits set, so it fails.
  // When the retry fails, the text up to the padding can still count, as in the row giving Hello
  // World.
  const Row rows[] = {
      {"padded", "SGVsbG8=", "Hello"},
      {"blanks and line break dropped", "SGVs bG8=\r\n", "Hello"},
      {"unpadded tail cut to whole quanta", "SGVsbG8", "Hel"},
      {"padding inside: retried without any =", "QQ==QQ==", std::string("\x41\x04\x10")},
      {"nothing of the alphabet", "!!!", ""},
      {"empty", "", ""},
      {"url-safe and non-ASCII bytes dropped, not mapped", "SGVs-bG8_=\xC3\xA4", "Hello"},
      {"retry of 4n+1 characters fails", "Q=QQQQ", ""},
      {"retry with stray bits fails", "Q=QR", ""},
      {"body cut in mid-line", "SGVsbG8gV2VsdA0K\r\nSGFsbG8", "Hello Welt\r\nHal"},
      {"one padding character", "SGk=", "Hi"},
      {"stray bits before two padding characters", "QR==", ""},
      {"stray bits before one padding character", "SGl=", ""},
      {"padding only", "====", ""},
      {"a line after the padding: what came before it", "SGVsbG8gV29y!!bGQ=\r\nGruss aus Bern\r\n", "Hello World"},
      {"what came before the padding broken too", "SGVsbG9=abc", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(decode_base64_lenient(r.in), r.out) << r.name;
}

// Canonical text is read by a quick path of its own: every byte value, at
// every length modulo three, in lines as mailers write them.
TEST(Base64Lenient, EveryByteValueRoundTrips) {
  std::string bytes;
  // 7 is odd, so each block of 256 steps runs through every byte value once; i / 256 shifts the
  // later blocks.
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  // 57 bytes fill one line of 76 characters; 58 and 59 spill into a second line that ends in two
  // and one padding characters.
  for (std::size_t n : {0u, 1u, 2u, 3u, 57u, 58u, 59u, 768u}) {
    std::string want = bytes.substr(0, n), b64 = base64_encode(want), lines;
    for (std::size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
    EXPECT_EQ(decode_base64_lenient(lines), want) << n;
  }
}

// Clean text is read straight from the input, the rest as before: both
// must give what the decoder gave before the quick path, wherever the
// line ends, the padding and the stray bytes fall.
TEST(Base64Lenient, SameAsBeforeAroundLineEndsPaddingAndStrayBytes) {
  // 19 whole groups without padding, so text added behind it starts on a group boundary.
  const std::string line = "SGVsbG8gV2VsdCwgZGFzIGlzdCBlaW4gVGVzdCBtaXQgdmllbGVuIFplaWNoZW4sIGphIGphISEh";  // 76
  // Pieces of 75 characters make groups of four straddle the line ends. The case with a zero byte
  // passes its length, since the string would otherwise end there.
  const std::string cases[] = {
      "",
      "\r\n\r\n",
      line,
      line + "\r\n" + line + "\r\n",
      line + "\n" + line + "\n",
      line + "\r" + line,
      "\r\n" + line + "\r\n\r\n",
      line.substr(0, 75) + "\r\n" + line.substr(0, 75) + "\r\n" + line.substr(0, 75),
      "SG\r\nVs\r\nbG8=\r\n",
      "S\nG\nk\n=\n",
      "SGk\r\n=",
      "SG\r\n==",
      // missing and extra padding
      "SGk", "SGVsbG8", "SGVsbG", "SGVsb", "SGk==", "SGk===", "SGk====", "SGk=\r\n==\r\n=", "SGVsbG8==",
      "SG==\r\n==", "SG======", "SG=", "S=", "=", "==", "===", "====", "=====", "========",
      // "=" inside the text
      "QQ==QQ==", "SGVs=bG8=", "=SGVs", "S=GVs", "SG=Vs", "SGV=s", "SGk=SGk=", "SGk=abc", "SGk=abcd", "SGk==abc",
      "SGk=abcde", line + "=" + line, line + "\r\n=\r\n" + line,
      // a line added after the padding
      "SGVsbG8gV29y!!bGQ=\r\nGruss aus Bern\r\n", line + "SGk=\r\n-- \r\nListe\r\n", "SGk=\r\nabc", "SGl=abc",
      // stray bits before the padding
      "SGl=", "QR==", "SGl=\r\n", line + "QR==", line + "QQ==QR",
      // trailing partial groups
      line + "S", line + "SG", line + "SGV", line + "\r\nSGV\r\n", line + "\r\nS=",
      // bytes outside the alphabet
      " " + line, line + "\t" + line, line + "-", line.substr(0, 40) + "\xC3\xA4" + line.substr(40),
      std::string("SGVs\0bG8=", 9), "SGVs bG8=", "SG Vs", "SGk= ", "SGk =", "!SGk=", line + "\r\n.\r\n",
  };
  // The expected bytes come from the reference decoder. PrintToString shows control bytes as
  // escapes, so a failing input can be read.
  for (const std::string& in : cases)
    EXPECT_EQ(decode_base64_lenient(in), test::reference_decode_base64_lenient(in)) << testing::PrintToString(in);
}

TEST(Base64Lenient, SameAsBeforeOnRandomText) {
  // With a fixed seed, a failing round comes back on the next run.
  std::mt19937 rng(20261217);
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string rare = "=\r\n \t-_.!\x80\xFF";
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    if (round % 2) {
      // Mostly the alphabet, now and then a line end, "=" or another byte.
      std::size_t n = pick(40);
      for (std::size_t i = 0; i < n; ++i) in += pick(8) ? letters[pick(64)] : rare[pick(rare.size())];
    } else {
      // Encoded lines with one change: a byte replaced, dropped or added.
      std::string bytes(pick(60), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      std::string b64 = base64_encode(bytes);
      // 4 to 79 characters a line, so line ends also fall inside groups of four.
      std::size_t width = 4 + pick(76);
      for (std::size_t i = 0; i < b64.size(); i += width) in += b64.substr(i, width) + (pick(2) ? "\r\n" : "\n");
      // The + 1 lets an insertion land at the very end and keeps pick from dividing by zero on
      // empty text. Replacing and erasing need an existing byte, hence their bounds checks.
      std::size_t at = pick(in.size() + 1);
      char c = pick(2) ? letters[pick(64)] : rare[pick(rare.size())];
      switch (pick(5)) {
        case 0: if (at < in.size()) in[at] = c; break;
        case 1: if (at < in.size()) in.erase(at, 1); break;
        case 2: in.insert(at, 1, c); break;
        case 3: for (std::size_t n = pick(12); n > 0; --n) in += letters[pick(64)]; break;  // a line added
        default: break;  // unchanged
      }
    }
    // Ends the test at the first difference; EXPECT could print thousands of them.
    ASSERT_EQ(decode_base64_lenient(in), test::reference_decode_base64_lenient(in)) << testing::PrintToString(in);
  }
}

TEST(QuotedPrintable, DecodesBytesSoftBreaksAndTrailingBlanks) {
  // Blanks before a line end are dropped, but a blank before a soft break is text and stays, as in
  // the last row. An = that starts neither a soft break nor two hex digits is copied.
  const Row rows[] = {
      {"escaped equals", "a=3Db", "a=b"},
      {"soft break CRLF", "abc=\r\ndef", "abcdef"},
      {"soft break with blank before CRLF", "abc= \r\ndef", "abcdef"},
      {"soft break LF", "abc=\ndef", "abcdef"},
      {"blanks before a line end dropped", "x  \r\ny", "x\r\ny"},
      {"blanks at the end dropped", "a  ", "a"},
      {"blanks inside kept", "a \tb", "a \tb"},
      {"not hex stays", "=ZZ", "=ZZ"},
      {"one digit at the end stays", "=4", "=4"},
      {"lone = at the end stays", "a=", "a="},
      {"lower-case hex", "=c3=a4", "\xC3\xA4"},
      {"real line", "Gr=C3=BC=C3=9Fe =\r\naus K=C3=B6ln\r\n", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\r\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(decode_quoted_printable(r.in), r.out) << r.name;
}

TEST(QEncoding, UnderscoreIsABlankAndBlanksStay) {
  // An underscore that comes out of =5F must not be turned into a blank afterwards. Trailing
  // blanks stay, where quoted-printable would drop them.
  const Row rows[] = {
      {"trailing underscore keeps its blank", "Bericht_", "Bericht "},
      {"underscore inside", "Monats_bericht", "Monats bericht"},
      {"escaped underscore is an underscore", "a=5Fb", "a_b"},
      {"hex", "Gr=FC=DFe", "Gr\xFC\xDF" "e"},
  };
  for (const Row& r : rows) EXPECT_EQ(decode_q_encoding(r.in), r.out) << r.name;
}

TEST(TransferEncoding, NameIsLowerCaseAndOnlyTwoEncodingsDecode) {
  EXPECT_EQ(transfer_encoding_name("7BIT"), "7bit");
  EXPECT_EQ(transfer_encoding_name("Quoted-Printable"), "quoted-printable");
  EXPECT_EQ(transfer_encoding_name("X-UUENCODE"), "x-uuencode");

  struct Case {
    const char* encoding;
    std::string out;
  };
  // As base64, a=3Db has its = in the wrong place, so the retry decodes a3Db to 6B 70 DB, which is
  // kp and one more byte. Names without a decoder, x-uuencode among them, hand the octets through
  // unchanged.
  const Case cases[] = {
      {"quoted-printable", "a=b"}, {"base64", "kp\xDB"}, {"7bit", "a=3Db"},
      {"8bit", "a=3Db"},           {"binary", "a=3Db"},                      {"x-uuencode", "a=3Db"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_part_body("a=3Db", c.encoding), c.out) << c.encoding;
}

}  // namespace
}  // namespace qdx::mail::mime
