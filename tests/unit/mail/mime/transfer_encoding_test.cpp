#include "mail/mime/transfer_encoding.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace qdx::mail::mime {
namespace {

struct Row {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Base64Lenient, KeepsTheAlphabetAndFallsBackWithoutPadding) {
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
  };
  for (const Row& r : rows) EXPECT_EQ(decode_base64_lenient(r.in), r.out) << r.name;
}

// Canonical text is read by a quick path of its own: every byte value, at
// every length modulo three, in lines as mailers write them.
TEST(Base64Lenient, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  for (std::size_t n : {0u, 1u, 2u, 3u, 57u, 58u, 59u, 768u}) {
    std::string want = bytes.substr(0, n), b64 = base64_encode(want), lines;
    for (std::size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
    EXPECT_EQ(decode_base64_lenient(lines), want) << n;
  }
}

TEST(QuotedPrintable, DecodesBytesSoftBreaksAndTrailingBlanks) {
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
  const Case cases[] = {
      {"quoted-printable", "a=b"}, {"base64", "kp\xDB"}, {"7bit", "a=3Db"},
      {"8bit", "a=3Db"},           {"binary", "a=3Db"},                      {"x-uuencode", "a=3Db"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_part_body("a=3Db", c.encoding), c.out) << c.encoding;
}

}  // namespace
}  // namespace qdx::mail::mime
