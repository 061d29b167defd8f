// The reading routes against the scripted fake server, for what a real
// server will not do: arguments refused before any command, answers that
// lack the UID, the section or the size, a body larger than it said, NIL
// and undecodable parts.
#include "mail/routes/reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "mail/routes/routes.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;
using qdx::test::FakeServer;
using qdx::test::Json;
using qdx::test::on_fake_session;
using qdx::test::RouteResult;

using Handler = asio::awaitable<RouteResult> (*)(SessionLease&, const Json&, const Account&);

// The error for a malformed request, status 400. Failures found while carrying out a well-formed
// request are built with server_error instead, and the tests below tell the two apart.
MailError bad(std::string_view text) { return MailError{400, MailErrorKind::bad, std::string(text), {}}; }

// Calls the handler directly in a fake session, not through mail_call, and returns its result for
// the caller to judge. The script is checked here, so a test fails on a command the script does
// not expect even when the answer is right.
RouteResult play(FakeServer& server, Handler handler, Json body,
                 SessionLimits limits = SessionLimits::standard(0.05)) {
  Account account;
  // The lambda refers to body and account on this stack frame; on_fake_session returns the
  // finished result, so both outlive the coroutine.
  auto r = on_fake_session<RouteResult>(
      server.port(), CapabilityFlags{},
      [&](SessionLease& lease) -> asio::awaitable<RouteResult> { co_return co_await handler(lease, body, account); },
      limits);
  // The server has to finish its script before its failures are read.
  EXPECT_TRUE(server.wait(10s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  return r;
}

// The opening of the scripts in which a handler gets as far as the server. The name in braces
// stands for the client's tag and ties the completion line to its command; the rows use other
// names for the commands that follow.
const char kSelect[] = "C: {s} SELECT \"INBOX\"\nS: * 3 EXISTS\nS: {s} OK [READ-WRITE] selected\n";

TEST(ReadingRoutes, ArgumentsCheckedBeforeAnyCommand) {
  struct Row {
    const char* what;
    Handler handler;
    Json body;
    MailError error;
  };
  const MailError no_path = bad("Feld „path“ fehlt");
  const MailError no_uid = bad("Feld „uid“ fehlt");
  const MailError bad_part = bad("Ungültige Teilnummer");
  // The checks run in the order path, uid, part: the row without a path also has a bad part and
  // reports the path. Text and numbers are not converted into each other, and 4294967296 is the
  // first value past 32 bits. Part numbers such as 1.0 are well-formed but can name nothing, so
  // they give the missing-attachment error rather than a 400.
  const Row rows[] = {
      {"body: not an object", route_body, Json::array({1}), no_path},
      {"raw: empty path", route_raw, {{"path", ""}, {"uid", 1}}, no_path},
      {"attachments: uid as text", route_attachments, {{"path", "INBOX"}, {"uid", "1"}}, no_uid},
      {"body: uid past 32 bits", route_body, {{"path", "INBOX"}, {"uid", 4294967296}}, no_uid},
      {"raw: negative uid", route_raw, {{"path", "INBOX"}, {"uid", -1}}, no_uid},
      {"attachment: path first", route_attachment, {{"uid", 1}, {"part", "x"}}, no_path},
      {"attachment: part missing", route_attachment, {{"path", "INBOX"}, {"uid", 1}}, bad_part},
      {"attachment: part empty", route_attachment, {{"path", "INBOX"}, {"uid", 1}, {"part", ""}}, bad_part},
      {"attachment: part a number", route_attachment, {{"path", "INBOX"}, {"uid", 1}, {"part", 2}}, bad_part},
      {"attachment: trailing dot", route_attachment, {{"path", "INBOX"}, {"uid", 1}, {"part", "1."}}, bad_part},
      {"attachment: leading dot", route_attachment, {{"path", "INBOX"}, {"uid", 1}, {"part", ".1"}}, bad_part},
      {"attachment: two dots", route_attachment, {{"path", "INBOX"}, {"uid", 1}, {"part", "1..2"}}, bad_part},
      {"attachment: a letter", route_attachment, {{"path", "INBOX"}, {"uid", 1}, {"part", "a"}}, bad_part},
      {"attachment: a blank", route_attachment, {{"path", "INBOX"}, {"uid", 1}, {"part", "1 "}}, bad_part},
      {"attachment: a bracket", route_attachment, {{"path", "INBOX"}, {"uid", 1}, {"part", "1]"}}, bad_part},
      {"attachment: part 0 names nothing, asked of no server", route_attachment,
       {{"path", "INBOX"}, {"uid", 1}, {"part", "1.0"}}, server_error(kAttachmentMissingText)},
      {"attachment: a group past 32 bits names nothing", route_attachment,
       {{"path", "INBOX"}, {"uid", 1}, {"part", "4294967296"}}, server_error(kAttachmentMissingText)},
      {"body: path with a control character", route_body, {{"path", "IN\tBOX"}, {"uid", 1}},
       bad("Ungültiger Ordner")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The script contains no command, not even the SELECT, so each refusal has to come before the
    // first line is sent.
    FakeServer server("E\n");
    auto out = play(server, r.handler, r.body);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), r.error);
  }
}

TEST(ReadingRoutes, PartNumbers) {
  using Groups = std::optional<std::vector<std::uint32_t>>;
  EXPECT_EQ(parse_part_number("1.2"), (Groups{{1, 2}}));
  EXPECT_EQ(parse_part_number("0"), (Groups{{0}}));
  // A group too large for 32 bits is read as 0 rather than refused. Since no part has the number
  // 0, both cases end in the same answer; only a malformed number such as the empty one gives no
  // value.
  EXPECT_EQ(parse_part_number("4294967295.4294967296"), (Groups{{4294967295u, 0}}));
  EXPECT_EQ(parse_part_number(""), std::nullopt);
}

// A section past the client's sink threshold goes to the route's buffer:
// only the first one of the asked-for UID, however many the server sends.
TEST(ReadingRoutes, LargeSectionOfTheRightAnswerOnly) {
  const std::size_t n = 300'000;
  // Each answer is filled with its own letter, so the result shows which one it came from. The
  // doubled backslashes leave \r\n as text for the script to interpret, while the last \n ends the
  // script's own line.
  auto literal = [n](char c, int uid, int seq) {
    return "S: * " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(n) +
           "}\nI: " + std::string(n, c) + ")\\r\\n\n";
  };
  // The answer for UID 8 comes first and a second one for UID 7 comes last. Taking the first
  // section whatever its UID would give c, and letting a later one replace or extend the buffer
  // would bring in b.
  const std::string fetch = "C: {u} UID FETCH 7 (UID BODY.PEEK[])\n" + literal('c', 8, 3) + literal('a', 7, 2) +
                            literal('b', 7, 2) + "S: {u} OK\n";
  const std::string sized = "C: {t} UID FETCH 7 (UID RFC822.SIZE)\nS: * 2 FETCH (UID 7 RFC822.SIZE 300000)\nS: {t} OK\n";
  std::string want;
  // Three letters encode to four characters, and 300000 divides by 3, so the expected text is
  // 100000 equal groups without padding.
  for (std::size_t i = 0; i < n / 3; ++i) want += "YWFh";

  FakeServer raw(std::string(kSelect) + sized + fetch + "E\n");
  auto out = play(raw, route_raw, Json{{"path", "INBOX"}, {"uid", 7}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE((*out)["contentBase64"] == want);

  // body asks for no size first, so its script goes straight from the SELECT to the content.
  FakeServer body(std::string(kSelect) + fetch + "E\n");
  auto read = play(body, route_body, Json{{"path", "INBOX"}, {"uid", 7}});
  ASSERT_TRUE(read.ok()) << read.error();
  // A single c or b would mean that octets of another answer got into the text.
  EXPECT_EQ((*read)["content"].get<std::string>().find_first_not_of('a'), std::string::npos);
}

TEST(ReadingRoutes, AnswersWithoutWhatTheRouteNeeds) {
  struct Row {
    const char* what;
    Handler handler;
    Json body;
    std::string script;  // after the SELECT
    std::optional<Json> answer;
    std::optional<MailError> error;
  };
  const MailError not_found = server_error("Nachricht nicht gefunden");
  const MailError missing = server_error(kAttachmentMissingText);
  const Json uid7{{"path", "INBOX"}, {"uid", 7}};
  auto part = [](const char* p) { return Json{{"path", "INBOX"}, {"uid", 7}, {"part", p}}; };
  // Part 1 is plain text in 7BIT and part 2 a PDF in BASE64. The rows for part 2 depend on that
  // encoding: it is what makes the route decode the section.
  const std::string structure =
      R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 2 1 NIL NIL NIL NIL)("APPLICATION" "PDF" NIL NIL NIL "BASE64" 8 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))";
  // Each row sets either answer or error. A missing section means "not found" for body but the
  // missing-attachment text for attachment, where the message itself did answer. raw goes on when
  // an answer came without a size and stops when none came for the UID. Base64 is read leniently:
  // foreign characters are skipped and reading ends at the padding, but if nothing at all decodes
  // from a part that is not empty, that is an error. Without a structure the encoding is unknown,
  // so =41 stays three octets.
  const Row rows[] = {
      {"body: no answer for the UID", route_body, uid7,
       "C: {t} UID FETCH 7 (UID BODY.PEEK[])\nS: * 2 FETCH (UID 8 BODY[] {1}\nI: x)\\r\\n\nS: {t} OK\n", std::nullopt,
       not_found},
      {"body: answer without the section", route_body, uid7,
       "C: {t} UID FETCH 7 (UID BODY.PEEK[])\nS: * 2 FETCH (UID 7 FLAGS ())\nS: {t} OK\n", std::nullopt, not_found},
      {"body: NIL section", route_body, uid7, "C: {t} UID FETCH 7 (UID BODY.PEEK[])\nS: * 2 FETCH (UID 7 BODY[] NIL)\nS: {t} OK\n",
       std::nullopt, not_found},
      {"raw: no size answer: no download", route_raw, uid7, "C: {t} UID FETCH 7 (UID RFC822.SIZE)\nS: {t} OK\n",
       std::nullopt, not_found},
      {"raw: an answer without a size does not stop it", route_raw, uid7,
       "C: {t} UID FETCH 7 (UID RFC822.SIZE)\nS: * 2 FETCH (UID 7)\nS: {t} OK\n"
       "C: {u} UID FETCH 7 (UID BODY.PEEK[])\nS: * 2 FETCH (UID 7 BODY[] {5}\nI: Hallo)\\r\\n\nS: {u} OK\n",
       Json{{"contentBase64", "SGFsbG8="}}, std::nullopt},
      {"raw: size over the limit: no download", route_raw, uid7,
       "C: {t} UID FETCH 7 (UID RFC822.SIZE)\nS: * 2 FETCH (UID 7 RFC822.SIZE 26214401)\nS: {t} OK\n", std::nullopt,
       server_error("Nachricht zu groß")},
      {"raw: gone between the two fetches", route_raw, uid7,
       "C: {t} UID FETCH 7 (UID RFC822.SIZE)\nS: * 2 FETCH (UID 7 RFC822.SIZE 5)\nS: {t} OK\n"
       "C: {u} UID FETCH 7 (UID BODY.PEEK[])\nS: {u} OK\n",
       std::nullopt, not_found},
      {"attachments: no answer is no attachment", route_attachments, uid7,
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE)\nS: {t} OK\n", Json::array(), std::nullopt},
      {"attachments: no structure in the answer", route_attachments, uid7,
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE)\nS: * 2 FETCH (UID 7)\nS: {t} OK\n", Json::array(), std::nullopt},
      {"attachment: no answer", route_attachment, part("2"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[2])\nS: {t} OK\n", std::nullopt, not_found},
      {"attachment: NIL content", route_attachment, part("2"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[2])\nS: * 2 FETCH (UID 7 BODYSTRUCTURE " + structure +
           " BODY[2] NIL)\nS: {t} OK\n",
       std::nullopt, missing},
      {"attachment: number outside the structure", route_attachment, part("3"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[3])\nS: * 2 FETCH (UID 7 BODYSTRUCTURE " + structure +
           " BODY[3] \"\")\nS: {t} OK\n",
       std::nullopt, missing},
      {"attachment: no section for that number", route_attachment, part("2"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[2])\nS: * 2 FETCH (UID 7 BODYSTRUCTURE " + structure +
           " BODY[1] \"hi\")\nS: {t} OK\n",
       std::nullopt, missing},
      {"attachment: base64 of which nothing decodes", route_attachment, part("2"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[2])\nS: * 2 FETCH (UID 7 BODYSTRUCTURE " + structure +
           " BODY[2] \"!!!!\")\nS: {t} OK\n",
       std::nullopt, server_error(kAttachmentUnreadableText)},
      {"attachment: a line after the padding: what came before it", route_attachment, part("2"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[2])\nS: * 2 FETCH (UID 7 BODYSTRUCTURE " + structure +
           " BODY[2] {36}\nI: SGVsbG8gV29y!!bGQ=\\r\\nGruss aus Bern\\r\\n)\\r\\n\nS: {t} OK\n",
       Json{{"contentBase64", "SGVsbG8gV29ybGQ="}}, std::nullopt},
      {"attachment: base64 decoded, then encoded", route_attachment, part("2"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[2])\nS: * 2 FETCH (UID 7 BODYSTRUCTURE " + structure +
           " BODY[2] {10}\nI: SGFs\\r\\nbG8=)\\r\\n\nS: {t} OK\n",
       Json{{"contentBase64", "SGFsbG8="}}, std::nullopt},
      {"attachment: an empty base64 part is empty", route_attachment, part("2"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[2])\nS: * 2 FETCH (UID 7 BODYSTRUCTURE " + structure +
           " BODY[2] \"\")\nS: {t} OK\n",
       Json{{"contentBase64", ""}}, std::nullopt},
      {"attachment: no structure: the bytes as they came", route_attachment, part("1.2"),
       "C: {t} UID FETCH 7 (UID BODYSTRUCTURE BODY.PEEK[1.2])\nS: * 2 FETCH (UID 7 BODY[1.2] \"=41\")\nS: {t} OK\n",
       Json{{"contentBase64", "PTQx"}}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The row's script begins after the SELECT, and the closing E line ends it, so commands beyond
    // those listed are not part of the exchange.
    FakeServer server(std::string(kSelect) + r.script + "E\n");
    auto out = play(server, r.handler, r.body);
    // error decides which side is read; answer is dereferenced only in rows that leave error
    // empty.
    if (r.error) {
      ASSERT_FALSE(out.ok()) << out->dump();
      EXPECT_EQ(out.error(), *r.error);
    } else {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(*out, *r.answer);
    }
  }
}

// A server that reports no size, or too small a one, still cannot hand
// "raw" more than its limit.
TEST(ReadingRoutes, RawLimitHoldsWithoutTheRightSize) {
  // The claimed size of 10 passes the first check in both rounds, so the limit has to be applied
  // again to the octets that really arrive: exactly the limit is delivered, one more is refused.
  for (std::uint64_t size : {kMaxRawMessageBytes, kMaxRawMessageBytes + 1}) {
    SCOPED_TRACE(size);
    std::string body(size, 'a');
    FakeServer server(std::string(kSelect) +
                      "C: {t} UID FETCH 7 (UID RFC822.SIZE)\nS: * 2 FETCH (UID 7 RFC822.SIZE 10)\nS: {t} OK\n"
                      "C: {u} UID FETCH 7 (UID BODY.PEEK[])\nS: * 2 FETCH (UID 7 BODY[] {" +
                      std::to_string(size) + "}\nI: " + body + ")\\r\\n\nS: {u} OK\nE\n");
    // Takes the standard limits instead of play's shortened ones, as the literal is 25 MiB long.
    auto out = play(server, route_raw, {{"path", "INBOX"}, {"uid", 7}}, SessionLimits::standard());
    if (size == kMaxRawMessageBytes) {
      ASSERT_TRUE(out.ok()) << out.error();
      // 26214400 leaves 1 when divided by 3, so the Base64 has 8738133 full groups and one padded
      // group: 34952536 characters. The formula would be 4 too high for a limit divisible by 3.
      // get_ref reads the length without copying the string.
      EXPECT_EQ((*out)["contentBase64"].get_ref<const std::string&>().size(), size / 3 * 4 + 4);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), server_error("Nachricht zu groß"));
    }
  }
}

}  // namespace
}  // namespace qdx::mail
