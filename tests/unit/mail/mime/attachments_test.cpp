/*
 * Checks how attachments are listed from an IMAP body structure, how a part number leads to a
 * part, and how a part's bytes become base64 for the client. Structures are written as server text
 * and go through the real response parser, so the tests depend on its reading as well. Tables
 * cover the rules, and two loops with fixed seeds compare the fast base64 paths with plain
 * encoding.
 */
#include "mail/mime/attachments.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "mail/imap/decoder.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::mail::mime {
namespace {

// The body structure of a FETCH answer as a server writes it.
imap::BodyStructure structure(const std::string& text) {
  auto r = imap::parse_response("* 1 FETCH (UID 7 BODYSTRUCTURE " + text + ")\r\n");
  EXPECT_TRUE(r.ok()) << text;
  // A text that does not parse is recorded as a failure, but an empty structure comes back, so the
  // caller's remaining rows still run.
  if (!r) return {};
  const auto* f = r->get<imap::FetchData>();
  EXPECT_TRUE(f && f->body_structure) << text;
  return f && f->body_structure ? *f->body_structure : imap::BodyStructure{};
}

const std::string kText = R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 12 1 NIL NIL NIL NIL))";
const std::string kHtml = R"(("TEXT" "HTML" ("CHARSET" "utf-8") NIL NIL "QUOTED-PRINTABLE" 40 2 NIL NIL NIL NIL))";

// Base64 sizes are turned into decoded ones by three quarters, 1000 to 750 and 400 to 300; other
// encodings keep the server's number. An image with a Content-ID and no disposition is inline and
// is named by what precedes the @, or "Anhang" when that is empty. Whether a named text part is an
// attachment depends on its siblings: beside an unnamed text it is one, without such a text it is
// shown inline.
TEST(Attachments, FoundInTheStructure) {
  struct Row {
    const char* what;
    std::string structure;
    // The values stand in the order id, name, content type, size, inline flag, Content-ID, and the
    // position in the list counts as well.
    std::vector<AttachmentInfo> out;
  };
  const Row rows[] = {
      {"single text part: none",
       R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 12 1 NIL NIL NIL NIL))", {}},
      {"single text part with a file name: part 1",
       R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 12 1 NIL ("ATTACHMENT" ("FILENAME" "a.txt")) NIL NIL))",
       {{"1", "a.txt", "text/plain", 12, false, std::nullopt}}},
      {"mixed with a PDF: part 2, decoded size",
       "(" + kText + R"(("APPLICATION" "PDF" ("NAME" "r.pdf") NIL NIL "BASE64" 1000 NIL ("attachment" NIL) NIL NIL) "MIXED" ("BOUNDARY" "b") NIL NIL NIL))",
       {{"2", "r.pdf", "application/pdf", 750, false, std::nullopt}}},
      {"related image by Content-ID: inline, named after it",
       "(" + kHtml + R"(("IMAGE" "PNG" NIL "< logo@x.example >" NIL "BASE64" 400 NIL NIL NIL NIL) "RELATED" ("BOUNDARY" "r") NIL NIL NIL))",
       {{"2", "logo", "image/png", 300, true, "logo@x.example"}}},
      {"attachment without a name", "(" + kText + R"(("APPLICATION" "OCTET-STREAM" NIL NIL NIL "8BIT" 5 NIL ("Attachment" NIL) NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "Anhang", "application/octet-stream", 5, false, std::nullopt}}},
      {"quoted-printable size as it stands; inline with a name",
       "(" + kText + R"(("TEXT" "CSV" ("NAME" "t.csv") NIL NIL "QUOTED-PRINTABLE" 1000 10 NIL ("INLINE" NIL) NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "t.csv", "text/csv", 1000, true, std::nullopt}}},
      {"a Content-ID on a non-image is no attachment",
       "(" + kHtml + R"(("TEXT" "CSS" NIL "<s@x>" NIL "7BIT" 10 1 NIL NIL NIL NIL) "RELATED" NIL NIL NIL NIL))", {}},
      {"an image with disposition and Content-ID is not inline",
       "(" + kText + R"(("IMAGE" "JPEG" NIL "<p@x>" NIL "BASE64" 8 NIL ("ATTACHMENT" NIL) NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "p", "image/jpeg", 6, false, "p@x"}}},
      {"a Content-ID starting with @ names nothing",
       "(" + kText + R"(("IMAGE" "GIF" NIL "<@x>" NIL "BASE64" 4 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "Anhang", "image/gif", 3, true, "@x"}}},
      {"RFC 2231 file name",
       "(" + kText + R"(("APPLICATION" "PDF" NIL NIL NIL "BASE64" 4 NIL ("ATTACHMENT" ("FILENAME*0*" "UTF-8''%E2%82%AC" "FILENAME*1" ".pdf")) NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "€.pdf", "application/pdf", 3, false, std::nullopt}}},
      {"attached message: one entry, its own attachments not listed",
       "(" + kText + R"(("MESSAGE" "RFC822" ("NAME" "fw.eml") NIL NIL "7BIT" 300 (NIL "inner" NIL NIL NIL NIL NIL NIL NIL NIL) (("TEXT" "PLAIN" NIL NIL NIL "7BIT" 2 1 NIL NIL NIL NIL)("APPLICATION" "ZIP" ("NAME" "z.zip") NIL NIL "BASE64" 8 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL) 9 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "fw.eml", "message/rfc822", 300, false, std::nullopt}}},
      {"only named text parts: they are the text, so inline",
       R"((("TEXT" "PLAIN" ("NAME" "msg.txt") NIL NIL "7BIT" 50 2 NIL NIL NIL NIL))"
       R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 50 2 NIL ("INLINE" ("FILENAME" "msg.txt")) NIL NIL))"
       R"(("APPLICATION" "PDF" ("NAME" "r.pdf") NIL NIL "7BIT" 3 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"1", "msg.txt", "text/plain", 50, true, std::nullopt},
        {"2", "msg.txt", "text/plain", 50, true, std::nullopt},
        {"3", "r.pdf", "application/pdf", 3, false, std::nullopt}}},
      {"a named text beside the text is an attachment",
       "(" + kText + R"(("TEXT" "PLAIN" ("NAME" "log.txt") NIL NIL "7BIT" 5 1 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "log.txt", "text/plain", 5, false, std::nullopt}}},
      {"no valid Content-Type: text/plain",
       "(" + kText + R"(("" "" ("NAME" "x") NIL NIL "7BIT" 5 NIL ("ATTACHMENT" NIL) NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "x", "text/plain", 5, false, std::nullopt}}},
      {"nested multiparts numbered by path",
       "((" + kText + kHtml + R"( "ALTERNATIVE" NIL NIL NIL NIL)("APPLICATION" "PDF" ("NAME" "x.pdf") NIL NIL "7BIT" 3 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))",
       {{"2", "x.pdf", "application/pdf", 3, false, std::nullopt}}},
  };
  for (const Row& r : rows) {
    // The structure needs a variable of its own because collect_attachments takes a pointer.
    imap::BodyStructure s = structure(r.structure);
    EXPECT_EQ(collect_attachments(&s), r.out) << r.what;
  }
  // A null pointer, meaning no structure, gives an empty list.
  EXPECT_TRUE(collect_attachments(nullptr).empty());
}

TEST(Attachments, JsonKeys) {
  std::vector<AttachmentInfo> list{{"2", "logo", "image/png", 300, true, "logo@x"},
                                   {"3", "Anhang", "application/pdf", 0, false, std::nullopt}};
  // The whole text is compared, so the alphabetical key order matters. A missing Content-ID leaves
  // its key out instead of writing null, as the second entry shows.
  EXPECT_EQ(attachments_to_json(list).dump(),
            R"([{"contentId":"logo@x","contentType":"image/png","id":"2","isInline":true,"name":"logo","size":300},)"
            R"({"contentType":"application/pdf","id":"3","isInline":false,"name":"Anhang","size":0}])");
  EXPECT_EQ(attachments_to_json({}).dump(), "[]");
  // The angle brackets and all blanks go, including the three-byte em space, and the invalid byte
  // FF becomes the replacement character EF BF BD.
  EXPECT_EQ(clean_content_id("<\xE2\x80\x83 a b>\xFF"), "ab\xEF\xBF\xBD");
}

// Each number picks a child counted from 1, and an embedded message adds no level for its own
// multipart: 3.2 is the second child of the multipart inside message 3, while 2.1 is the sole part
// inside message 2. The encoding comes back in lower case.
TEST(Attachments, PartNumbersInTheStructure) {
  // The message is 7BIT and its inner part BASE64, so the encoding alone tells whether "2" or
  // "2.1" was reached. The next structure uses 8BIT and Quoted-Printable in the same way.
  const std::string inner_single = R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 50 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) ("TEXT" "PLAIN" NIL NIL NIL "BASE64" 8 1 NIL NIL NIL NIL) 3 NIL NIL NIL NIL))";
  const std::string inner_multi = R"(("MESSAGE" "RFC822" NIL NIL NIL "8BIT" 50 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (("TEXT" "PLAIN" NIL NIL NIL "7BIT" 2 1 NIL NIL NIL NIL)("IMAGE" "PNG" NIL NIL NIL "Quoted-Printable" 8 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL) 3 NIL NIL NIL NIL))";
  const imap::BodyStructure multi = structure("(" + kText + inner_single + inner_multi + R"( "MIXED" NIL NIL NIL NIL))");
  const imap::BodyStructure single = structure(R"(("TEXT" "PLAIN" NIL NIL NIL "Base64" 8 1 NIL NIL NIL NIL))");
  const imap::BodyStructure nested = structure("((" + kText + kHtml + R"( "ALTERNATIVE" NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))");
  struct Row {
    const char* what;
    // A reference, so the structures must be built before the table and outlive it.
    const imap::BodyStructure& root;
    std::string number;
    std::optional<std::string> encoding;
  };
  // Malformed numbers answer nullopt just like numbers that lead nowhere. The twenty-digit one
  // must not wrap around to an existing child.
  const Row rows[] = {
      {"first child", multi, "1", "7bit"},
      {"the embedded message itself", multi, "2", "7bit"},
      {"into a single-part embedded message", multi, "2.1", "base64"},
      {"single-part embedded message has no 2.2", multi, "2.2", std::nullopt},
      {"into a multipart embedded message", multi, "3.2", "quoted-printable"},
      {"leading zeros are still numbers", multi, "03.02", "quoted-printable"},
      {"no way down from a text part", multi, "1.1", std::nullopt},
      {"past the last child", multi, "4", std::nullopt},
      {"zero", multi, "0", std::nullopt},
      {"trailing dot", multi, "1.", std::nullopt},
      {"empty", multi, "", std::nullopt},
      {"a letter", multi, "a", std::nullopt},
      {"two dots", multi, "1..2", std::nullopt},
      {"beyond 32 bits", multi, "99999999999999999999", std::nullopt},
      {"single part is part 1", single, "1", "base64"},
      {"single part has no part 2", single, "2", std::nullopt},
      {"a multipart has no encoding", nested, "1", std::nullopt},
      {"below a nested multipart", nested, "1.2", "quoted-printable"},
  };
  for (const Row& r : rows) EXPECT_EQ(part_transfer_encoding(r.root, r.number), r.encoding) << r.what;
  // The nullopt for "1" above means a multipart without an encoding, not a part that was not
  // found.
  EXPECT_NE(find_part(nested, "1"), nullptr);
}

// Base64 input is repaired where possible. "SGVsbG8" has seven characters, so the group SGVs stays
// and the rest is dropped; "QQ==QQ==" is read as QQQQ, the bytes 41 04 10. In "SGVsbG9=" the last
// digit is 61, whose two low bits 01 belong to no byte, and the whole part gives nothing.
TEST(Attachments, ContentAsBase64) {
  struct Row {
    const char* what;
    std::string bytes, encoding, out;
    // True when content was there but nothing could be decoded. An empty part or one of white
    // space has the same empty output with false, so the flag tells the two apart.
    bool undecodable;
  };
  const Row rows[] = {
      {"canonical base64 kept", "SGVsbG8=", "base64", "SGVsbG8=", false},
      {"line breaks and blanks dropped", "SGVs bG8=\r\n", "BASE64", "SGVsbG8=", false},
      {"unpadded: the whole groups", "SGVsbG8", "base64", "SGVs", false},
      {"padding in the middle: decoded without it", "QQ==QQ==", "base64", base64_encode("\x41\x04\x10"), false},
      {"stray bits: nothing decodes", "SGVsbG9=", "base64", "", true},
      {"a line after the padding: what came before it", "SGVsbG8gV29y!!bGQ=\r\nGruss aus Bern\r\n", "base64",
       base64_encode("Hello World"), false},
      {"no base64 at all", "!!!", "base64", "", true},
      {"too short for a group", "QQ", "base64", "", true},
      {"white space only is an empty part", " \r\n", "base64", "", false},
      {"empty part", "", "base64", "", false},
      {"quoted-printable decoded", "a=3Db=\r\nc", "quoted-printable", base64_encode("a=bc"), false},
      {"8bit unchanged", std::string("\xFF\x00\r\n", 4), "8bit", base64_encode(std::string("\xFF\x00\r\n", 4)),
       false},
      {"unknown encoding unchanged", "=41", "x-uuencode", base64_encode("=41"), false},
  };
  for (const Row& r : rows) {
    // Starts as the opposite of the expected value, so a call that leaves the flag unset fails the
    // row.
    bool undecodable = !r.undecodable;
    EXPECT_EQ(part_content_base64(r.bytes, r.encoding, undecodable), r.out) << r.what;
    EXPECT_EQ(undecodable, r.undecodable) << r.what;
  }
}

TEST(Attachments, ContentEncoderIsStandardBase64) {
  std::mt19937 rng(11);
  // Lengths 0 to 299 meet each remainder by three a hundred times, and with it each form of
  // padding.
  for (std::size_t n = 0; n < 300; ++n) {
    std::string s(n, '\0');
    // The cast keeps the low eight bits, so NUL and bytes above 127 occur as well.
    for (char& c : s) c = static_cast<char>(rng());
    ASSERT_EQ(encode_base64_content(s), base64_encode(s)) << n;
  }
}

// The in-place path for base64 must answer exactly what decoding and
// encoding again would.
TEST(Attachments, Base64ShortcutMatchesDecodeAndEncode) {
  std::mt19937 rng(7);
  // Besides the 64 digits there are padding, blanks, line ends and a character outside the
  // alphabet, so padding in odd places and stray characters turn up in many strings.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=  \r\n-";
  for (int i = 0; i < 20000; ++i) {
    // Lengths of 0 to 23 characters keep the strings near group boundaries, where the two paths
    // could differ.
    std::string s(rng() % 24, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    // The call needs the flag, but the comparison here is on the output alone.
    bool undecodable = false;
    ASSERT_EQ(part_content_base64(s, "base64", undecodable), base64_encode(decode_base64_lenient(s))) << s;
  }
}

}  // namespace
}  // namespace qdx::mail::mime
