/*
 * Checks the conversion of mailbox names between UTF-8 and the modified UTF-7 of IMAP. One table
 * drives each direction, and the last test feeds the encoder's output to the decoder. The
 * encoder's rows fix one exact spelling, while the decoder's rows also cover broken input.
 */
#include "mail/imap/utf7.h"

#include <string>

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

struct Row {
  const char* what;
  std::string in;
  std::string out;
};

// A run is base64 over UTF-16 units: ü is 00FC, in groups of six bits 000000 001111 110000 with
// two zero bits filled in, which gives "APw". Tab and DEL are encoded too, as they are not
// printable.
TEST(ModifiedUtf7, Encode) {
  const Row rows[] = {
      {"empty name", "", ""},
      {"printable ASCII stays", "a/b.c Archiv", "a/b.c Archiv"},
      {"one run inside a word", "Entwürfe", "Entw&APw-rfe"},
      {"run ended by a letter", "Gelöschte Elemente", "Gel&APY-schte Elemente"},
      {"adjacent characters share a run", "äöü", "&AOQA9gD8-"},
      {"ampersand", "A&B", "A&-B"},
      {"lone ampersand", "&", "&-"},
      {"two ampersands", "&&", "&-&-"},
      {"slash ends a run", "Übersicht/Ä", "&ANw-bersicht/&AMQ-"},
      {"RFC 3501 example with a comma", "~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"euro sign", "€", "&IKw-"},
      {"surrogate pair", "\xF0\x9F\x98\x80", "&2D3eAA-"},
      {"tab", "\t", "&AAk-"},
      {"DEL", "\x7F", "&AH8-"},
  };
  for (const auto& r : rows) EXPECT_EQ(encode_mailbox_name(r.in), r.out) << r.what;
}

// A run that cannot be decoded is copied as it stands instead of failing the name. In "&AOl-" the
// 16 bits 00E9 are followed by the bits 01, so it stays; "AOk" would leave 00.
TEST(ModifiedUtf7, DecodeIsLenient) {
  const Row rows[] = {
      {"one run", "Entw&APw-rfe", "Entwürfe"},
      {"escaped ampersand", "A&-B", "A&B"},
      {"surrogate pair", "&2D3eAA-", "\xF0\x9F\x98\x80"},
      {"RFC 3501 example", "~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語"},
      {"no closing minus", "Caf&AOk", "Caf&AOk"},
      {"run of one character", "X&A-Y", "X&A-Y"},
      {"odd number of bytes", "&AOkA-", "&AOkA-"},
      {"non-zero bits after the last unit", "&AOl-", "&AOl-"},
      {"unpaired high surrogate", "&2D0-", "&2D0-"},
      {"unpaired low surrogate", "&3gA-", "&3gA-"},
      {"character outside the alphabet", "&AO/-", "&AO/-"},
      {"bad run does not spoil the next", "&A-&APw-", "&A-ü"},
      {"8-bit bytes copied", "Gr\xC3\xBC\xC3\x9F" "e", "Grüße"},
  };
  for (const auto& r : rows) EXPECT_EQ(decode_mailbox_name(r.in), r.out) << r.what;
}

TEST(ModifiedUtf7, RoundTrip) {
  for (const char* name : {"Entwürfe", "A&B&", "日本語 & €", "\xF0\x9F\x98\x80x", "plain"})
    EXPECT_EQ(decode_mailbox_name(encode_mailbox_name(name)), name) << name;
}

}  // namespace
}  // namespace qdx::mail
