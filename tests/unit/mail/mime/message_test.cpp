/*
 * Checks what is shown and kept of a received message. The first tests take the joining of
 * format=flowed text by itself: next_text_body reads the Content-Type and decides, unwrap_flowed
 * joins. The others give whole messages to parse_message, which picks the HTML or the text,
 * decodes it to UTF-8 and collects some header values and the Bcc addresses in a MessageBody;
 * message_body_to_json then writes that out. Most inputs are built with the helper crlf, one
 * argument for each line.
 */
#include "mail/mime/message.h"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode_text.h"
#include "support/crlf.h"

namespace qdx::mail::mime {
namespace {

using qdx::test::crlf;

TEST(Flowed, Paragraphs) {
  struct Row {
    const char* what;
    std::string text;
    bool delsp;
    std::string out;
  };
  // A blank at the end of a line means that it goes on in the next one, if the quote depth is the
  // same. The results fit a text split at its line ends with an empty piece behind the last:
  // "world" is closed by LF before that piece, while "a " flows into it and gets no LF. In ">> >
  // x" the depth is 2, the stuffed blank goes, and the prefix ">> " is put before "> x".
  const Row rows[] = {
      {"flowed line joined, final line break kept", "Hello \r\nworld\r\n", false, "Hello world\n"},
      {"DelSp drops the marking blank", "Hel \r\nlo", true, "Hello"},
      {"quote depth ends a paragraph", "> a \r\n> b\r\n>> c", false, "> a b\n>> c"},
      {"a bare quote mark keeps its prefix", ">", false, "> "},
      {"space-stuffing removed at depth 0", " From here", false, "From here"},
      {"space-stuffing removed after the quote marks", ">> > x", false, ">> > x"},
      {"signature separator ends the paragraph", "text \r\n-- \r\nsig", false, "text \n-- \nsig"},
      {"signature separator is never flowed", "-- \r\nsig", true, "-- \nsig"},
      {"lone CR and LF are line ends too", "a \rb\nc", false, "a b\nc"},
      {"depth change with a flowed line", "> a \r\nb", false, "> a \nb"},
      {"a flowed last line still closes", "a \r\n", false, "a "},
      {"empty text", "", false, ""},
      {"blank lines are paragraphs of their own", "a\r\n\r\nb", false, "a\n\nb"},
  };
  for (const Row& r : rows) EXPECT_EQ(unwrap_flowed(r.text, r.delsp), r.out) << r.what;
}

TEST(Flowed, OnlyWhenTheContentTypeSaysSo) {
  struct Row {
    const char* what;
    // The raw value as it stands behind the colon, hence the leading blank, and folds may still be
    // in it. Empty means that there is no such header.
    std::optional<std::string_view> content_type;
    std::string out;
  };
  // Chosen so that each way through gives another result: untouched it keeps its CRLFs, flowed it
  // is "a b c", and with DelSp it is "abc".
  const std::string text = "a \r\nb \r\nc";
  const Row rows[] = {
      {"no Content-Type: unchanged, CRs kept", std::nullopt, text},
      {"no parameters", " text/plain\r\n", text},
      {"format=fixed", " text/plain; format=fixed", text},
      {"value in any case", " text/plain; format=Flowed", "a b c"},
      {"the name must be exactly format", " text/plain; Format=flowed", text},
      {"the first format parameter decides", " text/plain; format=fixed; format=flowed", text},
      {"DelSp=yes in any case", " text/plain; charset=utf-8; format=flowed; delsp=YES", "abc"},
      {"delsp=no", " text/plain; format=flowed; delsp=no", "a b c"},
      {"parameters folded over lines", " text/plain;\r\n\tformat=flowed;\r\n delsp=yes", "abc"},
  };
  for (const Row& r : rows) EXPECT_EQ(next_text_body(text, r.content_type), r.out) << r.what;
  // The blank belongs to the prefix only where there are quote marks.
  EXPECT_EQ(quote_prefix(0), "");
  EXPECT_EQ(quote_prefix(3), ">>> ");
}

TEST(ParseMessage, ChoosesTheTextToShow) {
  struct Row {
    const char* what;
    std::string raw;
    bool html;
    // The line break before a boundary belongs to the boundary, so text from a closed part has
    // none at its end. A single-part body, or a part that is never closed, keeps its final CRLF.
    std::string content;
  };
  // Ends with the empty line, so the lines added by a row begin the multipart body at once.
  const std::string alt_head = "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n";
  // HTML wins wherever it stands, unless it is empty; then the plain parts are joined by LF. Named
  // parts below the root count as text only if no unnamed one is there, and a part marked
  // attachment never does. Transfer encoding is undone before the charset: PHA+gDwvcD4= gives <p>,
  // byte 80, </p>, and 80 is the euro in windows-1252. Flowed text comes last: "geehr " and "te"
  // become "geehrte".
  const Row rows[] = {
      {"plain text message", crlf({"Subject: s", "", "Hallo"}), false, "Hallo\r\n"},
      {"no Content-Type: UTF-8 text", "Subject: s\r\n\r\nGr\xC3\xBC\xC3\x9F" "e", false, "Grüße"},
      {"text and HTML alternatives: the HTML",
       alt_head + crlf({"--b", "Content-Type: text/plain", "", "plain", "--b", "Content-Type: text/html", "",
                        "<p>html</p>", "--b--"}),
       true, "<p>html</p>"},
      {"HTML first, text second: still the HTML",
       alt_head + crlf({"--b", "Content-Type: text/html", "", "<b>x</b>", "--b", "Content-Type: text/plain", "",
                        "x", "--b--"}),
       true, "<b>x</b>"},
      {"empty HTML alternative: the text parts",
       alt_head + crlf({"--b", "Content-Type: text/plain", "", "plain", "--b", "Content-Type: text/html", "", "",
                        "--b--"}),
       false, "plain"},
      {"two plain parts joined by LF",
       crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "Content-Type: text/plain", "", "one", "--m",
             "Content-Type: text/plain", "", "two", "--m--"}),
       false, "one\ntwo"},
      {"attachments are not text: disposition, or a name below the root",
       crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "Content-Type: text/plain", "", "body", "--m",
             "Content-Type: text/plain", "Content-Disposition: attachment", "", "att", "--m",
             "Content-Type: text/plain; name=notes.txt", "", "named", "--m",
             "Content-Type: application/pdf; name=a.pdf", "Content-Transfer-Encoding: base64", "", "JVBERi0=",
             "--m--"}),
       false, "body"},
      {"only named text parts: the inline ones are the text",
       crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "Content-Type: text/plain",
             "Content-Disposition: inline;", "\tfilename=\"msg.txt\"", "", "one", "--m",
             "Content-Type: text/plain; name=\"msg.txt\"", "", "two", "--m",
             "Content-Type: text/plain; name=\"att.txt\"", "Content-Disposition: attachment", "", "att", "--m--"}),
       false, "one\ntwo"},
      {"only named HTML: the HTML",
       crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "Content-Type: text/html; name=a.html", "",
             "<p>a</p>", "--m--"}),
       true, "<p>a</p>"},
      {"Content-Type without subtype: plain text", crlf({"Content-Type: text; charset=us-ascii", "", "Hi"}), false,
       "Hi\r\n"},
      {"unreadable Content-Type of a part: plain text",
       crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "Content-Type: text/", "", "inner", "--m",
             "Content-Type: application/octet-stream (binary)", "", "bytes", "--m--"}),
       false, "inner"},
      {"application/octet-stream is no text",
       crlf({"Content-Type: Application/Octet-Stream", "", "bytes"}), false, ""},
      {"a named single part is still the text", crlf({"Content-Type: text/plain; name=a.txt", "", "x"}), false,
       "x\r\n"},
      {"a single part marked attachment has no text",
       crlf({"Content-Type: text/plain", "Content-Disposition: attachment; filename=a.txt", "", "x"}), false, ""},
      {"related: the HTML root, not its image",
       crlf({"Content-Type: multipart/related; boundary=r", "", "--r", "Content-Type: text/html", "",
             "<img src=cid:i@x>", "--r", "Content-Type: image/png", "Content-ID: <i@x>",
             "Content-Transfer-Encoding: base64", "", "iVBORw0KGgo=", "--r--"}),
       true, "<img src=cid:i@x>"},
      {"related named by start", crlf({"Content-Type: multipart/related; boundary=r; start=\"<h@x>\"", "", "--r",
                                       "Content-Type: text/plain", "", "not the root", "--r",
                                       "Content-Type: text/html", "Content-ID: <h@x>", "", "<p>root</p>", "--r--"}),
       true, "<p>root</p>"},
      {"alternative with a related HTML",
       alt_head + crlf({"--b", "Content-Type: text/plain", "", "plain", "--b",
                        "Content-Type: multipart/related; boundary=r", "", "--r", "Content-Type: text/html", "",
                        "<p>rich</p>", "--r", "Content-Type: image/gif", "Content-ID: <g@x>", "", "GIF", "--r--",
                        "--b--"}),
       true, "<p>rich</p>"},
      {"an embedded message is not entered",
       crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "Content-Type: text/plain", "", "outer", "--m",
             "Content-Type: message/rfc822", "", "Subject: inner", "Content-Type: text/html", "", "<p>inner</p>",
             "--m--"}),
       false, "outer"},
      {"quoted-printable in ISO-8859-1",
       crlf({"Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable", "",
             "Gr=FC=DFe =", "aus Bern"}),
       false, "Grüße aus Bern\r\n"},
      {"base64 HTML in windows-1252",
       crlf({"Content-Type: text/html; charset=\"windows-1252\"", "Content-Transfer-Encoding: BASE64", "",
             "PHA+gDwvcD4="}),
       true, "<p>€</p>"},
      {"unknown charset: UTF-8 with replacement",
       crlf({"Content-Type: text/plain; charset=x-klingon", "", "a\xFF" "b"}), false, "a\xEF\xBF\xBD" "b\r\n"},
      {"8-bit Latin-1 without a charset: replacement characters", "Subject: s\r\n\r\nf\xFCr", false,
       "f\xEF\xBF\xBDr"},
      {"format=flowed unwrapped",
       crlf({"Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes", "", "Sehr geehr ", "te Frau",
             "> zi ", "> tiert"}),
       false, "Sehr geehrte Frau\n> zitiert\n"},
      {"broken multipart: unterminated, parts still read",
       crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "Content-Type: text/plain", "", "cut off"}),
       false, "cut off\r\n"},
      {"not a message at all: its own text", "just words\r\n\xFF", false, "just words\r\n\xEF\xBF\xBD"},
      {"empty input", "", false, ""},
  };
  for (const Row& r : rows) {
    MessageBody b = parse_message(r.raw);
    EXPECT_EQ(b.is_html, r.html) << r.what;
    EXPECT_EQ(b.content, r.content) << r.what;
    // Must hold for broken input too, such as the rows with a stray FF byte, because the content
    // goes into JSON.
    EXPECT_TRUE(is_valid_utf8(b.content)) << r.what;
  }
}

TEST(ParseMessage, RawHeaderValues) {
  struct Row {
    const char* what;
    std::string raw;
    // Empty both for a missing header and for one with nothing but blanks in it.
    std::optional<std::string> list_unsubscribe, reply_to, references;
  };
  std::string long_refs;
  while (long_refs.size() < 5000) long_refs += "<a@b> ";
  // Each piece has 6 characters, so the loop stops at 5004 and this trims to 5000, well past the
  // limit. The expected 4000 are 666 whole pieces (3996) and "<a@b": the cut goes by length and
  // may split an identifier.
  long_refs.resize(5000);
  // These values are only unfolded and made valid UTF-8. Encoded words stay encoded, unlike the
  // names in Bcc. Of two Reply-To headers the first counts, while for Bcc it is the last.
  const Row rows[] = {
      {"values raw: encoded words and quoted commas stay",
       crlf({"List-Unsubscribe: <mailto:u@x>, <https://x/u>", "Reply-To: \"Müller, Anna\" <a@x>",
             "References: =?utf-8?q?x?=", "", "body"}),
       "<mailto:u@x>, <https://x/u>", "\"Müller, Anna\" <a@x>", "=?utf-8?q?x?="},
      {"folded value unfolded with a blank", crlf({"References: <1@x>", "\t<2@x>", "", ""}), std::nullopt,
       std::nullopt, "<1@x> \t<2@x>"},
      {"References cut to 4000 characters", "References: " + long_refs + "\r\n\r\n", std::nullopt, std::nullopt,
       long_refs.substr(0, 4000)},
      {"empty value gives no key", crlf({"Reply-To:   ", "List-Unsubscribe:", "", "x"}), std::nullopt, std::nullopt,
       std::nullopt},
      {"the first of two headers", crlf({"Reply-To: first@x", "Reply-To: second@x", "", ""}), std::nullopt,
       "first@x", std::nullopt},
      {"LF-only lines: the block ends at LF LF", "Subject: s\nReply-To: r@x\n\nReply-To: body@x\n", std::nullopt,
       "r@x", std::nullopt},
      {"headers in a part do not count",
       crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "Reply-To: part@x", "", "x", "--m--"}),
       std::nullopt, std::nullopt, std::nullopt},
      {"no empty line: the whole message is the header block", "Reply-To: r@x\r\nSubject: s", std::nullopt, "r@x",
       std::nullopt},
      {"8-bit header bytes: UTF-8 kept, others replaced", "Reply-To: J\xC3\xBCrgen \xFC <j@x>\r\n\r\n",
       std::nullopt, "Jürgen \xEF\xBF\xBD <j@x>", std::nullopt},
  };
  for (const Row& r : rows) {
    MessageBody b = parse_message(r.raw);
    EXPECT_EQ(b.list_unsubscribe, r.list_unsubscribe) << r.what;
    EXPECT_EQ(b.reply_to, r.reply_to) << r.what;
    EXPECT_EQ(b.references, r.references) << r.what;
  }
  // The two remaining header values, which have no column in the table.
  MessageBody b = parse_message(crlf({"List-Unsubscribe-Post: List-Unsubscribe=One-Click",
                                      "Authentication-Results: mx.example; dkim=pass", "", ""}));
  EXPECT_EQ(b.list_unsubscribe_post, "List-Unsubscribe=One-Click");
  EXPECT_EQ(b.auth_results, "mx.example; dkim=pass");
}

TEST(ParseMessage, BccAddresses) {
  std::string many;
  // 600 addresses, so that the limit of 500 is really reached. The separator comes before each
  // address but the first.
  for (int i = 0; i < 600; ++i) many += (i ? ", " : "") + std::string("u") + std::to_string(i) + "@example.test";
  struct Row {
    const char* what;
    std::string raw;
    std::size_t count;
    // Left empty in rows with count 0, where it is not compared. An address without a display name
    // has the address as its name.
    WireAddress first;
  };
  // In the second row a@x is in the earlier header and is ignored; the last one is folded over two
  // lines and gives Bea and c@x, so 2. "Bcc a@x" has no colon and is no header at all.
  const Row rows[] = {
      {"600 addresses give 500", "Bcc: " + many + "\r\n\r\nx", 500, {"u0@example.test", "u0@example.test"}},
      {"the last Bcc header", crlf({"Bcc: a@x", "Bcc: \"Bea\" <b@x>,", " c@x", "", ""}), 2, {"Bea", "b@x"}},
      {"encoded display name decoded", crlf({"Bcc: =?utf-8?Q?J=C3=BCrgen?= <j@x>", "", ""}), 1, {"Jürgen", "j@x"}},
      {"groups flattened, empty addresses skipped", crlf({"Bcc: team: a@x, <>;", "", ""}), 1, {"a@x", "a@x"}},
      {"no Bcc", crlf({"To: a@x", "", ""}), 0, {}},
      {"not a message: no Bcc", "Bcc a@x", 0, {}},
  };
  for (const Row& r : rows) {
    MessageBody b = parse_message(r.raw);
    // Stops the test on a wrong count, since front() on an empty vector is undefined.
    ASSERT_EQ(b.bcc.size(), r.count) << r.what;
    if (r.count) {
      EXPECT_EQ(b.bcc.front(), r.first) << r.what;
    }
    // Without addresses the key is left out, not written as an empty array.
    EXPECT_EQ(message_body_to_json(b).contains("bcc"), r.count > 0) << r.what;
  }
}

TEST(ParseMessage, JsonKeysInByteOrder) {
  // The headers are deliberately in another order than the expected keys. The output is sorted by
  // bytes, so "content" stands before "contentType", of which it is the beginning.
  MessageBody b = parse_message(crlf({"Bcc: b@x", "Reply-To: r@x", "References: <1@x>", "List-Unsubscribe: <u>",
                                      "List-Unsubscribe-Post: One-Click", "Authentication-Results: ok",
                                      "Content-Type: text/html", "", "<p>x</p>"}));
  EXPECT_EQ(message_body_to_json(b).dump(),
            R"({"authResults":"ok","bcc":[{"address":"b@x","name":"b@x"}],"content":"<p>x</p>\r\n",)"
            R"("contentType":"html","listUnsubscribe":"<u>","listUnsubscribePost":"One-Click",)"
            R"("references":"<1@x>","replyTo":"r@x"})");
  // Even empty input gives these two keys, so a reader of the JSON can count on them; the others
  // appear only when they have a value.
  EXPECT_EQ(message_body_to_json(parse_message("")).dump(), R"({"content":"","contentType":"text"})");
}

}  // namespace
}  // namespace qdx::mail::mime
