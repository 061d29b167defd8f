// APPEND and the route "append": the flag list and content readers, and
// the exchange against scripted answers (the literal only after "+", one
// deadline for all of it, refusals).
#include "mail/routes/append.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "mail/routes/routes.h"
#include "route_play.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

// Both limits count strings, not recognised names: eight "x" use up the allowance for flags, so
// "flagged" and "seen" behind them are not read and the list is "()". Entries that cannot be used
// are left out one by one and do not spoil the rest. The parentheses stay even when nothing is
// left, because APPEND is sent with "()" then.
TEST(AppendRoute, FlagList) {
  struct Row {
    const char* name;
    Json flags;
    Json keywords;
    std::string want;
  };
  // One keyword more than the limit of twenty. first20 is the expected text "k1 k2 ... k20", with
  // no blank before k1; k21 must be missing from the answer.
  Json keywords21 = Json::array();
  std::string first20;
  for (int i = 1; i <= 21; ++i) {
    keywords21.push_back("k" + std::to_string(i));
    if (i <= 20) first20 += (i > 1 ? " k" : "k") + std::to_string(i);
  }
  // The length limit is tested from both sides: 64 bytes are kept, and the same text with an "l"
  // added, 65 bytes, is dropped whole and not cut to 64.
  const std::string k64(64, 'k');
  const Row rows[] = {
      {"nothing", nullptr, nullptr, "()"},
      {"words, a number and a capital", Json::array({"seen", 5, "Seen", "draft"}), nullptr, "(\\Seen \\Draft)"},
      {"all four in order", Json::array({"answered", "flagged", "draft", "seen"}), nullptr,
       "(\\Answered \\Flagged \\Draft \\Seen)"},
      {"only the first eight strings", Json::array({"x", "x", "x", "x", "x", "x", "x", "x", "flagged", "seen"}),
       nullptr, "()"},
      {"flags not an array", "seen", Json::array({"Work"}), "(Work)"},
      {"keywords after the flags", Json::array({"seen"}), Json::array({"Work", "$Label1", "a b", "x.y_z"}),
       "(\\Seen Work x.y_z)"},
      {"keyword characters", nullptr, Json::array({"A&+-._9", "back\\slash", "", "\xC3\xBC", 7, "Ok"}),
       "(A&+-._9 Ok)"},
      {"keyword of 64 bytes, not of 65", nullptr, Json::array({k64, k64 + "l"}), "(" + k64 + ")"},
      {"only the first twenty strings", nullptr, keywords21, "(" + first20 + ")"},
  };
  for (const Row& row : rows) EXPECT_EQ(append_flag_list(row.flags, row.keywords), row.want) << row.name;
}

// White space is tolerated around the base64 text but not inside it, and the padding must be
// there. Content that is empty once trimmed gives nullopt and not an empty string, so a caller has
// one check for "no message".
TEST(AppendRoute, MessageContent) {
  struct Row {
    const char* name;
    Json value;
    std::optional<std::string> want;
  };
  // The zero byte row builds its string with a length, since a plain literal would end at the zero
  // and compare as empty. "-_-_" has a valid length of four, so the alphabet alone is what gets it
  // refused.
  const Row rows[] = {
      {"plain", "SGFsbG8=", "Hallo"},
      {"white space around", " \r\nSGFsbG8=\t\n", "Hallo"},
      {"one zero byte", "AA==", std::string(1, '\0')},
      {"empty", "", std::nullopt},
      {"only white space", "  \n", std::nullopt},
      {"padding left out", "SGFsbG8", std::nullopt},
      {"white space inside", "SGFs bG8=", std::nullopt},
      {"URL alphabet", "-_-_", std::nullopt},
      {"not a string", 5, std::nullopt},
      {"absent", nullptr, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(decode_message_content(row.value), row.want) << row.name;
}

// The path is looked at first: the array body has neither path nor content, and the error names
// the path. A line feed in the path must be caught here because it would end the command line in
// the middle of the mailbox name.
TEST(AppendRoute, ArgumentsAreRefusedBeforeAnyCommand) {
  struct Row {
    const char* name;
    Json body;
    const char* error;
  };
  const Row rows[] = {
      {"body an array", Json::array({"INBOX"}), "Feld „path“ fehlt"},
      {"no path", Json{{"contentBase64", "SGFsbG8="}}, "Feld „path“ fehlt"},
      {"no content", Json{{"path", "INBOX"}}, "Mail fehlt"},
      {"empty content", Json{{"path", "INBOX"}, {"contentBase64", ""}}, "Mail fehlt"},
      {"content not base64", Json{{"path", "INBOX"}, {"contentBase64", "Hallo!"}}, "Mail fehlt"},
      {"content not a string", Json{{"path", "INBOX"}, {"contentBase64", Json::array()}}, "Mail fehlt"},
      {"path with a line feed", Json{{"path", "IN\nBOX"}, {"contentBase64", "SGFsbG8="}}, "Ungültiger Ordner"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = refused_silently(route_append, row.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), bad_error(row.error));
  }
}

TEST(AppendRoute, Exchanges) {
  // 510 bytes and CR LF: the literal is one line of the script, and the
  // CR LF that ends the command after it an empty one.
  const std::string line(510, 'x');
  // 510 bytes plus CR LF make the 512 that the command announces as {512}; changing the length of
  // line means changing the number in plain too.
  const std::string content = base64_encode(line + "\r\n");
  const std::string literal = "C: " + line + "\nC:\n";
  const std::string plain = "C: {t} APPEND \"INBOX\" () {512}\n";
  // extra is merged over a body that already has path and content, script is what both sides say,
  // and an empty error means that the route must succeed.
  struct Row {
    const char* name;
    Json extra;
    std::string script;
    std::optional<MailError> error;
  };
  // The two silent rows stop before and after the "+", and both expect the same timeout error. In
  // the first row 15:07:09+01:00 goes out as 14:07:09 +0000.
  const Row rows[] = {
      // Announced {512} although the server has LITERAL+ (see caps below).
      {"stored, APPENDUID not read",
       {{"flags", {"seen", "draft"}}, {"keywords", {"Work"}}, {"date", "2024-03-05T15:07:09+01:00"}},
       "C: {t} APPEND \"INBOX\" (\\Seen \\Draft Work) \"05-Mar-2024 14:07:09 +0000\" {512}\nS: + go ahead\n" +
           literal + "S: {t} OK [APPENDUID 7 12] stored\n",
       std::nullopt},
      {"a date that does not read is left out", {{"date", "yesterday"}},
       plain + "S: + go\n" + literal + "S: {t} OK stored\n", std::nullopt},
      // E right after the refusal: not one byte of the message may follow.
      {"no such folder: refused before the literal", Json::object(),
       plain + "S: {t} NO [TRYCREATE] no such folder\n", server_error("Mail konnte nicht abgelegt werden")},
      {"over quota after the literal", Json::object(),
       plain + "S: + go\n" + literal + "S: {t} NO [OVERQUOTA] Quota exceeded\n",
       server_error("Mail konnte nicht abgelegt werden")},
      {"silence after the literal", Json::object(), plain + "S: + go\n" + literal, timeout_error_of_route()},
      {"silence instead of the continuation", Json::object(), plain, timeout_error_of_route()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json body = {{"path", "INBOX"}, {"contentBase64", content}};
    body.update(row.extra);
    // With literal_plus set, a route that made use of it would send {512+} and miss the scripted
    // {512}. The closing "E" is added to all scripts here.
    auto r = play_route(row.script + "E\n", route_append, body, CapabilityFlags{.literal_plus = true});
    // A refusal is compared as a whole MailError. On success uid is null even where the server
    // answered APPENDUID 7 12.
    if (row.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *row.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, (Json{{"uid", nullptr}}));
    }
  }
}

}  // namespace
}  // namespace qdx::mail
