// The command encoder: exact bytes for every kind of argument, what is
// refused before anything is written, and which answers belong to which
// command.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "mail/imap/command.h"
#include "mail/imap/decoder.h"
#include "mail/imap/response.h"

namespace qdx::mail::imap {
namespace {

// A row keeps a builder instead of a finished command, so each Command is constructed inside the
// check loop, after the row's name has been put in the trace.
struct EncodeRow {
  const char* name;
  std::function<Command()> build;
  // A chunk boundary marks a point where the sender has to stop. The synchronising APPEND row
  // gives a first chunk ending in {5} and CR LF with true, then the literal's bytes with false;
  // the other accepted rows give one chunk.
  std::vector<std::pair<std::string, bool>> chunks;  // bytes, await "+"; empty: refused
};

// Six characters but seven bytes, since the u with diaeresis takes two in UTF-8. An expected {7+}
// therefore shows that literal lengths count bytes, not characters.
const std::string kMueller = "M\xc3\xbcller";  // 7 bytes

// Encodes each row under the tag A1 and compares the whole result. The fatal assertions return
// from this helper, so the first row that fails one also ends the check of the rows after it.
void check_encoding(const std::vector<EncodeRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto enc = encode_command("A1", row.build());
    // An empty chunk list can stand for refusal because an accepted command has at least its tag
    // and line end to send.
    if (row.chunks.empty()) {
      ASSERT_FALSE(enc.ok());
      EXPECT_EQ(enc.error().kind, ErrorKind::InvalidArgument);
      // A refused row has no chunks, so the code below must not dereference the result.
      continue;
    }
    ASSERT_TRUE(enc.ok()) << enc.error().message;
    std::vector<std::pair<std::string, bool>> got;
    // Pairs have equality and can be printed by the test library, so one comparison covers the
    // bytes, the await flag and the number of chunks.
    for (const auto& c : *enc) got.emplace_back(c.bytes, c.await_continuation);
    EXPECT_EQ(got, row.chunks);
  }
}

TEST(ImapCommand, Arguments) {
  check_encoding({
      {"fixed text only", [] { return Command("UID FETCH 1:* (FLAGS)"); }, {{"A1 UID FETCH 1:* (FLAGS)\r\n", false}}},
      {"LOGIN quotes, doubling the backslash first",
       [] { return Command("LOGIN").quoted("j\xc3\xbcrgen").quoted("p\\a\"ss"); },
       {{"A1 LOGIN \"j\xc3\xbcrgen\" \"p\\\\a\\\"ss\"\r\n", false}}},
      {"empty string", [] { return Command("LOGIN").quoted("u").quoted(""); }, {{"A1 LOGIN \"u\" \"\"\r\n", false}}},
      {"M\xc3\xbcller with LITERAL+", [] { return Command("UID SEARCH CHARSET UTF-8 SUBJECT").string(kMueller, true); },
       {{"A1 UID SEARCH CHARSET UTF-8 SUBJECT {7+}\r\n" + kMueller + "\r\n", false}}},
      {"M\xc3\xbcller without LITERAL+", [] { return Command("UID SEARCH SUBJECT").string(kMueller, false); },
       {{"A1 UID SEARCH SUBJECT \"" + kMueller + "\"\r\n", false}}},
      {"pure ASCII stays quoted with LITERAL+", [] { return Command("UID SEARCH SUBJECT").string("Mueller", true); },
       {{"A1 UID SEARCH SUBJECT \"Mueller\"\r\n", false}}},
      {"one term four times in an OR chain",
       [] {
         // Each OR joins two search keys, so three of them in front take the four keys that
         // follow. The 7-byte literal is announced anew for each key, and one space separates its
         // last byte from the next fixed text.
         Command c("UID SEARCH CHARSET UTF-8 OR OR OR SUBJECT");
         return std::move(c.string(kMueller, true).fixed("FROM").string(kMueller, true).fixed("TO").string(kMueller, true)
                              .fixed("BODY").string(kMueller, true));
       },
       {{"A1 UID SEARCH CHARSET UTF-8 OR OR OR SUBJECT {7+}\r\n" + kMueller + " FROM {7+}\r\n" + kMueller +
             " TO {7+}\r\n" + kMueller + " BODY {7+}\r\n" + kMueller + "\r\n",
         false}}},
      {"folder name: modified UTF-7, then quoted", [] { return Command("SELECT").mailbox("Entw\xc3\xbcrfe"); },
       {{"A1 SELECT \"Entw&APw-rfe\"\r\n", false}}},
      {"folder name with ampersand and quote", [] { return Command("SELECT").mailbox("A&\"B"); },
       {{"A1 SELECT \"A&-\\\"B\"\r\n", false}}},
      {"UID set written canonically",
       [] { return std::move(Command("UID FETCH").uid_set(std::vector<std::uint32_t>{9, 1, 2, 3, 3, 5}).fixed("(UID FLAGS)")); },
       {{"A1 UID FETCH 1:3,5,9 (UID FLAGS)\r\n", false}}},
      {"sequence set with a star", [] { return std::move(Command("FETCH").sequence_set({{1, kSeqStar}, {7, 7}}).fixed("(UID)")); },
       {{"A1 FETCH 1:*,7 (UID)\r\n", false}}},
      {"flag list",
       [] {
         // The flags come out unquoted inside one pair of parentheses, with the leading backslash
         // kept as it is. A quoted \Seen would be a string and not a flag.
         return std::move(Command("UID STORE").uid_set(std::vector<std::uint32_t>{4}).fixed("+FLAGS.SILENT")
                              .flags(std::vector<std::string>{"\\Seen", "$Label1"}));
       },
       {{"A1 UID STORE 4 +FLAGS.SILENT (\\Seen $Label1)\r\n", false}}},
      {"empty flag list", [] { return std::move(Command("X").flags(std::vector<std::string>{})); }, {{"A1 X ()\r\n", false}}},
      {"nested lists", [] { return std::move(Command("X").open_list().atom("A").open_list().number(7).close_list().close_list()); },
       {{"A1 X (A (7))\r\n", false}}},
      {"APPEND with a synchronising literal",
       [] {
         // No literal mode is given, and the result is the synchronising form: {5} without a plus.
         // The first chunk stops after the announcement's line end, and the CR LF that ends the
         // command travels with the payload in the second. The date text already carries its own
         // quotes.
         return std::move(Command("APPEND").encoded_mailbox("INBOX").flag_list_text("(\\Seen \\Draft)")
                              .date_time("\"05-Mar-2024 14:07:09 +0000\"").literal("hello"));
       },
       {{"A1 APPEND \"INBOX\" (\\Seen \\Draft) \"05-Mar-2024 14:07:09 +0000\" {5}\r\n", true}, {"hello\r\n", false}}},
      {"APPEND with LITERAL+", [] { return std::move(Command("APPEND").encoded_mailbox("INBOX").literal("hi", LiteralMode::NonSync)); },
       {{"A1 APPEND \"INBOX\" {2+}\r\nhi\r\n", false}}},
      {"literal bytes may hold line ends and announcements",
       [] { return std::move(Command("X").literal("a\r\n{5}\r\n", LiteralMode::NonSync).fixed("Y")); },
       {{"A1 X {8+}\r\na\r\n{5}\r\n Y\r\n", false}}},
      {"AUTHENTICATE with an initial response", [] { return std::move(Command("AUTHENTICATE").atom("PLAIN").atom("AHUAcA==")); },
       {{"A1 AUTHENTICATE PLAIN AHUAcA==\r\n", false}}},
      {"body part read in a range, inside an item list",
       [] {
         // The part path {1, 2} is joined with a dot, and the pair gives the first byte and the
         // byte count: <0.2048> asks for 2048 bytes from offset 0. Items in the list are separated
         // by one space, with none after the opening parenthesis.
         return std::move(Command("UID FETCH 7").open_list().fixed("UID").body_peek(std::vector<std::uint32_t>{1, 2},
                                                                                     std::pair(0u, 2048u)).close_list());
       },
       {{"A1 UID FETCH 7 (UID BODY.PEEK[1.2]<0.2048>)\r\n", false}}},
      {"whole body part", [] { return std::move(Command("UID FETCH 7").body_peek(std::vector<std::uint32_t>{3})); },
       {{"A1 UID FETCH 7 BODY.PEEK[3]\r\n", false}}},
      {"body part beside the structure in a list",
       [] {
         // The fixed text brings two items at once and the body part still follows after a single
         // space, so list spacing does not depend on how many items one call adds. Without a range
         // no angle brackets are written.
         return std::move(Command("UID FETCH 7").open_list().fixed("UID BODYSTRUCTURE")
                              .body_peek(std::vector<std::uint32_t>{1, 2}).close_list());
       },
       {{"A1 UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[1.2])\r\n", false}}},
      {"largest part numbers and range written in full",
       [] {
         // 4294967295 is the largest unsigned 32-bit value. All ten digits must appear in each
         // position; a signed conversion would turn it into -1.
         return std::move(Command("UID FETCH 7").body_peek(std::vector<std::uint32_t>{4294967295u, 1},
                                                           std::pair(4294967295u, 4294967295u)));
       },
       {{"A1 UID FETCH 7 BODY.PEEK[4294967295.1]<4294967295.4294967295>\r\n", false}}},
      {"SELECT helper", [] { return select_command("INBOX", true); }, {{"A1 SELECT \"INBOX\" (CONDSTORE)\r\n", false}}},
      {"EXAMINE helper", [] { return examine_command("Sent Items"); }, {{"A1 EXAMINE \"Sent Items\"\r\n", false}}},
  });
}

// The builder calls return a Command and no error, so a bad argument anywhere in a chain has to
// surface in encode_command. A line end let through in an argument would start a second command:
// the mailbox row would send A9 DELETE INBOX as a line of its own. The rows with a NUL pass an
// explicit length, because a plain C string would end at the NUL.
TEST(ImapCommand, RefusedBeforeAnythingIsWritten) {
  check_encoding({
      {"LF in a password", [] { return std::move(Command("LOGIN").quoted("u").quoted("pa\nss")); }, {}},
      {"CR in a search term", [] { return std::move(Command("SEARCH TEXT").string("a\rb", true)); }, {}},
      {"NUL in a user name", [] { return std::move(Command("LOGIN").quoted(std::string("a\0b", 3)).quoted("p")); }, {}},
      {"CR LF in a server's mailbox name", [] { return select_command("a\r\nA9 DELETE INBOX"); }, {}},
      {"CR LF in fixed text", [] { return Command("NOOP\r\nA9 DELETE INBOX"); }, {}},
      {"quoted string in fixed text", [] { return Command("SEARCH SUBJECT \"x\""); }, {}},
      {"literal announcement in fixed text", [] { return Command("SEARCH SUBJECT {5}"); }, {}},
      {"8-bit byte in fixed text", [] { return Command("SEARCH \xc3\xbc"); }, {}},
      {"empty command", [] { return Command(""); }, {}},
      {"atom with a space", [] { return std::move(Command("AUTHENTICATE").atom("PLAIN X")); }, {}},
      {"empty atom", [] { return std::move(Command("AUTHENTICATE").atom("")); }, {}},
      {"empty UID set", [] { return std::move(Command("UID FETCH").uid_set({}).fixed("(UID)")); }, {}},
      {"unclosed list", [] { return std::move(Command("X").open_list().atom("A")); }, {}},
      {"list closed twice", [] { return std::move(Command("X").open_list().close_list().close_list()); }, {}},
      {"flag with a space", [] { return std::move(Command("X").flags(std::vector<std::string>{"\\Se en"})); }, {}},
      {"flag list text without parentheses", [] { return std::move(Command("X").flag_list_text("\\Seen")); }, {}},
      {"part number 0", [] { return std::move(Command("X").body_peek(std::vector<std::uint32_t>{1, 0})); }, {}},
      {"no part number", [] { return std::move(Command("X").body_peek({})); }, {}},
      {"date in another format", [] { return std::move(Command("X").date_time("2024-03-05T14:07:09Z")); }, {}},
  });
  // The tag is checked as well as the command. With a space in it, the server would take A as the
  // tag and 1 as the command name.
  EXPECT_FALSE(encode_command("A 1", Command("NOOP")).ok());
  EXPECT_FALSE(encode_command("", Command("NOOP")).ok());
}

// Gives the same text to both encoders. They differ in one case: 8-bit text with LITERAL+ becomes
// a non-synchronising literal as an argument, while quote_string still quotes it.
TEST(ImapCommand, StringEncoders) {
  struct Row {
    const char* name;
    std::string text;
    // Only encode_string_argument takes this. For ASCII text it changes nothing: the quote and
    // empty-text rows set it and still expect a quoted string.
    bool literal_plus;
    // An empty expectation cannot be confused with the encoding of empty text, which is two quote
    // characters.
    std::string quoted;    // quote_string; empty: refused
    std::string argument;  // encode_string_argument; empty: refused
  };
  const std::vector<Row> rows = {
      {"quote inside", "a\"b", true, R"("a\"b")", R"("a\"b")"},
      {"single backslash", "\\", false, R"("\\")", R"("\\")"},
      {"empty text", "", true, R"("")", R"("")"},
      {"8-bit with LITERAL+", kMueller, true, "\"" + kMueller + "\"", "{7+}\r\n" + kMueller},
      {"8-bit without LITERAL+", kMueller, false, "\"" + kMueller + "\"", "\"" + kMueller + "\""},
      {"line feed", "a\nb", true, "", ""},
      {"carriage return", "a\rb", false, "", ""},
      {"NUL", std::string("a\0b", 3), true, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto q = quote_string(row.text);
    // The argument form carries no leading space and no closing line end; for the 8-bit row it is
    // exactly {7+}, CR LF and the seven bytes.
    auto a = encode_string_argument(row.text, row.literal_plus);
    if (row.quoted.empty()) {
      ASSERT_FALSE(q.ok());
      EXPECT_EQ(q.error().kind, ErrorKind::InvalidArgument);
    } else {
      ASSERT_TRUE(q.ok());
      EXPECT_EQ(*q, row.quoted);
    }
    // Judged apart from the quoted form, so a row could expect one encoder to refuse and the other
    // to accept. Here both refuse LF, CR and NUL, with or without LITERAL+.
    if (row.argument.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().kind, ErrorKind::InvalidArgument);
    } else {
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(*a, row.argument);
    }
  }
}

TEST(ImapCommand, UntaggedResponsesBelongByCommandKind) {
  // Dereferences the parse result without a check, so every response in the table has to be well
  // formed and complete with its line end.
  auto parse = [](std::string_view s) { return *parse_response(s); };
  struct Case {
    const char* command;
    const char* response;
    bool belongs;
  };
  // The same response may belong to one command and not to another: EXPUNGE answers UID MOVE but
  // not UID FETCH, and EXISTS answers SELECT but not NOOP. The lower-case search row shows that
  // command names match in any case. The last row is a tagged line, which is not accepted as
  // untagged data.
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

// Folds the untagged answers and the tagged completion of a SELECT into one state. The untagged
// part comes from real decoding, the completion is built by hand.
TEST(ImapCommand, MailboxStateFromSelect) {
  ResponseDecoder d;
  d.feed("* 172 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 12] u\r\n* OK [UIDVALIDITY 3857529045] v\r\n"
         "* OK [UIDNEXT 4392] n\r\n* OK [HIGHESTMODSEQ 715194045007] h\r\n* FLAGS (\\Seen \\Draft)\r\n"
         "* OK [PERMANENTFLAGS (\\Seen \\*)] p\r\n");
  std::vector<Response> untagged;
  // The outer dereference is for the result and the inner one for the optional response. The loop
  // also ends on an error; the state would then lack the later fields and the expectations below
  // would fail.
  for (auto r = d.next(); r.ok() && *r; r = d.next()) untagged.push_back(std::move(**r));
  StatusResponse done;
  done.tag = "A1";
  // The code is optional, so it has to be given a value before its kind can be set.
  done.code = ResponseCode{};
  done.code->kind = CodeKind::ReadOnly;
  MailboxState st = mailbox_state(untagged, &done);
  EXPECT_EQ(st.exists, 172u);
  EXPECT_EQ(st.recent, 1u);
  EXPECT_EQ(st.first_unseen, 12u);
  // Above 2147483647, the signed 32-bit maximum, so the value has to stay unsigned all the way.
  // The mod-sequence below needs more than 32 bits.
  EXPECT_EQ(st.uidvalidity, 3857529045u);
  EXPECT_EQ(st.uidnext, 4392u);
  EXPECT_EQ(st.highest_modseq, 715194045007u);
  EXPECT_EQ(st.flags, (std::vector<std::string>{"\\Seen", "\\Draft"}));
  EXPECT_EQ(st.permanent_flags, (std::vector<std::string>{"\\Seen", "\\*"}));
  // None of the untagged lines says this; it comes from the ReadOnly code of the completion alone.
  EXPECT_TRUE(st.read_only);
}

TEST(ImapCommand, Xoauth2InitialResponse) {
  // The helper returns the raw response and base64 is a separate step, so comparing the encoded
  // text checks every byte, separators included.
  EXPECT_EQ(base64_encode(xoauth2_initial_response("u@x.org", "tok")),
            "dXNlcj11QHgub3JnAWF1dGg9QmVhcmVyIHRvawEB");
}


}  // namespace
}  // namespace qdx::mail::imap
