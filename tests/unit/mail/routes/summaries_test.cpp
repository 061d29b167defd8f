// Summaries made from FETCH answers as a server writes them. The commands
// of fetch_summaries (batches, preview groups, failures) are tested on the
// fake server and against Dovecot in sync_routes_test.cpp.
#include "mail/routes/summaries.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/imap/decoder.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"
#include "unit/mail/routes/route_play.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

// The FETCH answer of one untagged line ("* 1 FETCH (...)"), literals
// written as {n} CRLF bytes.
imap::FetchData fetch(const std::string& text) {
  // A line that cannot be decoded fails the EXPECT but still returns an empty FetchData. That has
  // no UID, so summarize_fetch gives nothing and the caller stops at its own ASSERT instead of
  // reading a half-made summary.
  imap::ResponseDecoder d;
  d.feed(text + "\r\n");
  auto r = d.next();
  EXPECT_TRUE(r.ok() && *r) << text;
  if (!r.ok() || !*r || !(*r)->get<imap::FetchData>()) return {};
  return *(*r)->get<imap::FetchData>();
}

// The count is of bytes, not characters, and leaves out the CRLF after the brace. "Subject: x"
// with its two line ends is 10 + 4 bytes and becomes {14}.
std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

// Takes the header without its last line end, which is added here and counted in the literal. The
// UID is 7 and INTERNALDATE the same in each answer, so the rows can share their expected values:
// 02:44:25 at -0700 is 09:44:25 UTC.
std::string with_header(const std::string& header, const std::string& flags = "\\Seen") {
  return "* 1 FETCH (UID 7 FLAGS (" + flags + ") INTERNALDATE \"17-Jul-1996 02:44:25 -0700\"" +
         " BODY[HEADER.FIELDS (SUBJECT FROM DATE)] " + literal(header + "\r\n") + ")";
}

// The fields stand in IMAP's order: type, subtype, parameters, id, description, encoding, size in
// bytes, and for text parts the line count, then MD5, disposition, language and location. A wrong
// number of NILs moves the disposition to another place and changes what the tests mean.
const std::string kPlain = R"(("TEXT" "PLAIN" ("CHARSET" "ISO-8859-1") NIL NIL "QUOTED-PRINTABLE" 12 1 NIL NIL NIL NIL))";
// No line count here, as the part is not text. The file name stands both in the type's parameters
// and in the disposition.
const std::string kPdfHead =
    R"(("APPLICATION" "PDF" ("NAME" "x.pdf") NIL NIL "BASE64" 100 NIL ("ATTACHMENT" ("FILENAME" "x.pdf")) NIL NIL))";
const std::string kHtml = R"(("TEXT" "HTML" ("CHARSET" "utf-8") NIL NIL "7BIT" 10 1 NIL NIL NIL NIL))";
// Has a Content-ID but no disposition, which is the case where an image belongs to the HTML and
// gives no attachment mark.
const std::string kInlineImage = R"(("IMAGE" "PNG" NIL "<img1@x>" NIL "BASE64" 100 NIL NIL NIL NIL))";

// The parts are joined without a separator, as IMAP writes them, and the subtype follows the last
// one. Nesting calls gives nested part numbers: the first child of a first child is 1.1.
std::string multipart(const std::string& parts, const std::string& subtype) {
  return "(" + parts + " \"" + subtype + "\" (\"BOUNDARY\" \"b\") NIL NIL NIL)";
}

TEST(Summaries, FieldsOfOneAnswer) {
  struct Row {
    const char* name;
    std::string answer;
    // Checks the fields its row is about, so a row does not have to spell out a whole summary.
    std::function<void(const MessageSummary&)> check;
  };
  // Dates are expected in UTC: 10:52:37 +0200 becomes 08:52:37. In the last row the lone byte FF
  // is no valid UTF-8 and turns into U+FFFD, which is the three bytes EF BF BD.
  const std::vector<Row> rows = {
      {"subject decoded, date from INTERNALDATE without a Date header",
       with_header("Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?="),
       [](const MessageSummary& s) {
         EXPECT_EQ(s.uid, 7u);
         EXPECT_EQ(s.subject, "Grüße");
         EXPECT_EQ(s.date, "1996-07-17T09:44:25.000Z");
         EXPECT_TRUE(s.seen);
         EXPECT_FALSE(s.flagged);
       }},
      {"a Date header wins over INTERNALDATE", with_header("Date: Tue, 1 Jul 2003 10:52:37 +0200"),
       [](const MessageSummary& s) { EXPECT_EQ(s.date, "2003-07-01T08:52:37.000Z"); }},
      {"a Date header that does not parse leaves INTERNALDATE", with_header("Date: bald"),
       [](const MessageSummary& s) { EXPECT_EQ(s.date, "1996-07-17T09:44:25.000Z"); }},
      {"neither date: the epoch", "* 1 FETCH (UID 8)",
       [](const MessageSummary& s) {
         // With nothing but a UID each field falls back: the epoch for the date, the placeholder
         // for the subject, and no value for the optional ones.
         EXPECT_EQ(s.date, "1970-01-01T00:00:00.000Z");
         EXPECT_EQ(s.subject, "(kein Betreff)");
         EXPECT_FALSE(s.from);
         EXPECT_FALSE(s.message_id);
         EXPECT_FALSE(s.conversation);
         EXPECT_FALSE(s.bulk);
       }},
      {"blank subject", with_header("Subject: \t "), [](const MessageSummary& s) { EXPECT_EQ(s.subject, "(kein Betreff)"); }},
      {"flags compared exactly", "* 1 FETCH (UID 8 FLAGS (\\Seen \\Flagged \\Answered))",
       [](const MessageSummary& s) {
         EXPECT_TRUE(s.seen);
         EXPECT_TRUE(s.flagged);
       }},
      {"a keyword and another case count for nothing", "* 1 FETCH (UID 8 FLAGS ($Flagged \\seen))",
       [](const MessageSummary& s) {
         EXPECT_FALSE(s.seen);
         EXPECT_FALSE(s.flagged);
       }},
      {"the header also as RFC822.HEADER", "* 1 FETCH (UID 8 RFC822.HEADER " + literal("Subject: x\r\n\r\n") + ")",
       [](const MessageSummary& s) { EXPECT_EQ(s.subject, "x"); }},
      {"message id, thread key and bulk from one block",
       with_header("Message-ID: abc\r\nReferences: <r1@x> <r2@x>\r\nPrecedence: bulk"),
       [](const MessageSummary& s) {
         // The bare id gets its angle brackets here, so it compares equal to ids written with
         // them. The conversation is the first entry of References, not the last, which keeps
         // later replies under the same key.
         EXPECT_EQ(s.message_id, "<abc>");
         EXPECT_EQ(s.conversation, "<r1@x>");
         EXPECT_EQ(s.bulk, (std::map<std::string, std::string>{{"precedence", "bulk"}}));
       }},
      {"8-bit bytes of the block replaced when malformed", with_header("Subject: a\xff"),
       [](const MessageSummary& s) { EXPECT_EQ(s.subject, "a\xef\xbf\xbd"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = summarize_fetch(fetch(row.answer));
    // Must hold before `made` is read. As an ASSERT it ends the whole test, so the rows after a
    // failing one are not run.
    ASSERT_TRUE(made);
    row.check(made->summary);
  }
  EXPECT_FALSE(summarize_fetch(fetch("* 1 FETCH (FLAGS (\\Seen))"))) << "no UID, no summary";
}

TEST(Summaries, AttachmentsAndPreviewPart) {
  struct Row {
    const char* name;
    std::string structure;  // empty: none
    bool attachments;
    // No value means there is no text part to fetch a preview from.
    std::optional<mime::TextPartRef> preview;
  };
  // Part number, transfer encoding, charset, and whether the part is HTML. The encoding is
  // expected in lower case although the server sent QUOTED-PRINTABLE; the charset stays as it was
  // sent.
  const mime::TextPartRef plain1{"1", "quoted-printable", "ISO-8859-1", false};
  // The rows come in near pairs that differ in one property. An image with a Content-ID counts as
  // an attachment when its disposition says so and not when that is INLINE. A named text part
  // counts when an unnamed text stands beside it, but not when the named parts are all the text
  // there is. A message of a single part has the part number 1.
  const std::vector<Row> rows = {
      {"single text part", kPlain, false, plain1},
      {"mixed with a PDF", multipart(kPlain + kPdfHead, "MIXED"), true, plain1},
      {"related HTML with an inline image", multipart(kHtml + kInlineImage, "RELATED"), false,
       mime::TextPartRef{"1", "7bit", "utf-8", true}},
      {"single part disposed as attachment", R"(("APPLICATION" "OCTET-STREAM" NIL NIL NIL "BASE64" 100 NIL ("ATTACHMENT" NIL) NIL NIL))",
       true, std::nullopt},
      {"image with Content-ID disposed as attachment",
       multipart(kHtml + R"(("IMAGE" "PNG" NIL "<i@x>" NIL "BASE64" 10 NIL ("ATTACHMENT" NIL) NIL NIL))", "MIXED"), true,
       mime::TextPartRef{"1", "7bit", "utf-8", true}},
      {"image with Content-ID disposed inline", multipart(kHtml + R"(("IMAGE" "PNG" NIL "<i@x>" NIL "BASE64" 10 NIL ("INLINE" NIL) NIL NIL))", "MIXED"),
       false, mime::TextPartRef{"1", "7bit", "utf-8", true}},
      {"alternative inside mixed: text part 1.1", multipart(multipart(kPlain + kHtml, "ALTERNATIVE") + kPdfHead, "MIXED"), true,
       mime::TextPartRef{"1.1", "quoted-printable", "ISO-8859-1", false}},
      {"only named text parts: shown as the text, no mark",
       multipart(R"(("TEXT" "PLAIN" ("NAME" "msg.txt" "CHARSET" "us-ascii") NIL NIL "7BIT" 50 2 NIL NIL NIL NIL))"
                 R"(("TEXT" "PLAIN" ("NAME" "msg.txt" "CHARSET" "us-ascii") NIL NIL "7BIT" 50 2 NIL NIL NIL NIL))",
                 "MIXED"),
       false, mime::TextPartRef{"1", "7bit", "us-ascii", false}},
      {"a named text beside the text keeps its mark",
       multipart(kPlain + R"(("TEXT" "PLAIN" ("NAME" "log.txt") NIL NIL "7BIT" 5 1 NIL NIL NIL NIL))", "MIXED"), true,
       plain1},
      {"Content-Type without subtype: plain text", R"(("" "" NIL NIL NIL "7BIT" 235 NIL NIL NIL NIL))", false,
       mime::TextPartRef{"1", "7bit", "utf-8", false}},
      {"no body structure", "", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string answer = "* 1 FETCH (UID 9";
    // The item is left out altogether for an empty structure, so that row tests an answer without
    // BODYSTRUCTURE rather than one with an empty list.
    if (!row.structure.empty()) answer += " BODYSTRUCTURE " + row.structure;
    auto made = summarize_fetch(fetch(answer + ")"));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->summary.has_attachments, row.attachments);
    // Presence is compared first, with an ASSERT, because the next check reads through both
    // optionals.
    ASSERT_EQ(made->preview.has_value(), row.preview.has_value());
    if (row.preview) {
      EXPECT_EQ(made->preview->part, *row.preview);
    }
  }
}

// Whole strings are compared, so a changed key order, an added key or a null in place of an absent
// key fails. The two halves show the full and the sparsest object.
TEST(Summaries, JsonKeysInByteOrderOptionalOnesLeftOut) {
  auto made = summarize_fetch(fetch(with_header(
      "From: Anna <a@x>\r\nTo: b@x\r\nMessage-ID: <m@x>\r\nReferences: <r1@x>\r\nPrecedence: bulk", "\\Flagged")));
  ASSERT_TRUE(made);
  // summarize_fetch only names the part to preview; the text itself comes from a later fetch, so
  // it is set by hand here.
  made->summary.preview = "Hallo";
  EXPECT_EQ(summaries_to_json(std::vector{made->summary}).dump(),
            R"j([{"bulk":{"precedence":"bulk"},"cc":[],"conversation":"<r1@x>","date":"1996-07-17T09:44:25.000Z",)j"
            R"j("flagged":true,"from":{"address":"a@x","name":"Anna"},"hasAttachments":false,"messageId":"<m@x>",)j"
            R"j("preview":"Hallo","seen":false,"subject":"(kein Betreff)","to":[{"address":"b@x","name":"b@x"}],"uid":7}])j");

  // A default summary skips summarize_fetch, which shows where the fallbacks are made: subject and
  // date stay empty here instead of becoming the placeholder and the epoch. `from` is written as
  // null, while bulk, conversation and messageId disappear.
  MessageSummary bare;
  bare.uid = 3;
  EXPECT_EQ(summary_to_json(bare).dump(),
            R"({"cc":[],"date":"","flagged":false,"from":null,"hasAttachments":false,"preview":"","seen":false,)"
            R"("subject":"","to":[],"uid":3})");
}

TEST(Summaries, TakenInTheCallersOrder) {
  SummaryMap map;
  for (std::uint32_t u : {5u, 9u, 7u}) map[u].uid = u;
  // 8 was asked for but is not in the map and is passed over without leaving a gap. The result
  // follows the list 9, 7, 5, not the map's key order.
  auto list = take_summaries(map, std::vector<std::uint32_t>{9, 8, 7, 5});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].uid, 9u);
  EXPECT_EQ(list[1].uid, 7u);
  EXPECT_EQ(list[2].uid, 5u);
}


// 250 UIDs: three batches in the caller's order, each followed by its
// preview fetches, one per part number in byte order; a refused preview
// fetch leaves only its own group without preview.
TEST(Summaries, BatchesAndPreviewGroupsOnTheWire) {
  using namespace std::chrono_literals;
  // Plain text is part 1.1, HTML 1.2 and the PDF 2, so this message needs another preview fetch
  // than the ones with a single text part.
  const std::string mixed = multipart(multipart(kPlain + kHtml, "ALTERNATIVE") + kPdfHead, "MIXED");
  // The first batch has three messages with text: 248 and 250 share part 1 and go into one
  // command, 249 needs part 1.1, and "1" sorts before "1.1". The literal is {17}: "Gr=FC=DFe,
  // Anna" has 15 bytes and its CRLF 2. The second batch finds no message and UID 7 has no
  // structure, so neither is followed by a preview fetch.
  qdx::test::FakeServer server(
      "C: {a} UID FETCH 151:250 " + kSummaryItems + "\n"
      "S: * 1 FETCH (UID 250 BODYSTRUCTURE " + kPlain + ")\n"
      "S: * 2 FETCH (UID 249 BODYSTRUCTURE " + mixed + ")\n"
      "S: * 3 FETCH (UID 248 BODYSTRUCTURE " + kPlain + ")\n"
      "S: {a} OK done\n"
      "C: {b} UID FETCH 248,250 (UID BODY.PEEK[1]<0.2048>)\n"
      "S: {b} NO no previews today\n"
      "C: {c} UID FETCH 249 (UID BODY.PEEK[1.1]<0.2048>)\n"
      "S: * 2 FETCH (UID 249 BODY[1.1]<0> {17}\n"
      "S: Gr=FC=DFe, Anna\n"
      "S: )\n"
      "S: {c} OK done\n"
      "C: {d} UID FETCH 51:150 " + kSummaryItems + "\n"
      "S: {d} OK none of them\n"
      "C: {e} UID FETCH 1:50 " + kSummaryItems + "\n"
      "S: * 1 FETCH (UID 7)\n"
      "S: {e} OK done\n"
      "E\n");
  std::vector<std::uint32_t> uids;
  // Descending, as the caller wants the messages, while the commands write each batch as an
  // ascending range: 250 down to 151 is sent as 151:250. The unsigned counter stops at 0 and does
  // not wrap.
  for (std::uint32_t u = 250; u >= 1; --u) uids.push_back(u);
  auto r = qdx::test::on_fake_session<Result<SummaryMap, MailError>>(
      server.port(), CapabilityFlags{},
      [&](SessionLease& lease) -> asio::awaitable<Result<SummaryMap, MailError>> {
        co_return co_await fetch_summaries(lease, uids);
      },
      SessionLimits::standard(0.01));
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  ASSERT_TRUE(r.ok()) << r.error();
  // 248, 249, 250 and 7. UIDs the server did not answer have no entry, and that is no error.
  EXPECT_EQ(r->size(), 4u);
  // Quoted-printable is undone first, then ISO-8859-1, where FC is ü and DF is ß; the line end is
  // gone from the preview.
  EXPECT_EQ(r->at(249).preview, "Grüße, Anna");
  EXPECT_EQ(r->at(250).preview, "");
  EXPECT_EQ(r->at(248).preview, "");
  EXPECT_TRUE(r->at(249).has_attachments);
  EXPECT_EQ(r->at(7).subject, "(kein Betreff)");
}

// A body structure past the reader's caps (deeper than any server nests)
// costs that message its attachment mark and preview, not the batch.
TEST(Summaries, AStructurePastTheCapsCostsOnlyItsMessage) {
  using namespace std::chrono_literals;
  std::string deep = kPdfHead;
  // Wraps the PDF in 2000 multiparts. If the structure were read after all, the PDF at its centre
  // would set the attachment mark, so the false expected for UID 2 shows that it was given up.
  for (int i = 0; i < 2000; ++i) deep = multipart(deep, "MIXED");
  qdx::test::FakeServer server(
      "C: {a} UID FETCH 1:3 " + kSummaryItems + "\n"
      "S: * 1 FETCH (UID 1 BODYSTRUCTURE " + kPlain + ")\n"
      "S: * 2 FETCH (UID 2 FLAGS (\\Seen) BODYSTRUCTURE " + deep + ")\n"
      "S: * 3 FETCH (UID 3 BODYSTRUCTURE " + multipart(kPlain + kPdfHead, "MIXED") + ")\n"
      "S: {a} OK done\n"
      "C: {b} UID FETCH 1,3 (UID BODY.PEEK[1]<0.2048>)\n"
      "S: {b} OK done\n"
      "E\n");
  auto r = qdx::test::on_fake_session<Result<SummaryMap, MailError>>(
      server.port(), CapabilityFlags{},
      [&](SessionLease& lease) -> asio::awaitable<Result<SummaryMap, MailError>> {
        const std::vector<std::uint32_t> uids{3, 2, 1};
        co_return co_await fetch_summaries(lease, uids);
      },
      SessionLimits::standard(0.01));
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_FALSE(r->at(2).has_attachments);
  EXPECT_TRUE(r->at(2).seen) << "the rest of its answer is read";
  // Its answer comes after the deep one on the wire, so this shows that reading went on at the
  // right place.
  EXPECT_TRUE(r->at(3).has_attachments);
  EXPECT_FALSE(r->at(1).has_attachments);
}

// A refused preview fetch is tolerated, a refused summary fetch is not: the data for UID 1 arrived
// before the BAD and is dropped with the rest, so a caller never takes a partial list for a
// complete one.
TEST(Summaries, AFailedSummaryFetchFailsTheWhole) {
  using namespace std::chrono_literals;
  qdx::test::FakeServer server(
      "C: {a} UID FETCH 1 " + kSummaryItems + "\n"
      "S: * 1 FETCH (UID 1)\n"
      "S: {a} BAD no\n"
      "E\n");
  auto r = qdx::test::on_fake_session<Result<SummaryMap, MailError>>(
      server.port(), CapabilityFlags{},
      [&](SessionLease& lease) -> asio::awaitable<Result<SummaryMap, MailError>> {
        const std::vector<std::uint32_t> one{1};
        co_return co_await fetch_summaries(lease, one);
      },
      SessionLimits::standard(0.01));
  EXPECT_TRUE(server.wait(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (MailError{500, MailErrorKind::server, "Fehler beim Mailserver", {}}));

  // The other end of the range: no UIDs at all. The script holds nothing but its end, so any
  // command would show up as a failure, and the result is an empty map rather than an error.
  qdx::test::FakeServer none("E\n");
  auto empty = qdx::test::on_fake_session<Result<SummaryMap, MailError>>(
      none.port(), CapabilityFlags{},
      [&](SessionLease& lease) -> asio::awaitable<Result<SummaryMap, MailError>> {
        co_return co_await fetch_summaries(lease, {});
      });
  EXPECT_TRUE(none.wait(5s));
  EXPECT_TRUE(none.failures().empty()) << "an empty list sends nothing: " << none.report();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace qdx::mail
