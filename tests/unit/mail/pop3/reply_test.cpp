// The POP3 wire text: status lines and response codes, dot-unstuffing,
// CAPA, LIST and UIDL lines, joining, header-hash identifiers.
#include "mail/pop3/reply.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/pop3/routes.h"

namespace qdx::mail::pop3 {
namespace {

TEST(Pop3Reply, StatusLines) {
  struct Case {
    const char* name;
    std::string line;
    // An empty optional means the line is no status line at all. That differs from
    // Pop3Status{false, ""}, a valid refusal that carries no usable code.
    std::optional<Pop3Status> want;
  };
  // The sign is matched by its leading bytes and in upper case, so "+OKAY" passes and "+ok" does
  // not. A code counts only if its bracket follows "-ERR" directly or after blanks and tabs; it
  // runs to the closing bracket or the line end and is upper-cased. A blank inside drops it: "-ERR
  // [LOGIN-DELAY 900] wait" yields an empty code, which the login later treats as a plain refusal.
  const Case cases[] = {
      {"+OK alone", "+OK", Pop3Status{true, ""}},
      {"+OK with text", "+OK 3 messages", Pop3Status{true, ""}},
      {"+OK glued to text is still positive", "+OKAY", Pop3Status{true, ""}},
      {"-ERR alone: no code", "-ERR", Pop3Status{false, ""}},
      {"-ERR with text: no code", "-ERR no such message", Pop3Status{false, ""}},
      {"code", "-ERR [IN-USE] busy", Pop3Status{false, "IN-USE"}},
      {"code in lower case is upper-cased", "-ERR [in-use] busy", Pop3Status{false, "IN-USE"}},
      {"code with slash", "-ERR [SYS/TEMP] later", Pop3Status{false, "SYS/TEMP"}},
      {"blanks before the bracket are skipped", "-ERR    [AUTH] no", Pop3Status{false, "AUTH"}},
      {"a tab before the bracket too", "-ERR\t[AUTH] no", Pop3Status{false, "AUTH"}},
      {"no closing bracket: to the end", "-ERR [SYS/PERM", Pop3Status{false, "SYS/PERM"}},
      {"a blank inside the code: none", "-ERR [LOGIN-DELAY 900] wait", Pop3Status{false, ""}},
      {"text before the bracket: none", "-ERR busy [IN-USE]", Pop3Status{false, ""}},
      {"empty brackets: none", "-ERR [] x", Pop3Status{false, ""}},
      {"invalid UTF-8 in the code: none", "-ERR [IN\xff] x", Pop3Status{false, ""}},
      {"-ERR glued to a code", "-ERR[IN-USE]", Pop3Status{false, "IN-USE"}},
      {"lower-case +ok is malformed", "+ok", std::nullopt},
      {"lower-case -err is malformed", "-err [IN-USE]", std::nullopt},
      {"no sign", "OK fine", std::nullopt},
      {"one byte", "+", std::nullopt},
      {"two bytes", "+O", std::nullopt},
      {"plus, blank, text", "+ OK", std::nullopt},
      {"three bytes, not +OK", "-ER", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pop3_status(c.line), c.want);
  }
}

TEST(Pop3Reply, Unstuffing) {
  struct Case {
    const char* name;
    std::string line;
    // Here the empty optional marks the end of a multi-line answer, while an empty string is an
    // ordinary empty line. Mixing them up would cut a message at its first blank line.
    std::optional<std::string> want;
  };
  // Only a line that is exactly one dot ends the answer. With ". " the dot is removed like any
  // stuffed dot and the blank stays as content.
  const Case cases[] = {
      {"the lone dot ends the answer", ".", std::nullopt},
      {"two dots give one", "..", "."},
      {"a dot and text loses the dot", ".hidden", "hidden"},
      {"a dot in the middle stays", "a.b", "a.b"},
      {"an empty line is a line", "", ""},
      {"a dot and a blank", ". ", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pop3_unstuff(c.line);
    // The result is copied into a std::string first, so that both sides of the comparison have the
    // same optional type.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
  }
}

TEST(Pop3Reply, CapabilityLines) {
  Pop3Capabilities caps;
  // All lines go into the same caps, which is how a repeated name can replace an earlier entry:
  // "sasl plain login" first stores PLAIN and LOGIN, then the second SASL line leaves just
  // CRAM-MD5 and PLAINX. The empty line and the line of blanks add nothing.
  for (const char* line : {"TOP", "uidl", "sasl plain login", "", "   ", "RESP-CODES", "SASL  CRAM-MD5\t PLAINX",
                           "IMPLEMENTATION\xc2\xa0Mail\xe2\x80\x83server", "PIPELINING\xff"})
    add_pop3_capability(caps, line);
  // The first word becomes the key and the others its arguments, all upper-cased, so later lookups
  // can compare exact upper-case names. Runs of blanks and tabs count as one separator.
  const Pop3Capabilities want{
      {"TOP", {}},
      {"UIDL", {}},
      {"SASL", {"CRAM-MD5", "PLAINX"}},  // the later SASL line replaces the earlier one
      {"RESP-CODES", {}},
      {"IMPLEMENTATION", {"MAIL", "SERVER"}},  // split at Unicode spaces
      {"PIPELINING\xef\xbf\xbd", {}},          // an invalid byte becomes U+FFFD
  };
  EXPECT_EQ(caps, want);
}

TEST(Pop3Reply, ListLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Pop3ListEntry> want;
  };
  // The message number must fit 32 bits and the size 64 bits. 4294967295 and 18446744073709551615
  // are the largest values taken, and one more in either place rejects the line instead of
  // wrapping round. Both words must be numbers to their last character, so "1x" fails, while a
  // third word is ignored.
  const Case cases[] = {
      {"number and size", "1 120", Pop3ListEntry{1, 120}},
      {"further words are ignored", "2 300 extra words", Pop3ListEntry{2, 300}},
      {"leading plus", "+3 +40", Pop3ListEntry{3, 40}},
      {"runs of blanks and leading blanks", "  4 \t 50", Pop3ListEntry{4, 50}},
      {"largest numbers", "4294967295 18446744073709551615", Pop3ListEntry{4294967295u, 18446744073709551615u}},
      {"number overflows 32 bits", "4294967296 1", std::nullopt},
      {"size overflows 64 bits", "1 18446744073709551616", std::nullopt},
      {"no size", "5", std::nullopt},
      {"a letter", "6 1x", std::nullopt},
      {"negative", "-1 3", std::nullopt},
      {"a plus alone", "+ 3", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pop3_list_line(c.line), c.want);
  }
}

TEST(Pop3Reply, UidlLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;  // the identifier of message 7
  };
  // Seventy bytes is the longest identifier accepted; the case with one more "a" must be rejected
  // rather than shortened.
  const std::string id70(70, 'a');
  // The rules are stricter than for LIST: exactly one blank separates number and identifier. After
  // "7  abc" the second blank would belong to the identifier, where bytes outside "!" to "~" are
  // not allowed. Blanks and tabs around the whole line are trimmed and do no harm.
  const Case cases[] = {
      {"number and identifier", "7 abc", "abc"},
      {"trimmed at both ends", "  7 abc \t", "abc"},
      {"leading plus on the number", "+7 abc", "abc"},
      {"70 bytes", "7 " + id70, id70},
      {"71 bytes", "7 " + id70 + "a", std::nullopt},
      {"every printable byte", "7 !~", "!~"},
      {"a blank inside the identifier", "7 ab cd", std::nullopt},
      {"a second blank after the number", "7  abc", std::nullopt},
      {"a byte above 0x7E", "7 ab\x7f", std::nullopt},
      {"non-ASCII", "7 \xc3\xa4", std::nullopt},
      {"no identifier", "7", std::nullopt},
      {"a tab is no separator", "7\tabc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_pop3_uidl_line(c.line);
    // A rejected line has no number to look at; the comparison below still catches a line that was
    // rejected or accepted by mistake.
    if (got) {
      EXPECT_EQ(got->number, 7u);
    }
    EXPECT_EQ(got ? std::optional<std::string>(got->uidl) : std::nullopt, c.want);
  }
}

TEST(Pop3Reply, JoinAndHeaderHash) {
  // CR LF goes between lines and not after the last one, so two empty lines give a single CR LF
  // and no lines give the empty text.
  EXPECT_EQ(pop3_join_lines({}), "");
  EXPECT_EQ(pop3_join_lines({"a", "b"}), "a\r\nb");
  EXPECT_EQ(pop3_join_lines({"", ""}), "\r\n");
  // SHA-256 of the empty text, first 40 hex digits.
  EXPECT_EQ(pop3_header_hash_id(""), "h:e3b0c44298fc1c149afbf4c8996fb92427ae41e4");
  // The identifier is "h:" and 40 hex digits, 42 bytes in all, which stays within the 70 bytes
  // allowed for a UIDL identifier.
  EXPECT_EQ(pop3_header_hash_id("abc"), "h:ba7816bf8f01cfea414140de5dae2223b00361a3");
}

TEST(Pop3Reply, RouteArguments) {
  using Json = nlohmann::json;
  struct Case {
    const char* name;
    Json body;
    std::uint64_t want;
  };
  // 12582912 is 12 MiB (12 * 1024 * 1024) and serves as both default and upper bound. A value
  // outside 1 to 12582912, or of another type, gives that default and no error. The two parsed
  // texts matter because the JSON library stores 1000.0 and 1e3 as floating-point numbers, which
  // are not accepted even when they are whole.
  const Case cases[] = {
      {"missing", Json::object(), 12582912},
      {"zero", {{"maxBytes", 0}}, 12582912},
      {"negative", {{"maxBytes", -5}}, 12582912},
      {"fraction", {{"maxBytes", 1000.5}}, 12582912},
      {"a whole number written as a fraction", Json::parse(R"({"maxBytes": 1000.0})"), 12582912},
      {"exponent", Json::parse(R"({"maxBytes": 1e3})"), 12582912},
      {"string", {{"maxBytes", "1000"}}, 12582912},
      {"above the highest", {{"maxBytes", 20000000}}, 12582912},
      {"one", {{"maxBytes", 1}}, 1},
      {"the highest", {{"maxBytes", 12582912}}, 12582912},
      {"not an object", Json::array({1}), 12582912},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_max_bytes_arg(c.body), c.want);
  }
  // Entries that are not strings are skipped, while order and duplicates stay: the fetch route
  // answers in this order and fetches a repeated identifier twice.
  const Json body = Json::parse(R"({"uidls": ["a", 1, null, {"x": 1}, "b", "a"], "delete": "a"})");
  EXPECT_EQ(read_string_list_arg(body, "uidls"), (std::vector<std::string>{"a", "b", "a"}));
  // A bare string is not taken as a list of one. A wrong type, a missing key and a body that is no
  // object all give the empty list.
  EXPECT_TRUE(read_string_list_arg(body, "delete").empty());
  EXPECT_TRUE(read_string_list_arg(body, "missing").empty());
  EXPECT_TRUE(read_string_list_arg(Json("uidls"), "uidls").empty());
}

}  // namespace
}  // namespace qdx::mail::pop3
