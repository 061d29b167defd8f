/*
 * Checks the path from a raw message to single header values: header_block cuts off the head,
 * unfold_headers puts each field on one line, and header_value looks a field up in that text.
 * Address fields go on to parse_address_header, whose list can be written as JSON.
 */
#include "mail/mime/headers.h"

#include <string>

#include <gtest/gtest.h>

#include "mail/mime/addresses.h"

namespace qdx::mail {
namespace {

TEST(HeaderBlock, EndsAtTheFirstEmptyLine) {
  struct Row {
    const char* what;
    std::string message, block;
  };
  const Row rows[] = {
      {"CRLF", "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore", "A: 1\r\nB: 2"},
      {"LF only", "A: 1\nB: 2\n\nbody", "A: 1\nB: 2"},
      {"no empty line: the whole message", "A: 1\r\nB: 2", "A: 1\r\nB: 2"},
      {"ill-formed UTF-8 replaced", "S: \xFF\r\n\r\n", "S: \xEF\xBF\xBD"},
  };
  for (const Row& r : rows) EXPECT_EQ(header_block(r.message), r.block) << r.what;
}

TEST(HeaderBlock, UnfoldAndLookUp) {
  // Unfolding puts a blank for the line end and keeps the white space that began the next line,
  // hence two blanks in "a  b". Both CRs before the last LF go.
  std::string unfolded = unfold_headers("Subject: a\r\n b\r\nReferences: <1@x>\r\n\t<2@x>\r\nX-Empty:\r\nto: c@d\r\r\n");
  // The empty piece after the final LF is a line of its own.
  EXPECT_EQ(unfolded, "Subject: a  b\nReferences: <1@x> \t<2@x>\nX-Empty:\nto: c@d\n");
  EXPECT_EQ(header_value(unfolded, "SUBJECT"), "a  b");
  EXPECT_EQ(header_value(unfolded, "To"), "c@d");
  EXPECT_EQ(header_value(unfolded, "x-empty"), "");
  EXPECT_EQ(header_value(unfolded, "Cc"), std::nullopt);
  // A line without a colon is passed over, and a blank before the colon is not part of the name.
  EXPECT_EQ(header_value("no colon here\nCc : e@f", "cc"), "e@f");
}

TEST(AddressHeader, GroupsFlattenedNamesDecodedEmptyAddressesSkipped) {
  auto list = parse_address_header(
      "\"Müller, Anna\" <anna@example.test>, bob@example.test, =?utf-8?Q?J=C3=BCrgen?= <j@example.test>, "
      "Team: c@example.test, \"Dora\" <d@example.test>;, \"Nobody\" <>");
  // Six entries give five, as the one with empty brackets is dropped. An address without a name
  // takes itself as its name.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], (WireAddress{"Müller, Anna", "anna@example.test"}));
  EXPECT_EQ(list[1], (WireAddress{"bob@example.test", "bob@example.test"}));
  EXPECT_EQ(list[2], (WireAddress{"Jürgen", "j@example.test"}));
  EXPECT_EQ(list[3], (WireAddress{"c@example.test", "c@example.test"}));
  EXPECT_EQ(list[4], (WireAddress{"Dora", "d@example.test"}));
  EXPECT_TRUE(parse_address_header("").empty());
  EXPECT_EQ(addresses_to_json(list).at(0).dump(), R"({"address":"anna@example.test","name":"Müller, Anna"})");
}

}  // namespace
}  // namespace qdx::mail
