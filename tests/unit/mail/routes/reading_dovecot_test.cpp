// The reading routes through mail_call against Dovecot, on real messages
// seeded into a Maildir: the display record, the attachment list and the
// parts' content, the raw source at its size limit, and the commands as
// the server's rawlog recorded them: BODY.PEEK only, \Seen never set.
#include "mail/routes/reading.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/base64.h"
#include "mail/routes/commands.h"
#include "support/crlf.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::RouteResult;
using qdx::test::crlf;

// Base64 in lines of 76, as mailers write it, without a final line end.
std::string base64_lines(std::string_view bytes) {
  // The line end goes in front of each line but the first, which is why none follows the last. For
  // 608 bytes the Base64 is 812 characters: eleven lines with ten line ends between them, 832
  // characters in all. append clamps the short last line by itself.
  std::string b64 = base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(b64, i, 76);
  }
  return out;
}

// Repeatable filler in which NUL and bytes above 0x7F occur. i * 131 alone would repeat after 256
// bytes; the term i >> 8 moves each further block by one, so a lost or swapped block shows. With
// seed 1 the byte at 0 is 7 and the byte at 256 is 8.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}


// These constants build on one another, and within a file they are initialised from top to bottom:
// the bytes first, then their Base64, then the messages that contain it. Moving one above what it
// uses would read a string not yet constructed.
const std::string kPng = "\x89PNG\r\n\x1a\n" + pattern(600, 1);
const std::string kPdf = "%PDF-1.4\n" + pattern(3000, 2);
const std::string kZip = "PK\x03\x04" + pattern(40, 3);
// The length counts the 22 octets of the literal. 0xFF and 0xFE never occur in UTF-8, and the line
// end inside must come back as it is, so any text conversion on the way would show.
const std::string kOctets = std::string("\xFF\xFE\x01 bytes\r\nas they are", 22);

// The source for the header fields of the body record. References is folded over two lines,
// Reply-To holds raw UTF-8 without encoded words, and one Bcc address has a display name while the
// other has none. The HTML part is in ISO-8859-1, so its text must be both decoded and converted.
const std::string kAlternative = crlf({
    "From: Anna <anna@example.test>",
    "To: bob@example.test",
    "Subject: Alternativen",
    "Message-ID: <alt@example.test>",
    "MIME-Version: 1.0",
    "List-Unsubscribe: <mailto:leave@example.test>",
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click",
    "Authentication-Results: mx.example.test; dkim=pass",
    "Reply-To: \"Müller, Anna\" <anna@example.test>",
    "References: <a@example.test>",
    " <b@example.test>",
    "Bcc: geheim@example.test, \"Chef\" <chef@example.test>",
    "Content-Type: multipart/alternative; boundary=\"alt\"",
    "",
    "--alt",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Hallo",
    "--alt",
    "Content-Type: text/html; charset=iso-8859-1",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    "<p>Gr=FC=DFe</p>",
    "--alt--",
});

// Kept apart from the message because the attachment list is checked against the encoded length,
// line ends included.
const std::string kPngBase64 = base64_lines(kPng);
const std::string kPdfBase64 = base64_lines(kPdf);
// The = before the line end is a soft break and vanishes on decoding: 21 encoded octets become 14.
const std::string kQuoted = "Gr=FC=DFe=\r\n aus Bern";
// The part numbers the tests use follow from this nesting: 1 is the related container with the
// HTML as 1.1 and the image as 1.2, then 2 is the PDF, 3 the text file and 4 the raw octets.
// Inserting a part shifts the numbers behind it.
const std::string kMixed = crlf({
                               "Subject: Anh\xC3\xA4nge",
                               "MIME-Version: 1.0",
                               "Content-Type: multipart/mixed; boundary=\"mix\"",
                               "",
                               "--mix",
                               "Content-Type: multipart/related; boundary=\"rel\"",
                               "",
                               "--rel",
                               "Content-Type: text/html; charset=utf-8",
                               "",
                               "<p>Bild: <img src=\"cid:logo@example.test\"></p>",
                               "--rel",
                               "Content-Type: image/png",
                               "Content-ID: <logo@example.test>",
                               "Content-Transfer-Encoding: base64",
                               "",
                           }) +
                           kPngBase64 + "\r\n" +
                           crlf({
                               "--rel--",
                               "--mix",
                               "Content-Type: application/pdf; name=\"Bericht.pdf\"",
                               "Content-Disposition: attachment; filename*=UTF-8''Bericht%20M%C3%A4rz.pdf",
                               "Content-Transfer-Encoding: base64",
                               "",
                           }) +
                           kPdfBase64 + "\r\n" +
                           crlf({
                               "--mix",
                               "Content-Type: text/plain; charset=iso-8859-1; name=\"notiz.txt\"",
                               "Content-Disposition: inline",
                               "Content-Transfer-Encoding: quoted-printable",
                               "",
                           }) +
                           kQuoted + "\r\n" +
                           crlf({
                               "--mix",
                               "Content-Type: application/octet-stream",
                               "Content-Disposition: attachment",
                               "Content-Transfer-Encoding: 8bit",
                               "",
                           }) +
                           kOctets + "\r\n--mix--\r\n";

// The embedded message is part 2, and its own parts count on below it, so the zip is 2.2. The
// first text line ends in a blank, which in format=flowed means that the next line continues it.
const std::string kForwarded = crlf({
                                   "Subject: Weitergeleitet",
                                   "Content-Type: multipart/mixed; boundary=\"out\"",
                                   "",
                                   "--out",
                                   "Content-Type: text/plain; charset=utf-8; format=flowed",
                                   "",
                                   "Siehe unten, bitte ",
                                   "lesen.",
                                   "--out",
                                   "Content-Type: message/rfc822",
                                   "Content-Disposition: attachment; filename=\"original.eml\"",
                                   "",
                                   "Subject: Original",
                                   "Content-Type: multipart/mixed; boundary=\"in\"",
                                   "",
                                   "--in",
                                   "Content-Type: text/plain",
                                   "",
                                   "innen",
                                   "--in",
                                   "Content-Type: application/zip; name=\"inner.zip\"",
                                   "Content-Transfer-Encoding: base64",
                                   "",
                               }) +
                               base64_lines(kZip) + "\r\n" + crlf({"--in--", "--out--"});

// No closing boundary, a part without headers, base64 with a bad tail.
const std::string kBroken = crlf({
    "Subject: Kaputt",
    "Content-Type: multipart/mixed; boundary=\"b\"",
    "",
    "--b",
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: base64",
    "",
    "SGFsbG8gV2VsdA==!!x",
    "--b",
    "",
    "ohne Kopf",
    "--b",
    "Content-Type: text/html; charset=nonsense",
    "Content-Transfer-Encoding: base64",
    "",
});

// 0xFC is a Latin-1 letter and invalid as UTF-8, here in a header and in a body that names no
// charset. The literal is split after \x9F because the following e is a hex digit and would be
// taken into the escape.
const std::string kEightBit =
    "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\nReply-To: J\xFCrgen <j@example.test>\r\nContent-Type: text/plain\r\n\r\nf\xFCr dich\r\n";

// Adds to the route fixture the seeding of one INBOX, the request bodies and a way to read flags.
// UIDs follow the order of the seeded messages, and the tests address them by that number.
class ReadingOnDovecot : public qdx::test::RouteTest {
 protected:
  // One message per entry, UIDs from 1; messages without \Seen.
  void seed_inbox(const qdx::test::TestUser& user, const std::vector<Json>& messages) {
    seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", messages}}}}});
  }
  // JSON text has to be UTF-8, so a source with octets such as 0xFF can only travel encoded.
  static Json raw(const std::string& bytes) { return {{"raw_base64", base64_encode(bytes)}}; }
  // Without a part the key is left out altogether, not sent as null.
  static Json at(std::uint32_t uid, const char* part = nullptr) {
    Json j{{"path", "INBOX"}, {"uid", uid}};
    if (part) j["part"] = part;
    return j;
  }
  // The flags of every message, read without touching them.
  Json flags(const mail::Account& a, std::vector<std::uint32_t> uids) {
    // Asks for FLAGS alone, which does not fetch content and so cannot set \Seen itself. The
    // lambda holds uids by reference; that works because with_session hands back the finished
    // result before this function returns.
    auto r = with_session(a, [&](SessionLease& l) -> asio::awaitable<RouteResult> {
      auto f = co_await uid_fetch(l, uids, "(UID FLAGS)");
      if (!f) co_return err(std::move(f.error()));
      Json out = Json::object();
      // An answer without a UID lands under the key "0" and one without flags becomes an empty
      // array, so either shows in the comparison instead of throwing.
      for (const auto& m : *f) out[std::to_string(m.uid.value_or(0))] = m.flags.value_or(std::vector<std::string>{});
      co_return out;
    });
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : Json();
  }
};

TEST_F(ReadingOnDovecot, BodyRecords) {
  auto user = make_user();
  seed_inbox(user, {raw(kAlternative), raw(kMixed), raw(kForwarded), raw(kBroken), raw(kEightBit)});
  auto a = account(user);
  struct Row {
    const char* what;
    std::uint32_t uid;
    Json record;
  };
  // The whole record is compared, so a header the message lacks must be missing from the record,
  // not null or empty. A Bcc address without a display name repeats the address as its name. In
  // references the folded line end becomes a blank beside the one already there, hence two. The
  // broken message yields its two text parts joined by a newline, and its empty HTML part does not
  // turn the type to html.
  const Row rows[] = {
      {"alternative: the HTML, raw headers, Bcc", 1,
       {{"authResults", "mx.example.test; dkim=pass"},
        {"bcc", {{{"address", "geheim@example.test"}, {"name", "geheim@example.test"}},
                 {{"address", "chef@example.test"}, {"name", "Chef"}}}},
        {"content", "<p>Grüße</p>"},
        {"contentType", "html"},
        {"listUnsubscribe", "<mailto:leave@example.test>"},
        {"listUnsubscribePost", "List-Unsubscribe=One-Click"},
        {"references", "<a@example.test>  <b@example.test>"},
        {"replyTo", "\"Müller, Anna\" <anna@example.test>"}}},
      {"mixed: the related HTML, attachments left out", 2,
       {{"content", "<p>Bild: <img src=\"cid:logo@example.test\"></p>"}, {"contentType", "html"}}},
      {"forwarded: flowed text, the embedded message not entered", 3,
       {{"content", "Siehe unten, bitte lesen."}, {"contentType", "text"}}},
      {"broken MIME: what can be read", 4, {{"content", "Hallo Welt\nohne Kopf"}, {"contentType", "text"}}},
      {"8-bit headers and body without charset", 5,
       {{"content", "f\xEF\xBF\xBDr dich\r\n"}, {"contentType", "text"}, {"replyTo", "J\xEF\xBF\xBDrgen <j@example.test>"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto out = call(a, "body", at(r.uid));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, r.record);
    // dump() throws on a string that is not valid UTF-8, so this fails if a raw octet from a
    // message reached the record.
    EXPECT_NO_THROW((void)out->dump());
  }
  auto gone = call(a, "body", at(99));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), server_error("Nachricht nicht gefunden"));
}

TEST_F(ReadingOnDovecot, AttachmentListsAndContent) {
  auto user = make_user();
  seed_inbox(user, {raw(kMixed), raw(kForwarded), raw(kAlternative)});
  auto a = account(user);

  auto list = call(a, "attachments", at(1));
  ASSERT_TRUE(list.ok()) << list.error();
  // Sizes come from the encoded form and are estimates for Base64: the image's 832 characters
  // times 3/4 give 624, though it decodes to 608 bytes, as line ends are counted too. Other
  // encodings report their encoded length, 21 for the quoted-printable text. The image has no file
  // name and takes the part of its Content-ID before the @; the octets have neither and get a
  // fixed name.
  EXPECT_EQ(*list, (Json{{{"contentId", "logo@example.test"},
                          {"contentType", "image/png"},
                          {"id", "1.2"},
                          {"isInline", true},
                          {"name", "logo"},
                          {"size", kPngBase64.size() * 3 / 4}},
                         {{"contentType", "application/pdf"},
                          {"id", "2"},
                          {"isInline", false},
                          {"name", "Bericht März.pdf"},
                          {"size", kPdfBase64.size() * 3 / 4}},
                         {{"contentType", "text/plain"},
                          {"id", "3"},
                          {"isInline", true},
                          {"name", "notiz.txt"},
                          {"size", kQuoted.size()}},
                         {{"contentType", "application/octet-stream"},
                          {"id", "4"},
                          {"isInline", false},
                          {"name", "Anhang"},
                          {"size", kOctets.size()}}}));
  auto forwarded = call(a, "attachments", at(2));
  ASSERT_TRUE(forwarded.ok()) << forwarded.error();
  // The embedded message counts as one attachment; the zip inside it is not listed. The count is
  // asserted first because the lines below index into the array.
  ASSERT_EQ(forwarded->size(), 1u) << forwarded->dump();
  EXPECT_EQ((*forwarded)[0]["name"], "original.eml");
  EXPECT_EQ((*forwarded)[0]["contentType"], "message/rfc822");
  EXPECT_EQ((*forwarded)[0]["id"], "2");
  auto none = call(a, "attachments", at(3));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, Json::array());
  // For a message that is gone this route answers an empty list, whereas body and attachment
  // answer an error.
  auto gone = call(a, "attachments", at(99));
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(*gone, Json::array());

  struct Row {
    const char* what;
    std::uint32_t uid;
    const char* part;
    std::optional<std::string> bytes;
    std::optional<MailError> error;
  };
  // Each row sets either bytes or error. Part 3 comes back in its own ISO-8859-1 octets: the
  // transfer encoding is undone, the charset is not touched. Part 2.2 can be fetched although the
  // list stops at 2.
  const Row rows[] = {
      {"inline image, base64", 1, "1.2", kPng, std::nullopt},
      {"PDF, base64", 1, "2", kPdf, std::nullopt},
      {"quoted-printable decoded", 1, "3", std::string("Gr\xFC\xDF" "e aus Bern"), std::nullopt},
      {"8bit unchanged", 1, "4", kOctets, std::nullopt},
      {"inside the embedded message", 2, "2.2", kZip, std::nullopt},
      {"a part the message does not have", 1, "5", std::nullopt, server_error(kAttachmentMissingText)},
      {"a message that is gone", 99, "1", std::nullopt, server_error("Nachricht nicht gefunden")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto out = call(a, "attachment", at(r.uid, r.part));
    if (r.error) {
      ASSERT_FALSE(out.ok()) << out->dump();
      EXPECT_EQ(out.error(), *r.error);
    } else {
      ASSERT_TRUE(out.ok()) << out.error();
      // Both sides are optionals, so content that does not decode compares unequal instead of
      // being dereferenced.
      EXPECT_EQ(base64_decode((*out)["contentBase64"].get<std::string>()), r.bytes);
    }
  }
}

TEST_F(ReadingOnDovecot, RawAtItsLimitAndBodyOfABigMessage) {
  auto user = make_user();
  // Past the 64 MiB the client holds of any literal itself: body and
  // attachment take the section through its sink.
  std::string big_attachment = pattern(50u << 20, 4);
  std::string big = crlf({"Subject: Gross", "Content-Type: multipart/mixed; boundary=\"m\"", "", "--m",
                          "Content-Type: text/plain; charset=utf-8", "", "Anbei die Datei.", "--m",
                          "Content-Type: application/octet-stream; name=\"gross.bin\"",
                          "Content-Transfer-Encoding: base64", ""}) +
                    base64_lines(big_attachment) + "\r\n--m--\r\n";
  // Guards the premise of the test: 50 MiB grow to about 68 MiB by Base64, line ends included.
  // With a smaller attachment the large path would go untested while the checks below still
  // passed.
  ASSERT_GT(big.size(), 64u << 20);
  // UID 1 is exactly at the limit and UID 2 one octet past it, so an off-by-one in either
  // direction fails.
  seed_inbox(user, {{{"size", kMaxRawMessageBytes}}, {{"size", kMaxRawMessageBytes + 1}}, raw(big)});
  auto a = account(user);
  warm_up(a);
  auto mark = rawlog_mark(user);

  auto at_limit = call(a, "raw", at(1));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  auto bytes = base64_decode((*at_limit)["contentBase64"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kMaxRawMessageBytes);
  EXPECT_TRUE(bytes->starts_with("From: ")) << bytes->substr(0, 40);

  auto over = call(a, "raw", at(2));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), server_error("Nachricht zu groß"));

  auto body = call(a, "body", at(3));
  ASSERT_TRUE(body.ok()) << body.error();
  // The text is found in a message past 64 MiB, and the attachment behind it stays out of the
  // record.
  EXPECT_EQ(*body, (Json{{"content", "Anbei die Datei."}, {"contentType", "text"}}));
  auto file = call(a, "attachment", at(3, "2"));
  ASSERT_TRUE(file.ok()) << file.error();
  // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both 50 MiB values on a
  // difference.
  EXPECT_TRUE(base64_decode((*file)["contentBase64"].get<std::string>()) == big_attachment);

  // raw asks for the size before the content, so UID 2 ends after its size. body takes the whole
  // message in one fetch, and attachment asks for the structure and the one section together.
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\" (CONDSTORE)", "UID FETCH 1 (UID RFC822.SIZE)",
                                         "UID FETCH 1 (UID BODY.PEEK[])", "UID FETCH 2 (UID RFC822.SIZE)",
                                         "SELECT \"INBOX\" (CONDSTORE)", "UID FETCH 3 (UID BODY.PEEK[])",
                                         "UID FETCH 3 (UID BODYSTRUCTURE BODY.PEEK[2])"}))
      << "the message over the limit never downloaded; after a failed route the runner selects anew";
}

// Every content is fetched with BODY.PEEK: after reading everything every
// way, no message has \Seen, and no command could have set it.
TEST_F(ReadingOnDovecot, ReadingNeverSetsSeen) {
  auto user = make_user();
  // The fourth message carries \Flagged so that the final check also proves that flags are really
  // read: an empty array for the others is then an answer, not a failed lookup.
  seed_inbox(user, {raw(kAlternative), raw(kMixed), raw(kForwarded), {{"flags", {"\\Flagged"}}}});
  auto a = account(user);
  warm_up(a);
  auto mark = rawlog_mark(user);
  for (std::uint32_t uid = 1; uid <= 4; ++uid) {
    for (const char* route : {"body", "raw", "attachments"}) {
      auto r = call(a, route, at(uid));
      EXPECT_TRUE(r.ok()) << route << " " << uid << ": " << r.error();
    }
    // Part 1 exists in all four messages: in one that is not a multipart, number 1 names its body.
    auto r = call(a, "attachment", at(uid, "1"));
    EXPECT_TRUE(r.ok()) << uid << ": " << r.error();
  }
  // Taken before flags() runs, so its own fetch does not enter the count.
  Lines sent = commands(user, mark);
  // body, attachments and attachment send one fetch each and raw sends two, size and content: five
  // per message and 21 commands in all.
  EXPECT_EQ(sent.size(), 1u + 4 * 5) << "one SELECT, then five fetches per message";
  for (const std::string& line : sent) {
    if (line.starts_with("SELECT")) continue;
    EXPECT_TRUE(line.starts_with("UID FETCH ")) << line;
    // These patterns leave the harmless forms alone: BODY[ does not occur in BODY.PEEK[, and
    // RFC822 followed by a bracket or a blank does not occur in RFC822.SIZE.
    for (const char* setter : {"BODY[", "RFC822)", "RFC822 ", "RFC822.TEXT", "STORE"})
      EXPECT_EQ(line.find(setter), std::string::npos) << line;
  }
  EXPECT_EQ(flags(a, {1, 2, 3, 4}),
            (Json{{"1", Json::array()}, {"2", Json::array()}, {"3", Json::array()}, {"4", {"\\Flagged"}}}));
}

}  // namespace
}  // namespace qdx::mail
