// The IMAP response grammar, one table per area. Every row goes through the
// decoder three ways (whole, byte by byte, in odd chunks) and must render
// the same; invalid rows must give a Parse error, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "mail/imap/command.h"
#include "mail/imap/decoder.h"
#include "mail/imap/response.h"

namespace qdx::mail::imap {
namespace {

// Decodes a transcript fed in pieces of `chunk` bytes (0: all at once):
// each response rendered, an error as "ERROR <message>".
std::vector<std::string> decode(std::string_view transcript, std::size_t chunk, Limits limits = {}) {
  ResponseDecoder d(limits);
  std::vector<std::string> out;
  auto drain = [&] {
    for (;;) {
      auto r = d.next();
      if (!r) {
        out.push_back("ERROR " + r.error().message);
        if (r.error().message.find("exceeds") != std::string::npos ||
            r.error().message.find("longer than") != std::string::npos ||
            r.error().message.find("larger than") != std::string::npos)
          return false;  // cap errors are sticky
        continue;
      }
      if (!*r) return true;
      out.push_back(describe(**r));
    }
  };
  if (chunk == 0) chunk = transcript.size() ? transcript.size() : 1;
  for (std::size_t i = 0; i < transcript.size(); i += chunk) {
    d.feed(transcript.substr(i, chunk));
    if (!drain()) break;
  }
  return out;
}

struct Row {
  const char* name;
  std::string input;
  std::string expect;  // the rendering, or "ERROR" for any parse error
};

void check_table(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto whole = decode(row.input, 0);
    ASSERT_EQ(whole.size(), 1u) << row.input;
    if (row.expect == "ERROR")
      EXPECT_EQ(whole[0].rfind("ERROR", 0), 0u) << whole[0];
    else
      EXPECT_EQ(whole[0], row.expect);
    EXPECT_EQ(decode(row.input, 1), whole) << "byte by byte";
    EXPECT_EQ(decode(row.input, 7), whole) << "in 7-byte pieces";
  }
}

TEST(ImapParser, StatusResponsesAndCodes) {
  check_table({
      {"tagged OK", "A1 OK done\r\n", R"(A1 OK "done")"},
      {"untagged OK without text", "* OK\r\n", R"(* OK "")"},
      {"lower-case status word", "a7 ok fine\r\n", R"(a7 OK "fine")"},
      {"greeting with capabilities", "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] ready\r\n",
       R"(* OK [CAPABILITY ("IMAP4rev1" "LITERAL+" "AUTH=PLAIN")] "ready")"},
      {"PREAUTH greeting", "* PREAUTH logged in\r\n", R"(* PREAUTH "logged in")"},
      {"BYE", "* BYE shutting down\r\n", R"(* BYE "shutting down")"},
      {"TRYCREATE", "A2 NO [TRYCREATE] no such mailbox\r\n", R"(A2 NO [TRYCREATE] "no such mailbox")"},
      {"code without text", "* OK [READ-WRITE]\r\n", R"(* OK [READ-WRITE] "")"},
      {"UIDVALIDITY", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", R"(* OK [UIDVALIDITY 3857529045] "UIDs valid")"},
      {"UIDNEXT", "* OK [UIDNEXT 4392] next\r\n", R"(* OK [UIDNEXT 4392] "next")"},
      {"largest HIGHESTMODSEQ", "* OK [HIGHESTMODSEQ 18446744073709551615] x\r\n",
       R"(* OK [HIGHESTMODSEQ 18446744073709551615] "x")"},
      {"NOMODSEQ", "* OK [NOMODSEQ] none\r\n", R"(* OK [NOMODSEQ] "none")"},
      {"PERMANENTFLAGS with \\*", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] ok\r\n",
       R"(* OK [PERMANENTFLAGS ("\\Deleted" "\\Seen" "\\*")] "ok")"},
      {"APPENDUID", "A3 OK [APPENDUID 38505 3955] done\r\n", R"(A3 OK [APPENDUID 38505 3955] "done")"},
      {"COPYUID with ranges, reversed range normalised", "A4 OK [COPYUID 38505 304,320:319 3956:3958] done\r\n",
       R"(A4 OK [COPYUID 38505 304,319:320 3956:3958] "done")"},
      {"BADCHARSET list", "A5 NO [BADCHARSET (UTF-8 \"US-ASCII\")] x\r\n",
       R"(A5 NO [BADCHARSET ("UTF-8" "US-ASCII")] "x")"},
      {"unknown code kept raw", "* NO [OVERQUOTA] quota exceeded\r\n", R"(* NO [OVERQUOTA other] "quota exceeded")"},
      {"unknown code with arguments", "* OK [X-FOO a \"b]\" c] t\r\n", R"(* OK [X-FOO other "a \"b]\" c"] "t")"},
      {"known code with unreadable arguments kept raw", "* OK [UIDNEXT abc] x\r\n",
       R"(* OK [UIDNEXT other "abc"] "x")"},
      {"bracket that opens no code is text", "* OK [mail.example.org ready\r\n",
       R"(* OK "[mail.example.org ready")"},
      {"continuation with text", "+ idling\r\n", R"(+ "idling")"},
      {"bare continuation", "+\r\n", R"(+ "")"},
      {"tagged PREAUTH is kept for the runner to refuse", "A1 PREAUTH odd\r\n", R"(A1 PREAUTH "odd")"},
      {"unknown status word", "A1 MAYBE later\r\n", "ERROR"},
      {"tag without status", "A1\r\n", "ERROR"},
      {"tag with a plus", "A+1 OK x\r\n", "ERROR"},
  });
}

TEST(ImapParser, MailboxData) {
  check_table({
      {"EXISTS", "* 23 EXISTS\r\n", "EXISTS 23"},
      {"zero EXISTS", "* 0 EXISTS\r\n", "EXISTS 0"},
      {"RECENT", "* 5 RECENT\r\n", "RECENT 5"},
      {"EXPUNGE", "* 44 EXPUNGE\r\n", "EXPUNGE 44"},
      {"FLAGS", "* FLAGS (\\Answered \\Seen $Forwarded)\r\n", R"(FLAGS ("\\Answered" "\\Seen" "$Forwarded"))"},
      {"empty FLAGS", "* FLAGS ()\r\n", "FLAGS ()"},
      {"CAPABILITY keeps letter case", "* CAPABILITY IMAP4rev1 idle MOVE\r\n",
       R"(CAPABILITY ("IMAP4rev1" "idle" "MOVE"))"},
      {"CAPABILITY with trailing space", "* CAPABILITY IMAP4rev1 \r\n", R"(CAPABILITY ("IMAP4rev1"))"},
      {"LIST", "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n",
       R"(LIST ("\\HasNoChildren" "\\Sent") "/" "Sent Items")"},
      {"LIST with NIL delimiter and atom name", "* LIST (\\Noselect) NIL INBOX\r\n",
       R"(LIST ("\\Noselect") NIL "INBOX")"},
      {"LIST with escaped delimiter", "* LIST () \"\\\\\" Foo\r\n", R"(LIST () "\\" "Foo")"},
      {"LIST with literal mailbox", "* LIST () \".\" {9}\r\nM\xc3\xbcll \"x\"\r\n",
       R"(LIST () "." "M\xc3\xbcll \"x\"")"},
      {"LIST with extended data", "* LIST (\\Subscribed) \"/\" Foo (CHILDINFO (\"SUBSCRIBED\"))\r\n",
       R"~(LIST ("\\Subscribed") "/" "Foo" ext="CHILDINFO (\"SUBSCRIBED\")")~"},
      {"LIST with unquoted name holding a star", "* LIST () \"/\" Foo*\r\n", R"(LIST () "/" "Foo*")"},
      {"LSUB", "* LSUB () \".\" INBOX.Drafts\r\n", R"(LSUB () "." "INBOX.Drafts")"},
      {"STATUS", "* STATUS \"INBOX\" (MESSAGES 231 UIDNEXT 44292 HIGHESTMODSEQ 7011231777)\r\n",
       R"(STATUS "INBOX" (MESSAGES=231 UIDNEXT=44292 HIGHESTMODSEQ=7011231777))"},
      {"STATUS with trailing space in the list", "* STATUS Sent (MESSAGES 3 )\r\n", R"(STATUS "Sent" (MESSAGES=3))"},
      {"STATUS with a non-numeric item kept raw", "* STATUS x (MAILBOXID (F2212ea87) UNSEEN 2)\r\n",
       R"~(STATUS "x" (MAILBOXID="(F2212ea87)" UNSEEN=2))~"},
      {"empty SEARCH", "* SEARCH\r\n", "SEARCH"},
      {"SEARCH", "* SEARCH 2 84 882\r\n", "SEARCH 2 84 882"},
      {"SEARCH with MODSEQ", "* SEARCH 2 5 (MODSEQ 917162500)\r\n", "SEARCH 2 5 MODSEQ=917162500"},
      {"ESEARCH", "* ESEARCH (TAG \"A282\") UID MIN 2 MAX 47 COUNT 17 ALL 2,10:11,47\r\n",
       R"(ESEARCH TAG="A282" UID MIN=2 MAX=47 COUNT=17 ALL=2,10:11,47)"},
      {"ESEARCH with an unknown return item", "* ESEARCH (TAG \"A1\") PARTIAL (1:10 NIL)\r\n",
       R"~(ESEARCH TAG="A1" PARTIAL="(1:10 NIL)")~"},
      {"VANISHED", "* VANISHED 300:310,405\r\n", "VANISHED 300:310,405"},
      {"VANISHED (EARLIER)", "* VANISHED (EARLIER) 41,43:116\r\n", "VANISHED (EARLIER) 41,43:116"},
      {"QUOTA", "* QUOTA \"\" (STORAGE 10 512 MESSAGE 3 100)\r\n",
       R"(QUOTA "" (STORAGE 10 512 MESSAGE 3 100))"},
      {"QUOTAROOT", "* QUOTAROOT INBOX \"\" user.x\r\n", R"(QUOTAROOT "INBOX" "" "user.x")"},
      {"QUOTAROOT without roots", "* QUOTAROOT INBOX\r\n", R"(QUOTAROOT "INBOX")"},
      {"ENABLED", "* ENABLED CONDSTORE QRESYNC\r\n", R"(ENABLED ("CONDSTORE" "QRESYNC"))"},
      {"ID NIL", "* ID NIL\r\n", "ID NIL"},
      {"ID", "* ID (\"name\" \"Dovecot\" \"version\" NIL)\r\n", R"(ID ("name"="Dovecot" "version"=NIL))"},
      {"NAMESPACE kept raw", "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n",
       R"(UNKNOWN NAMESPACE "* NAMESPACE ((\"\" \"/\")) NIL NIL")"},
      {"unknown numbered response kept raw", "* 3 XFOO bar\r\n", R"(UNKNOWN XFOO "* 3 XFOO bar")"},
      {"FLAGS without parentheses", "* FLAGS \\Seen\r\n", "ERROR"},
      {"STATUS with a word for a count", "* STATUS INBOX (MESSAGES (x)\r\n", "ERROR"},
      {"LIST without mailbox", "* LIST () \"/\"\r\n", "ERROR"},
      {"SEARCH with a word", "* SEARCH 1 two\r\n", "ERROR"},
      {"number beyond 32 bits", "* 4294967296 EXISTS\r\n", "ERROR"},
      {"VANISHED without set", "* VANISHED\r\n", "ERROR"},
      {"QUOTA resource without limit", "* QUOTA x (STORAGE 10)\r\n", "ERROR"},
      {"unterminated quoted string", "* LIST () \"/ Foo\r\n", "ERROR"},
  });
}

TEST(ImapParser, FetchItems) {
  check_table({
      {"UID FLAGS INTERNALDATE RFC822.SIZE MODSEQ",
       "* 12 FETCH (UID 4827313 FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 44827 "
       "MODSEQ (12121231000))\r\n",
       R"(FETCH 12 UID=4827313 FLAGS=("\\Seen") INTERNALDATE="17-Jul-1996 02:44:25 -0700" RFC822.SIZE=44827 MODSEQ=12121231000)"},
      {"extra spaces between items",
       "* 1 FETCH ( UID 5  FLAGS () )\r\n", "FETCH 1 UID=5 FLAGS=()"},
      {"BODY[] as literal", "* 2 FETCH (UID 9 BODY[] {11}\r\nSubject: x\n)\r\n",
       R"(FETCH 2 UID=9 BODY[""] ="Subject: x\x0a")"},
      {"literal holding CRLF and a closing paren", "* 2 FETCH (BODY[TEXT] {5}\r\na\r\n)b)\r\n",
       R"(FETCH 2 BODY["TEXT"] spec=TEXT ="a\x0d\x0a)b")"},
      {"header fields section", "* 3 FETCH (UID 1 BODY[HEADER.FIELDS (MESSAGE-ID \"DATE\")] {4}\r\nab\r\n)\r\n",
       R"~(FETCH 3 UID=1 BODY["HEADER.FIELDS (MESSAGE-ID \"DATE\")"] spec=HEADER.FIELDS fields=("MESSAGE-ID" "DATE") ="ab\x0d\x0a")~"},
      {"part with origin, NIL data", "* 4 FETCH (BODY[1.2]<0> NIL)\r\n",
       R"(FETCH 4 BODY["1.2"] part=1.2 <0> =NIL)"},
      {"part MIME header", "* 4 FETCH (BODY[1.2.MIME] \"Content-Type: text/plain\")\r\n",
       R"(FETCH 4 BODY["1.2.MIME"] part=1.2 spec=MIME ="Content-Type: text/plain")"},
      {"RFC822.HEADER", "* 5 FETCH (RFC822.HEADER {3}\r\nX: )\r\n", R"(FETCH 5 RFC822.HEADER[""] ="X: ")"},
      {"BINARY with literal8", std::string("* 6 FETCH (BINARY[1] ~{3}\r\n\x00\x01\x02)\r\n", 33),
       R"(FETCH 6 BINARY["1"] part=1 ="\x00\x01\x02")"},
      {"unknown items kept raw", "* 7 FETCH (X-GM-LABELS (\\Inbox \"a b\") X-GM-MSGID 1278455344230334865 UID 3)\r\n",
       R"~(FETCH 7 UID=3 X-GM-LABELS="(\\Inbox \"a b\")" X-GM-MSGID="1278455344230334865")~"},
      {"BINARY.SIZE kept raw", "* 8 FETCH (BINARY.SIZE[1] 42)\r\n", R"(FETCH 8 BINARY.SIZE[1]="42")"},
      {"ENVELOPE",
       "* 9 FETCH (ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700\" \"Hi\" ((\"Terry Gray\" NIL \"gray\" "
       "\"cac.washington.edu\")) NIL NIL ((NIL NIL \"imap\" \"cac.washington.edu\")(\"B\" NIL \"b\" \"x\")) "
       "NIL NIL NIL \"<B27397-0100000@cac.washington.edu>\"))\r\n",
       R"(FETCH 9 ENVELOPE=("Wed, 17 Jul 1996 02:23:25 -0700" "Hi" (("Terry Gray" NIL "gray" "cac.washington.edu")) () () ((NIL NIL "imap" "cac.washington.edu") ("B" NIL "b" "x")) () () NIL "<B27397-0100000@cac.washington.edu>"))"},
      {"ENVELOPE with a literal subject", "* 9 FETCH (ENVELOPE (NIL {2}\r\nHi NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
       R"(FETCH 9 ENVELOPE=(NIL "Hi" () () () () () () NIL NIL))"},
      {"item without value", "* 1 FETCH (UID)\r\n", "ERROR"},
      {"FETCH without parentheses", "* 1 FETCH UID 5\r\n", "ERROR"},
      {"unknown section word", "* 1 FETCH (BODY[FOO] NIL)\r\n", "ERROR"},
      {"missing closing parenthesis", "* 1 FETCH (FLAGS (\\Seen)\r\n", "ERROR"},
      {"data after the list", "* 1 FETCH (UID 5) junk\r\n", "ERROR"},
      {"envelope with nine fields", "* 1 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n", "ERROR"},
  });
}

TEST(ImapParser, BodyStructure) {
  check_table({
      {"text/plain",
       "* 1 FETCH (BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92))\r\n",
       R"(FETCH 1 BODYSTRUCTURE=(text "TEXT"/"PLAIN" params=("CHARSET"="US-ASCII") id=NIL desc=NIL enc="7BIT" size=3028 lines=92))"},
      {"single part with all extension data",
       "* 1 FETCH (BODYSTRUCTURE (\"application\" \"pdf\" (\"name\" \"x.pdf\") \"<id@x>\" NIL \"base64\" 4000 "
       "\"md5sum\" (\"attachment\" (\"filename\" \"x.pdf\")) (\"de\" \"en\") \"loc\" 7 (\"a\")))\r\n",
       R"~(FETCH 1 BODYSTRUCTURE=(basic "application"/"pdf" params=("name"="x.pdf") id="<id@x>" desc=NIL enc="base64" size=4000 md5="md5sum" dsp="attachment" ("filename"="x.pdf") lang=("de" "en") loc="loc" ext="7 (\"a\")"))~"},
      {"multipart/alternative",
       "* 2 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"text\" \"html\" NIL NIL NIL "
       "\"quoted-printable\" 20 2) \"alternative\" (\"boundary\" \"b1\") NIL NIL))\r\n",
       R"(FETCH 2 BODYSTRUCTURE=(multipart "MULTIPART"/"alternative" params=("boundary"="b1") parts=[(text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=10 lines=1) (text "text"/"html" params=NIL id=NIL desc=NIL enc="quoted-printable" size=20 lines=2)]))"},
      {"multipart without extension data, spaces between parts",
       "* 2 FETCH (BODY ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) (\"image\" \"png\" NIL NIL NIL \"base64\" 8) "
       "\"mixed\"))\r\n",
       R"(FETCH 2 BODYSTRUCTURE=(multipart "MULTIPART"/"mixed" params=NIL parts=[(text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=1 lines=1) (basic "image"/"png" params=NIL id=NIL desc=NIL enc="base64" size=8)]))"},
      {"message/rfc822 with envelope and nested body",
       "* 3 FETCH (BODYSTRUCTURE (\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 (NIL \"Inner\" NIL NIL NIL NIL "
       "NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1) 12))\r\n",
       R"(FETCH 3 BODYSTRUCTURE=(message "message"/"rfc822" params=NIL id=NIL desc=NIL enc="7bit" size=300 lines=12 env=(NIL "Inner" () () () () () () NIL NIL) parts=[(text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=5 lines=1)]))"},
      {"message/rfc822 sent as a basic part",
       "* 3 FETCH (BODYSTRUCTURE (\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 NIL (\"attachment\" NIL) NIL))\r\n",
       R"(FETCH 3 BODYSTRUCTURE=(basic "message"/"rfc822" params=NIL id=NIL desc=NIL enc="7bit" size=300 dsp="attachment" NIL))"},
      {"NIL lines, NIL encoding and a NIL parameter value",
       "* 4 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" NIL) NIL NIL NIL 0 NIL))\r\n",
       R"(FETCH 4 BODYSTRUCTURE=(text "text"/"plain" params=("charset"="") id=NIL desc=NIL enc="7BIT" size=0 lines=0))"},
      {"text part without line count",
       "* 4 FETCH (BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 9))\r\n",
       R"(FETCH 4 BODYSTRUCTURE=(text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=9 lines=0))"},
      {"literal type and subtype",
       "* 5 FETCH (BODYSTRUCTURE ({4}\r\ntext {5}\r\nplain NIL NIL NIL \"7bit\" 1 1))\r\n",
       R"(FETCH 5 BODYSTRUCTURE=(text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=1 lines=1))"},
      {"odd parameter list", "* 6 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"CHARSET\") NIL NIL \"7bit\" 1 1))\r\n",
       "ERROR"},
      {"missing size", "* 6 FETCH (BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\"))\r\n", "ERROR"},
      {"size is a word", "* 6 FETCH (BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" big 1))\r\n", "ERROR"},
      {"unquoted type", "* 6 FETCH (BODYSTRUCTURE (text plain NIL NIL NIL \"7bit\" 1 1))\r\n", "ERROR"},
  });
}

// A nesting bomb must end in an error, not in deep recursion.
TEST(ImapParser, NestingIsCapped) {
  std::string deep = "* 1 FETCH (BODYSTRUCTURE ";
  for (int i = 0; i < 200; ++i) deep += "(";
  deep += "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1";
  for (int i = 0; i < 200; ++i) deep += ")";
  deep += " \"mixed\")\r\n";
  auto out = decode(deep, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("nesting deeper"), std::string::npos) << out[0];

  std::string ext = "* 1 FETCH (X-DEEP " + std::string(5000, '(') + std::string(5000, ')') + ")\r\n";
  out = decode(ext, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("nesting deeper"), std::string::npos) << out[0];
}

TEST(ImapParser, TranscriptsAreTheSameInAnySplit) {
  const std::vector<std::pair<const char*, std::string>> transcripts = {
      {"select", "* 172 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 12] first unseen\r\n* OK [UIDVALIDITY 3857529045] v\r\n"
                 "* OK [UIDNEXT 4392] n\r\n* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                 "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] l\r\nA142 OK [READ-WRITE] SELECT completed\r\n"},
      {"fetch with literals", "* 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] {14}\r\nSubject: a\r\n\r\n BODY[1] {3}\r\n"
                              "xyz)\r\n* 2 FETCH (UID 8 BODY[1] {0}\r\n)\r\nA5 OK done\r\n"},
      {"LF-only line ends", "* 3 EXISTS\n* 1 FETCH (BODY[] {2}\nab)\nA1 OK x\n"},
      {"blank lines are skipped", "* 3 EXISTS\r\n\r\n\nA1 OK x\r\n"},
      {"parse error in the middle does not lose the rest", "* 1 FETCH (UID x)\r\n* 2 EXISTS\r\nA1 OK x\r\n"},
  };
  for (const auto& [name, t] : transcripts) {
    SCOPED_TRACE(name);
    auto whole = decode(t, 0);
    EXPECT_EQ(decode(t, 1), whole);
    EXPECT_EQ(decode(t, 3), whole);
    EXPECT_EQ(decode(t, 13), whole);
  }
  auto lf = decode(transcripts[2].second, 0);
  EXPECT_EQ(lf, (std::vector<std::string>{"EXISTS 3", R"(FETCH 1 BODY[""] ="ab")", R"(A1 OK "x")"}));
  auto resync = decode(transcripts[4].second, 0);
  ASSERT_EQ(resync.size(), 3u);
  EXPECT_EQ(resync[0].rfind("ERROR", 0), 0u);
  EXPECT_EQ(resync[1], "EXISTS 2");
}

TEST(ImapParser, SizeCapsAreErrorsBeforeBuffering) {
  Limits small;
  small.max_line = 64;
  small.max_literal = 100;
  small.max_response = 150;

  // A line that never ends is refused once it passes the cap.
  auto out = decode("* OK " + std::string(100, 'x'), 1, small);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("longer than 64"), std::string::npos);

  // The literal's announcement is enough: its bytes are never awaited.
  out = decode("* 1 FETCH (BODY[] {101}\r\n", 0, small);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("exceeds the cap"), std::string::npos);
  out = decode("* 1 FETCH (BODY[] {99999999999999999999999}\r\n", 0, small);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("exceeds the cap"), std::string::npos);

  // Two literals within their own cap but over the response cap.
  out = decode("* 1 FETCH (BODY[1] {90}\r\n" + std::string(90, 'a') + " BODY[2] {90}\r\n", 0, small);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("larger than 150"), std::string::npos);

  // Within the caps all is well.
  out = decode("* 1 FETCH (BODY[] {100}\r\n" + std::string(100, 'a') + ")\r\n", 1, small);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("FETCH 1", 0), 0u);
}

TEST(ImapParser, CapErrorIsSticky) {
  Limits small;
  small.max_line = 16;
  ResponseDecoder d(small);
  d.feed(std::string(40, 'x') + "\r\n* 1 EXISTS\r\n");
  EXPECT_FALSE(d.next().ok());
  EXPECT_FALSE(d.next().ok());
}

TEST(ImapParser, DiscardDropsEverythingBuffered) {
  ResponseDecoder d;
  d.feed("A1 OK begin TLS\r\n* OK injected\r\n* 1 FETCH (BODY[] {5}\r\nab");
  auto r = d.next();
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_TRUE((*r)->is_tagged("A1"));
  EXPECT_GT(d.buffered(), 0u);
  d.discard_buffered();
  EXPECT_EQ(d.buffered(), 0u);
  d.feed("* 2 EXISTS\r\n");
  r = d.next();
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(describe(**r), "EXISTS 2");
}

// ---- the command side ----

struct EncodeRow {
  const char* name;
  Command cmd;
  std::vector<std::pair<std::string, bool>> chunks;  // bytes, await "+"; empty: refused
};

TEST(ImapCommand, Encoding) {
  const std::vector<EncodeRow> rows = {
      {"plain", Command("NOOP"), {{"A1 NOOP\r\n", false}}},
      {"synchronising literal waits", Command("APPEND \"INBOX\" ").literal("hello"),
       {{"A1 APPEND \"INBOX\" {5}\r\n", true}, {"hello\r\n", false}}},
      {"LITERAL+ goes in one piece", Command("APPEND x ").literal("hi", LiteralMode::NonSync),
       {{"A1 APPEND x {2+}\r\nhi\r\n", false}}},
      {"embedded non-synchronising literal", Command("UID SEARCH SUBJECT {7+}\r\nM\xc3\xbcller ALL"),
       {{"A1 UID SEARCH SUBJECT {7+}\r\nM\xc3\xbcller ALL\r\n", false}}},
      {"embedded synchronising literal is split", Command("LOGIN {1}\r\nu {1}\r\np"),
       {{"A1 LOGIN {1}\r\n", true}, {"u {1}\r\n", true}, {"p\r\n", false}}},
      {"literal bytes may hold CR and LF", Command("X ").literal("a\r\nb", LiteralMode::NonSync).text(" Y"),
       {{"A1 X {4+}\r\na\r\nb Y\r\n", false}}},
      {"LF in text", Command("SEARCH\nLOGOUT"), {}},
      {"CRLF injection", Command("NOOP\r\nA9 DELETE INBOX"), {}},
      {"lone CR", Command("NOOP\r"), {}},
      {"announced literal longer than the text", Command("X {9+}\r\nab"), {}},
      {"CRLF after a non-literal brace", Command("X {a}\r\nb"), {}},
      {"empty", Command(""), {}},
      // The server would swallow the next command as the literal's bytes.
      {"text ending in a literal announcement", Command("UID SEARCH SUBJECT {13}"), {}},
      {"same after an embedded literal", Command("X {1+}\r\na {2+}"), {}},
      {"announcement-like bytes inside a literal are data", Command("X ").literal("{5}", LiteralMode::NonSync),
       {{"A1 X {3+}\r\n{5}\r\n", false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto enc = encode_command("A1", row.cmd);
    if (row.chunks.empty()) {
      ASSERT_FALSE(enc.ok());
      EXPECT_EQ(enc.error().kind, ErrorKind::InvalidArgument);
      continue;
    }
    ASSERT_TRUE(enc.ok()) << enc.error().message;
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& c : *enc) got.emplace_back(c.bytes, c.await_continuation);
    EXPECT_EQ(got, row.chunks);
  }
}

TEST(ImapCommand, QuotedStrings) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"a\"b", R"("a\"b")"},
      {"\\", R"("\\")"},
      {"", R"("")"},
      {"pa\\ss\"", R"("pa\\ss\"")"},
      {"J\xc3\xbcrgen", "\"J\xc3\xbcrgen\""},
  };
  for (const auto& [in, want] : ok) {
    auto q = quote_string(in);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(*q, want);
  }
  for (std::string bad : {"a\nb", "a\rb", "\r\n"}) {
    auto q = quote_string(bad);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().kind, ErrorKind::InvalidArgument);
  }
  EXPECT_EQ(*select_command("INBOX", true), "SELECT \"INBOX\" (CONDSTORE)");
  EXPECT_EQ(*examine_command("INBOX"), "EXAMINE \"INBOX\"");
  EXPECT_FALSE(select_command("a\nb").ok());
}

TEST(ImapCommand, UntaggedResponsesBelongByCommandKind) {
  auto parse = [](std::string_view s) { return *parse_response(s); };
  struct Case {
    const char* command;
    const char* response;
    bool belongs;
  };
  const Case cases[] = {
      {"UID FETCH 1:* (FLAGS)", "* 3 FETCH (UID 5 FLAGS ())\r\n", true},
      {"UID FETCH 1:* (FLAGS)", "* 4 EXPUNGE\r\n", false},
      {"uid search all", "* SEARCH 1 2\r\n", true},
      {"UID SEARCH ALL", "* 5 EXISTS\r\n", false},
      {"SELECT \"INBOX\"", "* 5 EXISTS\r\n", true},
      {"NOOP", "* 5 EXISTS\r\n", false},
      {"UID MOVE 3 \"Trash\"", "* OK [COPYUID 1 3 7] moved\r\n", true},
      {"UID MOVE 3 \"Trash\"", "* 2 EXPUNGE\r\n", true},
      {"GETQUOTAROOT \"INBOX\"", "* QUOTA \"\" (STORAGE 1 2)\r\n", true},
      {"LIST \"\" \"*\" RETURN (STATUS (MESSAGES))", "* STATUS x (MESSAGES 1)\r\n", true},
      {"STATUS x (MESSAGES)", "* LIST () \"/\" x\r\n", false},
      {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n", true},
      {"NOOP", "A0 OK old\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " / " + c.response);
    EXPECT_EQ(belongs_to(command_kind(c.command), parse(c.response)), c.belongs);
  }
}

TEST(ImapCommand, MailboxStateFromSelect) {
  ResponseDecoder d;
  d.feed("* 172 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 12] u\r\n* OK [UIDVALIDITY 3857529045] v\r\n"
         "* OK [UIDNEXT 4392] n\r\n* OK [HIGHESTMODSEQ 715194045007] h\r\n* FLAGS (\\Seen \\Draft)\r\n"
         "* OK [PERMANENTFLAGS (\\Seen \\*)] p\r\n");
  std::vector<Response> untagged;
  for (auto r = d.next(); r.ok() && *r; r = d.next()) untagged.push_back(std::move(**r));
  StatusResponse done;
  done.tag = "A1";
  done.code = ResponseCode{};
  done.code->kind = CodeKind::ReadOnly;
  MailboxState st = mailbox_state(untagged, &done);
  EXPECT_EQ(st.exists, 172u);
  EXPECT_EQ(st.recent, 1u);
  EXPECT_EQ(st.first_unseen, 12u);
  EXPECT_EQ(st.uidvalidity, 3857529045u);
  EXPECT_EQ(st.uidnext, 4392u);
  EXPECT_EQ(st.highest_modseq, 715194045007u);
  EXPECT_EQ(st.flags, (std::vector<std::string>{"\\Seen", "\\Draft"}));
  EXPECT_EQ(st.permanent_flags, (std::vector<std::string>{"\\Seen", "\\*"}));
  EXPECT_TRUE(st.read_only);
}

TEST(ImapCommand, Xoauth2InitialResponse) {
  EXPECT_EQ(base64_encode(xoauth2_initial_response("u@x.org", "tok")),
            "dXNlcj11QHgub3JnAWF1dGg9QmVhcmVyIHRvawEB");
}

}  // namespace
}  // namespace qdx::mail::imap
