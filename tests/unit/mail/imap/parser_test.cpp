// The IMAP response grammar, one table per area. Every row goes through the
// decoder whole, byte by byte and in random pieces and must render the
// same; invalid rows must give a Parse error, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/decoder.h"
#include "mail/imap/response.h"
#include "unit/mail/imap/transcript.h"

namespace qdx::mail::imap {
namespace {

using testing::decode;
using testing::decode_every_way;

// The input is a std::string and not a C string because a response may hold NUL bytes: the BINARY
// row in FetchItems passes its length, 33, explicitly, as a plain literal would end at the first
// \x00.
struct Row {
  const char* name;
  std::string input;
  // Compared in full, so spacing, item order and quoting in the rendering all matter. An error is
  // compared by its first five characters, which leaves the message text free to change.
  std::string expect;  // the rendering, or "ERROR" for any parse error
};

// Decodes the rows one after another, each with a fresh decoder under the same limits. The ASSERT
// below returns from this function alone: a row that yields the wrong number of responses skips
// the rows after it in its table, while the calling test goes on with its next statement.
void check_table(const std::vector<Row>& rows, const Limits& limits = {}) {
  for (const auto& row : rows) {
    // Names the row in each failure raised inside the loop body, including the split comparisons
    // made within decode_every_way, which know nothing of rows.
    SCOPED_TRACE(row.name);
    // Differences between the splits are reported in there. What comes back is the result of
    // feeding the input in one piece, so the checks below need to look at that one alone.
    auto whole = decode_every_way(row.input, limits);
    // Must come before whole[0] is read. Zero results mean the decoder is still waiting for bytes,
    // for example after miscounting a literal; more than one means that it ended a response too
    // early or went on to report something after an error.
    ASSERT_EQ(whole.size(), 1u) << row.input;
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test: "ERROR <message>" gives 0, anything else npos.
    if (row.expect == "ERROR")
      EXPECT_EQ(whole[0].rfind("ERROR", 0), 0u) << whole[0];
    else
      EXPECT_EQ(whole[0], row.expect);
  }
}

// Covers tagged and untagged status lines, bracketed response codes and continuations. Status
// words are matched without regard to case and rendered in capitals. A code that is unknown, or
// whose arguments do not fit, is no error: it is rendered as "other" with its arguments as raw
// text, so UIDNEXT abc still gives a usable OK.
TEST(ImapParser, StatusResponsesAndCodes) {
  // Rows worth tracing: 18446744073709551615 is 2^64-1, so HIGHESTMODSEQ needs the full unsigned
  // 64 bits. In COPYUID the range 320:319 becomes 319:320 but keeps its place after 304. In the
  // X-FOO row the first ] stands inside a quoted string, so the code ends at the one after c. With
  // no closing ] at all, the bracket and what follows it become the text.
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

// Covers the untagged data other than FETCH. The rows draw the line between what is kept and what
// is refused: an unknown response, or an unknown item inside a known one, is carried along as raw
// text, while a known response with the wrong shape is an error.
TEST(ImapParser, MailboxData) {
  // Literal lengths count bytes, not characters: in the {9} row the u-umlaut takes two, so 1+2+2
  // for the word, 1 for the space and 3 for "x" in its quotes. 4294967296 is 2^32, one more than
  // EXISTS accepts, yet HIGHESTMODSEQ in STATUS takes 7011231777, so the two differ in width.
  // Expected texts that contain )" themselves need the R"~( delimiter, as a plain R"( would end
  // there.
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
      {"other escapes keep the escaped byte", "* LIST () \"/\" \"a\\b\"\r\n", R"(LIST () "/" "ab")"},
      {"backslash before the line end", "* LIST () \"/\" \"ab\\\r\n", "ERROR"},
  });
}

// Covers the items of a FETCH list, apart from body structures. The rendering has an order of its
// own: in the X-GM-LABELS row UID is sent last but rendered first, so an expected text cannot
// simply follow the order of the input.
TEST(ImapParser, FetchItems) {
  // A literal is taken by its count and not by looking for its end: {5} covers a, CR, LF, ) and b,
  // and the next ) is the one that closes the list. An envelope has exactly ten fields, so nine
  // are an error; NIL in an address field is rendered as (), but in a string field as NIL.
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

// Covers the four kinds of body part in the rendering: text, basic, message and multipart. Fields
// are read by position, so a single missing or extra one shifts the meaning of all that follow.
// The rows show which gaps are tolerated (no line count, NIL for encoding or lines) and which are
// not (no size, an unquoted type, a parameter without its value).
TEST(ImapParser, BodyStructure) {
  // A multipart sends only its subtype, so the "MULTIPART" in the expected text is supplied on the
  // decoding side. What follows the size decides how message/rfc822 is read: an envelope list
  // makes it a message with a nested part, whereas NIL, as in the row with size 300 and a
  // disposition, makes it a basic part whose extension data starts there. Fields after the
  // location are kept together as raw text in ext.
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

// Every place the grammar has a string takes a literal as well.
TEST(ImapParser, LiteralsWhereStringsStand) {
  // The line end after {n} belongs to the literal's header and does not end the response. In the
  // address row the four counted bytes are a, ), CR and LF, so neither the parenthesis nor the
  // line end has any meaning to the grammar. The header field row shows both views of a section:
  // its raw spelling keeps {4} and the line end, while the parsed field list holds plain DATE.
  check_table({
      {"STATUS mailbox", "* STATUS {5}\r\nINBOX (MESSAGES 1)\r\n", R"(STATUS "INBOX" (MESSAGES=1))"},
      {"ESEARCH correlator", "* ESEARCH (TAG {3}\r\nA12) UID COUNT 4\r\n", R"(ESEARCH TAG="A12" UID COUNT=4)"},
      {"QUOTAROOT roots", "* QUOTAROOT INBOX {4}\r\nuser\r\n", R"(QUOTAROOT "INBOX" "user")"},
      {"ID value", "* ID (\"name\" {3}\r\nD\"v)\r\n", R"(ID ("name"="D\"v"))"},
      {"header field name", "* 1 FETCH (BODY[HEADER.FIELDS ({4}\r\nDATE)] NIL)\r\n",
       R"~(FETCH 1 BODY["HEADER.FIELDS ({4}\x0d\x0aDATE)"] spec=HEADER.FIELDS fields=("DATE") =NIL)~"},
      {"address name with a line end and a parenthesis",
       "* 1 FETCH (ENVELOPE (NIL NIL (({4}\r\na)\r\n NIL \"x\" \"y\")) NIL NIL NIL NIL NIL NIL NIL))\r\n",
       R"(FETCH 1 ENVELOPE=(NIL NIL (("a)\x0d\x0a" NIL "x" "y")) () () () () () NIL NIL))"},
      {"body extension kept raw with its literal",
       "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL {2}\r\nab))\r\n",
       R"~(FETCH 1 BODYSTRUCTURE=(text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=1 lines=1 ext="{2}\x0d\x0aab"))~"},
  });
}

// A body structure past the caps costs its message the structure, not the
// answer: the other items of that FETCH are read, and so is the stream.
TEST(ImapParser, BodyStructuresPastTheCapsAreLeftOut) {
  // A single part that takes up one level of depth and has no lists inside it, so nested(n, leaf)
  // is exactly n+1 levels deep.
  const std::string leaf = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
  // The same part with a disposition, whose list and inner parameter list reach two levels further
  // down than the part itself.
  const std::string named = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL (\"attachment\" (\"filename\" \"a\")))";
  // 119 bytes long, so that 10,000 copies come to about 1.19 million. It has no line count and is
  // rendered as "(basic ", not "(text ".
  const std::string named_long =
      "(\"application\" \"pdf\" (\"name\" \"bericht-2024.pdf\") NIL NIL \"base64\" 1 NIL (\"attachment\" "
      "(\"filename\" \"bericht-2024.pdf\")))";
  // Wraps the inner structure in multiparts that hold one part each: nested(2, x) gives ((x
  // "mixed") "mixed").
  auto nested = [](int levels, const std::string& inner) {
    std::string s = inner;
    for (int i = 0; i < levels; ++i) s = "(" + s + " \"mixed\")";
    return s;
  };
  // Puts copies side by side in one multipart: wide(2, p) gives (pp "mixed"). The number does not
  // include the multipart around them, which matters for the part cap.
  auto wide = [](int parts, const std::string& part) {
    std::string s = "(";
    for (int i = 0; i < parts; ++i) s += part;
    return s + " \"mixed\")";
  };
  // The structure stands between two other items on purpose: UID shows that what came before it
  // survives, and the literal after it shows that reading resumes at the right byte once a
  // structure has been passed over. The four counted bytes are ab, CR and LF.
  auto fetch = [](const std::string& structure) {
    return "* 1 FETCH (UID 7 BODYSTRUCTURE " + structure + " BODY[HEADER] {4}\r\nab\r\n)\r\n";
  };
  // Starts with a space so that it can be appended directly to whatever is rendered before it. In
  // a raw string \x0d is four ordinary characters, which is how the rendering spells a CR.
  const std::string rest = R"( BODY["HEADER"] spec=HEADER ="ab\x0d\x0a")";
  // A structure that is left out leaves no trace in the rendering, not even an empty BODYSTRUCTURE
  // item.
  const std::string left_out = "FETCH 1 UID=7" + rest;

  // Only the depth is lowered; the part cap keeps its default, so the rows of this table can fail
  // on depth alone.
  Limits shallow;
  shallow.max_depth = 4;
  // With a cap of 4, nested(3, leaf) is 3+1 = 4 levels and is kept, while nested(4, leaf) is 5 and
  // is dropped. Depth also counts lists that are not parts: three multiparts and a part make 4,
  // and its disposition is the fifth. Passing over a structure still means tracking literals and
  // parentheses, so the last row, where the innermost part is never closed, remains an error.
  check_table(
      {
          {"at the depth cap", fetch(nested(3, leaf)),
           R"(FETCH 1 UID=7 BODYSTRUCTURE=(multipart "MULTIPART"/"mixed" params=NIL parts=[(multipart "MULTIPART"/"mixed" params=NIL parts=[(multipart "MULTIPART"/"mixed" params=NIL parts=[(text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=1 lines=1)])])]))" +
               rest},
          {"one level deeper", fetch(nested(4, leaf)), left_out},
          {"a disposition one level deeper", fetch(nested(3, named)), left_out},
          {"an embedded message one level deeper",
           fetch(nested(3, "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 9 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) " +
                               leaf + " 1)")),
           left_out},
          {"with literals in what is left out",
           fetch(nested(5, "({4}\r\ntext \"plain\" NIL NIL NIL \"7bit\" 1 1)")), left_out},
          {"malformed past the cap is still an error", fetch(nested(4, "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1")),
           "ERROR"},
      },
      shallow);
  Limits few;
  // The enclosing multipart counts as a part too: wide(2, leaf) is 1+2 = 3 and fits, wide(3, leaf)
  // is 4 and does not.
  few.max_body_parts = 3;
  check_table(
      {
          {"at the part cap", fetch(wide(2, leaf)),
           R"(FETCH 1 UID=7 BODYSTRUCTURE=(multipart "MULTIPART"/"mixed" params=NIL parts=[(text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=1 lines=1) (text "text"/"plain" params=NIL id=NIL desc=NIL enc="7bit" size=1 lines=1)]))" +
               rest},
          {"one part more", fetch(wide(3, leaf)), left_out},
          {"BODY as well", "* 1 FETCH (BODY " + wide(3, leaf) + " UID 7)\r\n", "FETCH 1 UID=7"},
      },
      few);

  // What Dovecot sends at its own caps (100 levels, 10,000 parts) is read
  // as it is; nesting bombs end without deep recursion.
  auto count = [](const std::string& text, const std::string& word) {
    std::size_t n = 0;
    // Going on from at + 1 rather than past the whole word is enough here: each word searched for
    // starts with its only parenthesis, so two matches cannot overlap.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  // These renderings can run to megabytes, so a row holds the number of parts to find in them
  // instead of the full expected text.
  struct Big {
    const char* name;
    std::string input;
    // The second number counts the parts that hold no others, so nested(100, named) is 100 and 1,
    // and wide(10000, named_long) is 1 and 10000.
    std::size_t multiparts, parts;  // in the rendering; 0, 0: left out
  };
  // Decoded with the default limits, which therefore have to admit 100 multiparts plus a part with
  // its disposition, and 10,000 parts plus their multipart; lowering either default below that
  // breaks the first two rows. The bomb has no subtypes, but its 200,000 opening parentheses come
  // first, so the depth cap is passed long before a subtype would be due.
  const Big rows[] = {
      {"Dovecot's deepest", fetch(nested(100, named)), 100, 1},
      {"Dovecot's widest, over a megabyte", fetch(wide(10000, named_long)), 1, 10000},
      {"a nesting bomb", fetch(std::string(200000, '(') + leaf + std::string(200000, ')')), 0, 0},
      {"more parts than anyone sends", fetch(wide(60000, leaf)), 0, 0},
  };
  for (const Big& row : rows) {
    SCOPED_TRACE(row.name);
    // 0 feeds the input whole, 65536 in blocks. The bomb, at a little over 400,000 bytes, arrives
    // in seven of them, so the state kept while passing over a structure has to last from one feed
    // to the next. The deepest row is just over a kilobyte and comes in one piece both times.
    for (std::size_t chunk : {std::size_t(0), std::size_t(65536)}) {
      auto out = decode(row.input, chunk);
      // Guards the out[0] below. Unlike in check_table, a failed ASSERT here leaves the whole
      // test, including the remaining rows and the raw data checks at the end.
      ASSERT_EQ(out.size(), 1u);
      // Rules out an error as well, since that would start with "ERROR". Failure messages are cut
      // to 200 characters because the rendering may be huge.
      ASSERT_EQ(out[0].rfind("FETCH 1 UID=7", 0), 0u) << out[0].substr(0, 200);
      EXPECT_TRUE(out[0].ends_with(rest)) << out[0].substr(out[0].size() - 200);
      // For rows with 0 this proves that the structure is absent rather than cut short. The type
      // name in the rendering is quoted and in capitals, so it does not add to the count.
      EXPECT_EQ(count(out[0], "(multipart "), row.multiparts);
      // The sum serves both kinds of part used in the rows: leaf and named are rendered as "(text
      // ", named_long as "(basic ".
      EXPECT_EQ(count(out[0], "(text ") + count(out[0], "(basic "), row.parts);
    }
  }

  // Extension data of any depth is kept raw, its lists counted.
  std::string ext = "* 1 FETCH (X-DEEP " + std::string(200000, '(') + std::string(200000, ')') + " UID 7)\r\n";
  // The parentheses nest as deeply as in the bomb above, and the limits are the same defaults, yet
  // the item is kept: the depth cap applies to body structures, not to values carried as raw text.
  auto out = decode(ext, 0);
  ASSERT_EQ(out.size(), 1u);
  // UID was sent after the deep value, so finding it here shows that the end of that value was
  // located correctly.
  EXPECT_EQ(out[0].rfind("FETCH 1 UID=7 X-DEEP=", 0), 0u) << out[0].substr(0, 80);
  // Four lists are opened and two closed when the line ends. Raw values are not checked against a
  // grammar, but their parentheses still have to balance.
  EXPECT_EQ(decode("* 1 FETCH (X-DEEP ((a) (b)\r\n", 0)[0].rfind("ERROR", 0), 0u) << "an open list";
}

}  // namespace
}  // namespace qdx::mail::imap
