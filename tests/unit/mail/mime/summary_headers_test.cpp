/*
 * Covers the way from a raw header block to the fields of a message summary. The first tests take
 * the pieces: encoded words to UTF-8, two date grammars to Unix seconds, and seconds back to text.
 * parse_summary_headers is then checked on whole blocks, where the last header of a name counts.
 * conversation_id and collect_bulk_headers read header text on their own and choose by other
 * rules. Expected text is partly written as plain UTF-8, so the source must be saved and compiled
 * as such.
 */
#include "mail/mime/summary_headers.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qdx::mail::mime {
namespace {

TEST(SummaryHeaders, EncodedWords) {
  struct Row {
    const char* name;
    std::string value, want;
  };
  // Neighbouring words of one charset are joined as bytes before conversion: ww== gives C3 and
  // pA== gives A4, neither valid UTF-8 alone, together ä. Words in different charsets have to be
  // converted apart: E4 in iso-8859-1 and C3 A4 in utf-8 give two ä.
  const std::vector<Row> rows = {
      {"Q in UTF-8", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", "Grüße"},
      {"B in UTF-8", "=?utf-8?B?w6RwZmVs?=", "äpfel"},
      {"Latin-1 by its WHATWG label", "=?iso-8859-1?q?Gr=FC=DFe?=", "Grüße"},
      {"underscore is a blank, also at the end", "=?utf-8?Q?Bericht_?=x", "Bericht x"},
      {"blank between two words dropped", "=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
      {"folding between two words dropped", "=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
      {"a character split over two words comes out whole", "=?utf-8?B?ww==?= =?utf-8?B?pA==?=", "ä"},
      {"the split also across B and Q", "=?utf-8?B?w6Q=?==?utf-8?Q?=C3?= =?UTF-8?Q?=BC?=", "äü"},
      {"text around words kept", "Re: =?utf-8?Q?M=C3=BCller?= und Co", "Re: Müller und Co"},
      {"words in two charsets", "=?iso-8859-1?Q?=E4?= =?utf-8?Q?=C3=A4?=", "ää"},
      {"RFC 2231 language", "=?utf-8*de?Q?Stra=C3=9Fe?=", "Straße"},
      {"unknown encoding letter is text", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"blank in the encoded text is no word", "=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
      {"unfinished word", "a =?utf-8?Q?b", "a =?utf-8?Q?b"},
      {"lone opener", "a=?b", "a=?b"},
      {"unknown charset read as UTF-8", "=?x-none?Q?=C3=A4?=", "ä"},
      {"undecodable base64 gives nothing", "x=?utf-8?B?!!!?=y", "xy"},
      {"raw 8-bit text stays as UTF-8", "Gr\xc3\xbc\xc3\x9f" "e", "Grüße"},
      {"malformed raw bytes replaced", "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_header_text(row.value), row.want) << row.name;
}

TEST(SummaryHeaders, MailDates) {
  struct Row {
    const char* name;
    std::string value;
    // Seconds since 1970 in UTC. Failure needs a value of its own, since 0 and -1 are both valid
    // times below.
    std::optional<std::int64_t> want;
  };
  const std::int64_t jul1 = 1057049557;  // 2003-07-01T08:52:37Z
  // The offset is subtracted to reach UTC: 10:52:37 +0200 and 01:52:37 -0700 are both 08:52:37.
  // Two-digit years below 50 count from 2000, the others from 1900, as do three-digit ones: 103 is
  // 2003. Missing seconds are 0, hence 37 less. A missing zone means UTC, but an unknown zone name
  // makes the whole date fail.
  const std::vector<Row> rows = {
      {"RFC 5322 with zone", "Tue, 1 Jul 2003 10:52:37 +0200", jul1},
      {"no day name", "1 Jul 2003 10:52:37 +0200", jul1},
      {"negative zone", "Tue, 1 Jul 2003 01:52:37 -0700", jul1},
      {"zone comment and extra blanks", "Tue,  1 Jul 2003 10:52:37 +0200 (CEST)", jul1},
      {"comment inside", "Tue, 1 (day) Jul 2003 10:52:37 +0200", jul1},
      {"GMT", "Tue, 1 Jul 2003 08:52:37 GMT", jul1},
      {"UT", "1 Jul 2003 08:52:37 UT", jul1},
      {"PDT", "Tue, 1 Jul 2003 01:52:37 PDT", jul1},
      {"military zone counts as UTC", "1 Jul 2003 08:52:37 Z", jul1},
      {"no zone: UTC", "1 Jul 2003 08:52:37", jul1},
      {"two-digit year before 50", "1 Jul 03 08:52:37 +0000", jul1},
      {"two-digit year from 50", "1 Jan 70 00:00:00 +0000", 0},
      {"three-digit year", "1 Jul 103 08:52:37 +0000", jul1},
      {"no seconds", "1 Jul 2003 08:52 +0000", jul1 - 37},
      {"month names in any case", "1 JUL 2003 08:52:37 +0000", jul1},
      {"leap day", "29 Feb 2024 12:00:00 +0000", 1709208000},
      {"before 1970", "31 Dec 1969 23:59:59 +0000", -1},

      {"not a date", "gestern", std::nullopt},
      {"empty", "", std::nullopt},
      {"no such day", "30 Feb 2024 12:00:00 +0000", std::nullopt},
      {"no such hour", "1 Jul 2003 24:00:00 +0000", std::nullopt},
      {"unknown month", "1 Foo 2003 08:52:37 +0000", std::nullopt},
      {"unknown day name", "Xyz, 1 Jul 2003 08:52:37 +0000", std::nullopt},
      {"zone minutes over 59", "1 Jul 2003 08:52:37 +0260", std::nullopt},
      {"five-digit year", "1 Jul 20033 08:52:37 +0000", std::nullopt},
      {"unknown zone name", "1 Jul 2003 08:52:37 CEST", std::nullopt},
      // Found by the summary_headers fuzz target: the escaping backslash
      // at the very end stepped past it, and word() threw out_of_range.
      {"comment ending in a backslash (the fuzz input)", "1(\\", std::nullopt},
      {"comment ending in a backslash, with blanks", " 1 (\\", std::nullopt},
      {"backslash at the end of a zone comment", "1 Jul 2003 08:52:37 +0000 (\\", jul1},
      {"escaped closing bracket", "1 Jul 2003 08:52:37 (a\\) b) +0000", jul1},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_mail_date(row.value), row.want) << row.name;
}

TEST(SummaryHeaders, InternalDatesAndFormatting) {
  struct Row {
    const char* name;
    std::string value;
    std::optional<std::int64_t> want;
  };
  // Stricter than the mail form: day, month and year are joined by hyphens, and the zone must be
  // present, where parse_mail_date would assume UTC. A day below 10 may come with or without a
  // leading blank.
  const std::vector<Row> rows = {
      {"with zone", "17-Jul-1996 02:44:25 -0700", 837596665},
      {"day with a leading blank", " 7-Jul-1996 09:44:25 +0000", 836732665},
      {"one-digit day", "7-Jul-1996 09:44:25 +0000", 836732665},
      {"no zone", "17-Jul-1996 02:44:25", std::nullopt},
      {"RFC 5322 form", "Wed, 17 Jul 1996 02:44:25 -0700", std::nullopt},
      {"no such month", "17-Jux-1996 02:44:25 -0700", std::nullopt},
      {"no such day", "31-Apr-1996 02:44:25 -0700", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_internal_date(row.value), row.want) << row.name;

  // The input is in whole seconds, despite the name; the milliseconds in the text are .000
  // throughout these checks.
  EXPECT_EQ(format_utc_millis(837596665), "1996-07-17T09:44:25.000Z");
  EXPECT_EQ(format_utc_millis(0), "1970-01-01T00:00:00.000Z");
  // The day must be rounded down. Division toward zero would put -1 on 1 January 1970.
  EXPECT_EQ(format_utc_millis(-1), "1969-12-31T23:59:59.000Z");
  EXPECT_EQ(format_utc_millis(253402300799), "9999-12-31T23:59:59.000Z");
  // One second past the end of year 9999. Times whose year does not fit four digits fall back to
  // the epoch, which is the same text as for 0, so a caller cannot tell the two apart from the
  // result.
  EXPECT_EQ(format_utc_millis(253402300800), "1970-01-01T00:00:00.000Z") << "a fifth year digit";
  EXPECT_EQ(format_utc_millis(-62167219201), "1970-01-01T00:00:00.000Z") << "before year 0";
}

TEST(SummaryHeaders, ParsedFieldsTakeTheLastHeader) {
  struct Row {
    const char* name;
    std::string block;
    SummaryHeaders want;
  };
  // A row states one field and leaves the others at their defaults, so a field filled by mistake
  // fails the comparison too.
  auto subject = [](std::string s) {
    SummaryHeaders h;
    h.subject = std::move(s);
    return h;
  };
  auto id = [](std::string s) {
    SummaryHeaders h;
    h.message_id = std::move(s);
    return h;
  };
  SummaryHeaders addresses;
  // A single address: the last From header lists two, and the first of them is kept.
  addresses.from = WireAddress{"Anna", "anna@example.test"};
  // An address without a display name is repeated as its own name, while an encoded name arrives
  // decoded.
  addresses.to = {{"b@example.test", "b@example.test"}, {"Cäsar", "c@example.test"}};
  addresses.cc = {{"d@example.test", "d@example.test"}};
  SummaryHeaders dated;
  dated.date = 1057049557;
  // The last header is chosen before its value is read, so an unreadable last Date leaves the
  // field empty. A Message-ID comes out with one pair of angle brackets, whether the header had
  // none, two or an unbalanced set; an empty one counts as none. Unfolding a subject removes the
  // line break and keeps the blank after it.
  const std::vector<Row> rows = {
      {"decoded and trimmed", "Subject:  =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= \r\n\r\n", subject("Grüße")},
      {"folded subject unfolded as RFC 5322 does", "Subject: a\r\n b\r\n\r\n", subject("a b")},
      {"the last subject", "Subject: first\r\nSubject: second\r\n", subject("second")},
      {"blank subject is none", "Subject:   \r\n", {}},
      {"no subject", "From: <>\r\n", {}},
      {"name in any case", "SUBJECT: x\r\n", subject("x")},
      {"blank before the colon", "Subject : x\r\n", subject("x")},
      {"the block ends at its empty line", "X: 1\r\n\r\nSubject: body\r\n", {}},
      {"LF line ends", "Subject: x\n", subject("x")},
      {"Message-ID in brackets", "Message-ID: <abc@x>\r\n", id("<abc@x>")},
      {"Message-ID without brackets", "Message-Id: abc\r\n", id("<abc>")},
      {"Message-ID with doubled brackets", "Message-ID: <<abc@x>>\r\n", id("<abc@x>")},
      {"Message-ID unbalanced", "Message-ID: <<abc@x\r\n", id("<abc@x>")},
      {"Message-ID with a comment", "Message-ID: (by x) <abc@x>\r\n", id("<abc@x>")},
      {"the last Message-ID", "Message-ID: <a@x>\r\nMessage-ID: <b@x>\r\n", id("<b@x>")},
      {"empty Message-ID", "Message-ID: <>\r\n", {}},
      {"the last date", "Date: Mon, 1 Jan 2001 00:00:00 +0000\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\n", dated},
      {"a last date that does not parse: none, the earlier is not consulted",
       "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\nDate: gestern\r\n", {}},
      {"addresses of the last headers",
       "From: x@example.test\r\nFrom: Anna <anna@example.test>, z@example.test\r\nTo: b@example.test,\r\n "
       "=?utf-8?Q?C=C3=A4sar?= <c@example.test>\r\nCc: d@example.test\r\n",
       addresses},
      {"malformed lines passed over", "no colon\r\n continued\r\n\r\n", {}},
  };
  for (const auto& row : rows) {
    // The checks below name the field but not the row, so the trace adds it. Comparing field by
    // field also shows which fields differ, not just that the structs do.
    SCOPED_TRACE(row.name);
    SummaryHeaders h = parse_summary_headers(row.block);
    EXPECT_EQ(h.subject, row.want.subject);
    EXPECT_EQ(h.message_id, row.want.message_id);
    EXPECT_EQ(h.date, row.want.date);
    EXPECT_EQ(h.from, row.want.from);
    EXPECT_EQ(h.to, row.want.to);
    EXPECT_EQ(h.cc, row.want.cc);
  }
}

TEST(SummaryHeaders, Conversation) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> message_id, want;
  };
  // The first identifier in References comes first, then In-Reply-To, then the message's own id.
  // References without an identifier are passed over as if absent. Empty header text gives nullopt
  // even with a message_id, unlike text that merely lacks both headers.
  const std::vector<Row> rows = {
      {"the first of References", "References: <r1@x> <r2@x>\r\nIn-Reply-To: <c@x>\r\n", "<m@x>", "<r1@x>"},
      {"folded References", "References:\r\n <r1@x>\r\n <r2@x>\r\n", std::nullopt, "<r1@x>"},
      {"In-Reply-To without References", "In-Reply-To: <c@x>\r\n", "<m@x>", "<c@x>"},
      {"References without an identifier", "References: none\r\nIn-Reply-To: <c@x>\r\n", std::nullopt, "<c@x>"},
      {"the message itself", "Subject: x\r\n", "<m@x>", "<m@x>"},
      {"nothing at all", "Subject: x\r\n", std::nullopt, std::nullopt},
      {"an empty header text", "", "<m@x>", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(conversation_id(row.text, row.message_id), row.want) << row.name;
}

TEST(SummaryHeaders, BulkHeaders) {
  using Map = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    std::string text;
    // When no header qualifies, the result is nullopt and not an empty map. A header whose only
    // value is empty does not qualify.
    std::optional<Map> want;
  };
  const std::string a600(600, 'a');
  // 600 two-byte characters, 1200 bytes. Cutting at 500 characters keeps 1000 bytes, so a cut by
  // bytes would be noticed. The lambda is called at once so that the string can be const.
  const std::string u600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\xc3\xa4";
    return s;
  }();
  // The first non-empty value wins, the reverse of the summary fields. Keys are lower case
  // whatever the header's spelling. Unfolding puts a blank in place of the line break and keeps
  // the one that starts the next line, so CIP:1; and CTRY:DE end up two blanks apart, where a
  // subject would have one.
  const std::vector<Row> rows = {
      {"precedence", "Precedence: bulk\r\n", Map{{"precedence", "bulk"}}},
      {"the first List-Id wins", "List-Id: <a.x>\r\nList-Id: <b.x>\r\n", Map{{"list-id", "<a.x>"}}},
      {"folded value unfolded", "X-Forefront-Antispam-Report: CIP:1;\r\n CTRY:DE\r\n",
       Map{{"x-forefront-antispam-report", "CIP:1;  CTRY:DE"}}},
      {"cut to 500 characters", "X-Mailer: " + a600 + "\r\n", Map{{"x-mailer", a600.substr(0, 500)}}},
      {"cut by characters, not bytes", "X-Mailer: " + u600 + "\r\n", Map{{"x-mailer", u600.substr(0, 1000)}}},
      {"an empty value is passed over for a later one", "X-Spam-Score:\r\nX-Spam-Score: 5\r\n", Map{{"x-spam-score", "5"}}},
      {"only an empty value", "X-Spam-Score:\r\n", std::nullopt},
      {"encoded words stay raw", "Reply-To: =?utf-8?Q?x?= <r@x>\r\n", Map{{"reply-to", "=?utf-8?Q?x?= <r@x>"}}},
      {"names in any case", "LIST-UNSUBSCRIBE: <mailto:u@x>\r\nlist-unsubscribe-post: List-Unsubscribe=One-Click\r\n",
       Map{{"list-unsubscribe", "<mailto:u@x>"}, {"list-unsubscribe-post", "List-Unsubscribe=One-Click"}}},
      {"none of the 18", "Subject: x\r\nFrom: y@x\r\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(collect_bulk_headers(row.text), row.want) << row.name;
}

}  // namespace
}  // namespace qdx::mail::mime
