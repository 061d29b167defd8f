/*
 * Checks the text side of an SMTP client without a connection: server replies, EHLO keywords,
 * envelope addresses and the encoding of message data. Reply lines go in without their line ends,
 * all at once through parse_reply or one by one through a ReplyParser, which keeps its state
 * between calls. parse_ehlo starts from a finished Reply, so its tests do not depend on the line
 * parser. Encoding a message whole and in pieces has to give the same bytes. The tests share no
 * objects, and the tables print a row's name on failure.
 */
#include "mail/smtp/reply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qdx::mail::smtp;
using Lines = std::vector<std::string>;

// A row has one of three outcomes: a finished reply (code set), one that still waits for lines
// (code 0, bad false) or a broken one (code 0, bad true). The count in used includes the line that
// broke the reply: "250-a", "251 b" gives 2.
struct ReplyCase {
  const char* name;
  Lines lines;
  int code;         // 0: bad or incomplete
  Lines texts;      // the reply's lines
  std::size_t used;
  bool bad;
};

TEST(SmtpReply, Table) {
  // A hyphen after the code announces another line, a space or the end of the line closes the
  // reply. For the EHLO row, two hyphens and then a space give used 3, and the code is cut from
  // each text.
  const std::vector<ReplyCase> cases = {
      {"one line", {"250 OK"}, 250, {"OK"}, 1, false},
      {"code alone", {"250"}, 250, {""}, 1, false},
      {"code and space, no text", {"354 "}, 354, {""}, 1, false},
      {"multi-line EHLO", {"250-mx.example Hello", "250-SIZE 1000", "250 AUTH PLAIN"}, 250,
       {"mx.example Hello", "SIZE 1000", "AUTH PLAIN"}, 3, false},
      {"lines after the last are not taken", {"221 bye", "250 stray"}, 221, {"bye"}, 1, false},
      {"trailing blanks kept as sent", {"550 5.1.1 no  "}, 550, {"5.1.1 no  "}, 1, false},
      {"continuation with empty text", {"250-", "250 x"}, 250, {"", "x"}, 2, false},
      {"incomplete continuation", {"250-a", "250-b"}, 0, {}, 2, false},
      {"codes differ between lines", {"250-a", "251 b"}, 0, {}, 2, true},
      {"no code", {"hello"}, 0, {}, 1, true},
      {"two digits", {"25 OK"}, 0, {}, 1, true},
      {"first digit 1", {"150 wait"}, 0, {}, 1, true},
      {"first digit 6", {"650 x"}, 0, {}, 1, true},
      {"second digit 6", {"260 x"}, 0, {}, 1, true},
      {"letter after code", {"250x OK"}, 0, {}, 1, true},
      {"tab after code", {"250\tOK"}, 0, {}, 1, true},
      {"empty line", {""}, 0, {}, 1, true},
  };
  for (const ReplyCase& c : cases) {
    ParsedReply r = parse_reply(c.lines);
    EXPECT_EQ(r.used, c.used) << c.name;
    EXPECT_EQ(!r.problem.empty(), c.bad) << c.name;
    // Without a reply there is nothing to dereference, so these rows stop here.
    if (c.code == 0) {
      EXPECT_FALSE(r.reply) << c.name;
      continue;
    }
    ASSERT_TRUE(r.reply) << c.name << ": " << r.problem;
    EXPECT_EQ(r.reply->code, c.code) << c.name;
    EXPECT_EQ(r.reply->lines, c.texts) << c.name;
  }
}

TEST(SmtpReply, CapsOnLinesAndBytes) {
  // 202 lines are refused and the 200 below pass, so the cap on lines lies at 200 or 201.
  Lines many(201, "250-x");
  many.push_back("250 end");
  EXPECT_EQ(parse_reply(many).problem, "reply too long");
  Lines ok(199, "250-x");
  ok.push_back("250 end");
  EXPECT_TRUE(parse_reply(ok).reply);
  // Two lines are far under the cap on lines, so only the cap on bytes can refuse these 70008.
  Lines big = {"250-" + std::string(40000, 'a'), "250 " + std::string(30000, 'b')};
  EXPECT_EQ(parse_reply(big).problem, "reply too long");
}

TEST(SmtpReply, ParserStaysBadAndResetsAfterTake) {
  ReplyParser p;
  EXPECT_EQ(p.feed("250 one"), ReplyParser::Step::done);
  EXPECT_EQ(p.take().lines, Lines{"one"});
  EXPECT_EQ(p.feed("354 go"), ReplyParser::Step::done);  // another code after take() is a new reply
  EXPECT_EQ(p.take().code, 354);
  // One bad line spoils the parser for good: the well-formed line after it is still answered with
  // bad, as the place in the stream is lost.
  EXPECT_EQ(p.feed("x"), ReplyParser::Step::bad);
  EXPECT_EQ(p.feed("250 OK"), ReplyParser::Step::bad);
}

TEST(SmtpReply, TextJoinsLines) {
  Reply r{535, {"5.7.8 Authentication", "credentials invalid"}};
  EXPECT_EQ(r.text(), "5.7.8 Authentication credentials invalid");
  EXPECT_TRUE(r.permanent());
  EXPECT_FALSE(r.transient());
}

TEST(SmtpEhlo, Keywords) {
  Reply r{250,
          {"localhost Hello", "SIZE 33554432", "8BITMIME", "smtputf8", "AUTH LOGIN plain", "AUTH=LOGIN XOAUTH2",
           "  STARTTLS  ", "PIPELINING", "HELP"}};
  Extensions e = parse_ehlo(r);
  EXPECT_TRUE(e.starttls);
  EXPECT_TRUE(e.eightbitmime);
  EXPECT_TRUE(e.smtputf8);
  EXPECT_TRUE(e.pipelining);
  ASSERT_TRUE(e.size);
  EXPECT_EQ(*e.size, 33554432u);
  // Names come out in upper case, in the order first seen and without repeats: LOGIN and PLAIN
  // from the first line, then only XOAUTH2 from the "AUTH=" form, whose LOGIN is known already.
  EXPECT_EQ(e.auth, (Lines{"LOGIN", "PLAIN", "XOAUTH2"}));
  EXPECT_TRUE(e.offers_auth("plain"));
  EXPECT_FALSE(e.offers_auth("CRAM-MD5"));
}

TEST(SmtpEhlo, GreetingLineIsNoKeyword) {
  // The first line is the server's name and greeting, even when it looks
  // like a keyword.
  Extensions e = parse_ehlo(Reply{250, {"STARTTLS"}});
  EXPECT_FALSE(e.starttls);
  // SIZE without a number still counts as offered, with the value 0.
  Extensions s = parse_ehlo(Reply{250, {"mx", "SIZE", "AUTH"}});
  ASSERT_TRUE(s.size);
  EXPECT_EQ(*s.size, 0u);
  EXPECT_TRUE(s.auth.empty());
  Extensions junk = parse_ehlo(Reply{250, {"mx", "SIZE 12x"}});
  // The 99 would show that size is absent; 0 shows that "12x" is not read as 12.
  EXPECT_EQ(junk.size.value_or(99), 0u);
}

TEST(SmtpEnvelope, AddressesThatCannotBreakOut) {
  struct Case {
    const char* name;
    std::string address;
    bool safe;
  };
  // An address stands between "<" and ">" in a command line, so a bare bracket or a line break
  // could end it early. Inside quotes brackets are text, and a backslash takes the next character
  // with it, but control characters are refused there too. The NUL row gives its length, 16,
  // because a plain literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"plain", "a@example.test", true},
      {"empty (null sender)", "", true},
      {"UTF-8", "jürgen@example.test", true},
      {"quoted with space", "\"a b\"@example.test", true},
      {"CRLF then a command", "a@example.test>\r\nRCPT TO:<evil@example.test", false},
      {"lone LF", "a@example.test\nDATA", false},
      {"lone CR", "a@example.test\rDATA", false},
      {"NUL", std::string("a\0b@example.test", 16), false},
      {"DEL", "a\x7f@example.test", false},
      {"closing bracket", "a@example.test> SIZE=1", false},
      {"opening bracket", "<a@example.test", false},
      {"longer than 256 octets: the server decides", std::string(64, 'a') + "@" + std::string(253, 'd'), true},
      {"brackets inside a quoted local part", "\"a>b<c\"@example.test", true},
      {"escaped quote does not end it", "\"a\\\">b\"@example.test", true},
      {"quoted part without its end", "\"a>b@example.test", false},
      {"escape at the very end", "\"a\\", false},
      {"CR inside the quotes", "\"a\rb\"@example.test", false},
      {"escaped LF inside the quotes", "\"a\\\nb\"@example.test", false},
      {"bracket after the quoted part", "\"a\"@example.test> SIZE=1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_envelope_address(c.address), c.safe) << c.name;
}

// The expected output includes the closing dot line.
struct DataCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(SmtpData, EncodingTable) {
  // Lone CR and lone LF count as line ends before dots are looked at. So "a\n.\n" becomes "a",
  // "..", and no dot line from the message can end the data early; only the encoder's own does.
  const std::vector<DataCase> cases = {
      {"empty message", "", ".\r\n"},
      {"CRLF message", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"no line end at the end", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"leading dot stuffed", ".a\r\n", "..a\r\n.\r\n"},
      {"lone dot line stuffed", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"dot inside a line kept", "a.b\r\n", "a.b\r\n.\r\n"},
      {"lone LF made CRLF", "a\nb\n", "a\r\nb\r\n.\r\n"},
      {"lone CR made CRLF", "a\rb\r", "a\r\nb\r\n.\r\n"},
      {"smuggling LF dot LF", "a\n.\nMAIL FROM:<x>\n", "a\r\n..\r\nMAIL FROM:<x>\r\n.\r\n"},
      {"smuggling CR dot CR", "a\r.\rX", "a\r\n..\r\nX\r\n.\r\n"},
      {"CR CR LF", "a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {"trailing lone CR", "a\r", "a\r\n.\r\n"},
      {"dot after LF at start", "\n.", "\r\n..\r\n.\r\n"},
  };
  for (const DataCase& c : cases) {
    EXPECT_EQ(encode_data(c.in), c.out) << c.name;
    // The same in pieces of one byte: a CR at the end of one piece and its
    // LF at the start of the next are still one line end.
    DataEncoder enc;
    std::string pieces;
    for (char ch : c.in) enc.feed(std::string_view(&ch, 1), pieces);
    // finish has to come last: it ends an open line, as in "a\r\nb", and writes the closing dot
    // line.
    enc.finish(pieces);
    EXPECT_EQ(pieces, c.out) << c.name << " (byte by byte)";
  }
}

TEST(SmtpData, NormalizeCrlf) {
  EXPECT_EQ(normalize_crlf("a\r\nb"), "a\r\nb");
  EXPECT_EQ(normalize_crlf("a\nb\n"), "a\r\nb\r\n");
  EXPECT_EQ(normalize_crlf("a\rb\r"), "a\r\nb\r\n");
  // Three line ends: the lone CR, the CRLF pair, the lone LF. A text without a line end at its end
  // gets none, unlike in encode_data.
  EXPECT_EQ(normalize_crlf("a\r\r\n\n"), "a\r\n\r\n\r\n");
  EXPECT_EQ(normalize_crlf(""), "");
}

}  // namespace
