/*
 * Checks the encoders for outgoing bodies, quoted-printable and base64, and the conversion of line
 * ends to CRLF. Fixed rows pin the exact quoted-printable output; random contents are then
 * encoded, measured for line length and decoded again with the lenient decoders from
 * transfer_encoding.h.
 */
#include "mail/mime/content_encoding.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mail/mime/transfer_encoding.h"

namespace qdx::mail {
namespace {

// Every output line within 76 characters, every line end a CRLF.
void expect_lines_within_76(const std::string& out, const std::string& what) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      ASSERT_TRUE(i > 0 && out[i - 1] == '\r') << what << " at " << i;
      // At an LF, i - 1 is the place of the CR, so the line end is not counted: 76 characters and
      // CRLF give i = 77 and 77 - 1 - 0 = 76.
      EXPECT_LE(i - 1 - start, 76u) << what;
      start = i + 1;
    } else if (out[i] == '\r') {
      ASSERT_TRUE(i + 1 < out.size() && out[i + 1] == '\n') << what << " bare CR at " << i;
    }
  }
  // The last line may have no line end, so the loop has not measured it.
  EXPECT_LE(out.size() - start, 76u) << what;
}

TEST(ContentEncoding, QuotedPrintableForms) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  // A soft break needs room for its own "=", so a broken line holds at most 75 characters of
  // content. After 74, the three of "=FF" would not fit and move down whole.
  const Row rows[] = {
      {"equals sign and 8-bit bytes", "a=b\xc3\xa4", "a=3Db=C3=A4"},
      {"blank and tab before a line end and at the end", "a \r\nb\t", "a=20\r\nb=09"},
      {"blanks inside a line stay", "a b\tc", "a b\tc"},
      {"bare CR and LF are bytes, not line ends", "a\rb\nc", "a=0Db=0Ac"},
      {"a line of exactly 76 needs no soft break", std::string(76, 'x'), std::string(76, 'x')},
      {"77 characters: soft break after 75", std::string(77, 'x'), std::string(75, 'x') + "=\r\nxx"},
      {"an escape is never cut", std::string(74, 'x') + "\xff" "y",
       std::string(74, 'x') + "=\r\n=FFy"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(encode_quoted_printable(r.in), r.out) << r.name;
}

// Encoders against the decoders of received mail, over random contents.
TEST(ContentEncoding, DecodersGiveTheBytesBack) {
  // The fixed seed makes each run use the same contents, so a reported round can be repeated.
  std::mt19937 g(77);
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    std::size_t n = g() % 400;
    // Kind 0 is arbitrary bytes, kind 1 printable text with CRLF, kind 2 many blanks, tabs and
    // equals signs, which quoted-printable must treat specially.
    int kind = round % 3;
    for (std::size_t i = 0; i < n; ++i) {
      unsigned r = g();
      if (kind == 0) bytes += char(r);
      if (kind == 1) bytes += r % 30 == 0 ? std::string("\r\n") : std::string(1, char(' ' + r % 95));
      if (kind == 2) bytes += r % 7 == 0 ? ' ' : r % 11 == 0 ? '\t' : r % 13 == 0 ? '=' : char('a' + r % 26);
    }
    std::string what = "round " + std::to_string(round);
    std::string b64 = encode_base64_lines(bytes);
    expect_lines_within_76(b64, what + " base64");
    EXPECT_EQ(mime::decode_base64_lenient(b64), bytes) << what;
    std::string qp = encode_quoted_printable(bytes);
    expect_lines_within_76(qp, what + " qp");
    EXPECT_EQ(mime::decode_quoted_printable(qp), bytes) << what;
  }
}

TEST(ContentEncoding, CrlfLineEnds) {
  // An existing CRLF is not doubled, and a CR without LF stays as it is.
  EXPECT_EQ(crlf_line_ends("a\nb\r\n\nc\r"), "a\r\nb\r\n\r\nc\r");
  EXPECT_EQ(crlf_line_ends("\n"), "\r\n");
}

}  // namespace
}  // namespace qdx::mail
