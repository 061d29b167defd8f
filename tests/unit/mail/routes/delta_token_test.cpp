/*
 * Tests the text form of the token in both directions: tables of good and bad texts go through
 * read_delta_token, and the output of write_delta_token is compared character by character and
 * then read back. The reader answers an empty optional for a text it refuses, without a reason. It
 * checks how a set is written, not how many UIDs it names, so a readable token can still fail when
 * delta_window expands it. The last test therefore follows oversized folders through writer,
 * reader and delta_window.
 */
#include "mail/routes/delta_token.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/imap/uid_set.h"
#include "mail/routes/delta.h"

namespace qdx::mail {
namespace {

using Uids = std::vector<std::uint32_t>;

// Serves as input for the reader and as the exact output expected of the writer, so key order and
// the lack of spaces matter. It says: UIDs 2 and 3 seen, 7 flagged, window and floor both at 2.
const std::string kExample = R"({"v":2,"uv":"17","u":"1:3,7","p":"","w":2,"s":"2:3","f":"7","m":2,"ms":"912"})";

// The token that kExample stands for. p is not set, as the empty set is its default; a change to
// one of the two needs the same change in the other.
DeltaToken example() {
  DeltaToken t;
  t.uv = "17";
  t.u = "1:3,7";
  t.w = 2;
  t.s = "2:3";
  t.f = "7";
  t.m = 2;
  t.ms = "912";
  return t;
}

// All other fields keep their defaults, which is also what the reader must deliver for keys that
// are absent or null.
DeltaToken minimal(std::string u = "") {
  DeltaToken t;
  t.uv = "17";
  t.u = std::move(u);
  return t;
}

// size must not be less than the length of kExample, or the unsigned subtraction wraps around.
// Spaces after the value are legal JSON, so the two padded rows differ in length alone: 4,000,000
// bytes are read, one more is refused.
std::string padded(std::size_t size) {
  std::string text = kExample;
  text.append(size - text.size(), ' ');
  return text;
}

TEST(DeltaToken, Reading) {
  struct Row {
    const char* name;
    std::optional<std::string> text;
    std::optional<DeltaToken> want;
  };
  DeltaToken no_ms = example();
  no_ms.ms.reset();
  DeltaToken with_pending = minimal("5:9");
  with_pending.p = "9";
  // The upper rows are read, those after the blank line refused. Only ms is forgiving: a malformed
  // one is dropped and the token still counts, as the route can work without it. Elsewhere one bad
  // field refuses the whole token, even a field that version 1 ignores, and so does a known key
  // given twice with null. Numbers and sets differ in range: w stops at 4294967295, while a set
  // item may be any ten digits and is refused only from eleven on.
  const std::vector<Row> rows = {
      {"the example", kExample, example()},
      {"array form in key order", R"([2,"17","1:3,7","",2,"2:3","7",2,"912"])", example()},
      {"white space around the value", " \t\r\n" + kExample + "\n ", example()},
      {"only v, uv and an empty u", R"({"v":2,"uv":"17","u":""})", minimal()},
      {"version 1 ignores what only version 2 fills",
       R"({"v":1,"uv":"17","u":"","p":"9","w":5,"s":"5","f":"5","m":3})", minimal()},
      {"null counts as absent", R"({"v":2,"uv":"17","u":"5:9","p":"9","w":null,"ms":null})", with_pending},
      {"array with nulls", R"([2,"17","5:9","9",null,null,null,null,null])", with_pending},
      {"unknown keys skipped whatever they hold",
       R"({"x":[1,{"v":9}],"v":2,"y":{"uv":"","z":[[]]},"uv":"17","u":"","q":null})", minimal()},
      {"key names are compared exactly", R"({"v":2,"uv":"17","u":"","U":"x","MS":"y"})", minimal()},
      {"empty ms dropped", R"({"v":2,"uv":"17","u":"","ms":""})", minimal()},
      {"ms with a letter dropped", R"({"v":2,"uv":"17","u":"","ms":"91a"})", minimal()},
      {"ms beyond 64 bits kept as digits", R"({"v":2,"uv":"17","u":"","ms":"99999999999999999999"})",
       [] { auto t = minimal(); t.ms = "99999999999999999999"; return t; }()},
      {"item 0 and items of ten digits", R"({"v":2,"uv":"17","u":"0,4294967295:9999999999"})",
       minimal("0,4294967295:9999999999")},
      {"a text of exactly 4,000,000 bytes", padded(kMaxTokenBytes), example()},
      {"missing ms in a full token", R"({"v":2,"uv":"17","u":"1:3,7","p":"","w":2,"s":"2:3","f":"7","m":2})", no_ms},

      {"no text", std::nullopt, std::nullopt},
      {"empty text", "", std::nullopt},
      {"one byte over 4,000,000", padded(kMaxTokenBytes + 1), std::nullopt},
      {"not JSON", "v=2;uv=17", std::nullopt},
      {"text after the value", kExample + " x", std::nullopt},
      {"two values", kExample + kExample, std::nullopt},
      {"a string", R"("17")", std::nullopt},
      {"a number", "2", std::nullopt},
      {"null", "null", std::nullopt},
      {"version 3", R"({"v":3,"uv":"17","u":""})", std::nullopt},
      {"version 0", R"({"v":0,"uv":"17","u":""})", std::nullopt},
      {"no version", R"({"uv":"17","u":""})", std::nullopt},
      {"version null", R"({"v":null,"uv":"17","u":""})", std::nullopt},
      {"empty uv", R"({"v":2,"uv":"","u":""})", std::nullopt},
      {"uv as a number", R"({"v":2,"uv":17,"u":""})", std::nullopt},
      {"no u", R"({"v":2,"uv":"17"})", std::nullopt},
      {"null u", R"({"v":2,"uv":"17","u":null})", std::nullopt},
      {"uv given twice", R"({"v":2,"uv":"17","uv":"17","u":""})", std::nullopt},
      {"a null key given twice", R"({"v":2,"uv":"17","u":"","p":null,"p":""})", std::nullopt},
      {"version with a fraction", R"({"v":2.0,"uv":"17","u":""})", std::nullopt},
      {"version with an exponent", R"({"v":2e0,"uv":"17","u":""})", std::nullopt},
      {"negative floor", R"({"v":2,"uv":"17","u":"","m":-1})", std::nullopt},
      {"window beyond 32 bits", R"({"v":2,"uv":"17","u":"","w":4294967296})", std::nullopt},
      {"window as a string", R"({"v":2,"uv":"17","u":"","w":"5"})", std::nullopt},
      {"a set as a number", R"({"v":2,"uv":"17","u":5})", std::nullopt},
      {"a set as an array", R"({"v":2,"uv":"17","u":["5"]})", std::nullopt},
      {"a boolean", R"({"v":2,"uv":"17","u":"","p":true})", std::nullopt},
      {"type checked in version 1 too", R"({"v":1,"uv":"17","u":"","w":"x"})", std::nullopt},
      {"array of eight", R"([2,"17","","",0,"","",0])", std::nullopt},
      {"array of ten", R"([2,"17","","",0,"","",0,null,null])", std::nullopt},
      {"array holding an array", R"([2,"17",[],"",0,"","",0,null])", std::nullopt},
      {"two commas in a row", R"({"v":2,"uv":"17","u":"1,,2"})", std::nullopt},
      {"comma at the start", R"({"v":2,"uv":"17","u":",1"})", std::nullopt},
      {"comma at the end", R"({"v":2,"uv":"17","u":"1,"})", std::nullopt},
      {"colon without a low side", R"({"v":2,"uv":"17","u":":5"})", std::nullopt},
      {"colon without a high side", R"({"v":2,"uv":"17","u":"5:"})", std::nullopt},
      {"two colons", R"({"v":2,"uv":"17","u":"1:2:3"})", std::nullopt},
      {"eleven digits", R"({"v":2,"uv":"17","u":"12345678901"})", std::nullopt},
      {"a star", R"({"v":2,"uv":"17","u":"1:*"})", std::nullopt},
      {"a plus the token never writes", R"({"v":2,"uv":"17","u":"+5"})", std::nullopt},
      {"a bad pending set", R"({"v":2,"uv":"17","u":"","p":"a"})", std::nullopt},
      {"a bad seen set", R"({"v":2,"uv":"17","u":"","s":" 1"})", std::nullopt},
      {"a bad flagged set", R"({"v":2,"uv":"17","u":"","f":"1;2"})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::string_view> text;
    // The view points into the row's string, which outlives the call; the branch keeps "no text"
    // distinct from an empty text.
    if (row.text) text = *row.text;
    EXPECT_EQ(read_delta_token(text), row.want);
  }
}

// The expected texts fix the format exactly, because tokens are kept by clients between calls and
// must stay readable.
TEST(DeltaToken, Writing) {
  struct Row {
    const char* name;
    Uids folder, pending;
    FlagState flags;
    std::uint32_t floor;
    std::optional<std::uint64_t> modseq;
    std::string want;
  };
  // The window goes from the newest UID down, at most to the floor, and ends at the first one
  // without flags. With folder 5, 6, 7 and no entry for 6, w is 7 and the known flags of 5 are
  // dropped, because w could not express a hole. A pending UID is passed over instead: with 7
  // pending, w is 5 and the flags of 7 appear in neither s nor f. A jump in the numbers, as from 7
  // to 3 in the example, is no gap.
  const std::vector<Row> rows = {
      {"the example", {7, 1, 3, 2}, {}, {{7, {false, true}}, {3, {true, false}}, {2, {true, false}}}, 2, 912, kExample},
      {"no CONDSTORE: no ms key", {1}, {}, {}, 0, std::nullopt, R"({"v":2,"uv":"17","u":"1","p":"","w":0,"s":"","f":"","m":0})"},
      {"empty flag state", {5, 6}, {}, {}, 5, 3, R"({"v":2,"uv":"17","u":"5:6","p":"","w":0,"s":"","f":"","m":5,"ms":"3"})"},
      {"the newest candidate without an entry empties the window", {5, 6, 7}, {}, {{5, {true, true}}, {6, {true, true}}}, 5,
       std::nullopt, R"({"v":2,"uv":"17","u":"5:7","p":"","w":0,"s":"","f":"","m":5})"},
      {"the window ends at the first gap", {5, 6, 7}, {}, {{5, {true, true}}, {7, {true, false}}}, 5, std::nullopt,
       R"({"v":2,"uv":"17","u":"5:7","p":"","w":7,"s":"7","f":"","m":5})"},
      {"pending UIDs in p and u, never in the window", {5, 6, 7}, {7}, {{5, {true, true}}, {6, {false, true}}, {7, {true, true}}},
       5, std::nullopt, R"({"v":2,"uv":"17","u":"5:7","p":"7","w":5,"s":"5","f":"5:6","m":5})"},
      {"nothing below the floor in the window", {3, 4, 5}, {}, {{3, {true, false}}, {4, {true, false}}, {5, {true, false}}}, 4,
       std::nullopt, R"({"v":2,"uv":"17","u":"3:5","p":"","w":4,"s":"4:5","f":"","m":4})"},
      {"largest 64-bit modseq", {1}, {}, {}, 0, UINT64_MAX,
       R"({"v":2,"uv":"17","u":"1","p":"","w":0,"s":"","f":"","m":0,"ms":"18446744073709551615"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = write_delta_token({"17", row.folder, row.pending, &row.flags, row.floor, row.modseq});
    EXPECT_EQ(text, row.want);
    EXPECT_TRUE(read_delta_token(text)) << "the reader takes what the writer writes";
  }
}

// The floor is 1 and every UID has flags, so nothing but the limit ends the window: 600 down to
// 101 are 500 UIDs.
TEST(DeltaToken, WindowHoldsAtMost500) {
  Uids folder;
  FlagState flags;
  for (std::uint32_t u = 1; u <= 600; ++u) {
    folder.push_back(u);
    flags[u] = {u % 2 == 0, false};
  }
  auto token = read_delta_token(write_delta_token({"1", folder, {}, &flags, 1, std::nullopt}));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->w, 101u);
  // Even UIDs are seen, and 102 to 600 holds 250 of them. A count of 300 would mean that s reaches
  // below the window.
  EXPECT_EQ(imap::parse_uid_set(token->s)->size(), 250u);
}

// Regression: a folder whose UIDs did not fit the reader's limits got a
// token the next call could not read (a full synchronisation every time,
// never reporting a removal) or not expand ("UID-Menge zu groß" forever).
// Now the oldest UIDs are left out and passed over by the next call.
TEST(DeltaToken, WriterStaysWithinTheReadersLimits) {
  struct Row {
    const char* name;
    Uids folder;
  };
  // Each folder breaks a different limit. The odd UIDs cannot be joined into ranges and take about
  // 4.6 million bytes with their commas. The dense folder is the short text "1:2100000" but
  // expands to too many UIDs.
  Uids scattered, dense;
  for (std::uint32_t u = 1; u <= 1'300'000; u += 2) scattered.push_back(u);  // 650,000 items of up to 8 bytes
  for (std::uint32_t u = 1; u <= 2'100'000; ++u) dense.push_back(u);          // one item, too many UIDs
  const std::vector<Row> rows = {{"too long as text", scattered}, {"too many UIDs", dense}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FlagState flags{{row.folder.back(), {true, false}}};
    // One pending UID at each end: the oldest falls out with the cut, the newest must survive it.
    Uids pending{row.folder.front(), row.folder.back()};
    // The floor passed in is the oldest UID of the folder, so that the check on m below shows the
    // writer raising it.
    std::string text = write_delta_token({"9", row.folder, pending, &flags, row.folder.front(), 42});
    EXPECT_LE(text.size(), kMaxTokenBytes);
    auto token = read_delta_token(text);
    ASSERT_TRUE(token);
    auto u = imap::parse_uid_set(token->u);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->back(), row.folder.back()) << "the newest UIDs are kept";
    // Floor and u must be cut at the same UID. The UIDs left out are then below both, which is the
    // case delta_window passes over; otherwise they would come back as new messages.
    EXPECT_EQ(token->m, u->front()) << "the floor rises to the oldest UID kept";
    EXPECT_EQ(token->p, std::to_string(row.folder.back())) << "a pending UID left out goes with it";

    // The next call with the same folder delivers nothing and removes nothing.
    auto plan = delta_window(token, "9", row.folder);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->added, Uids{row.folder.back()}) << "only the pending UID";
    // Every UID kept in u is still in the folder. Those left out are forgotten, not removed, so
    // the client keeps the messages.
    EXPECT_TRUE(plan->removed.empty());
    EXPECT_TRUE(plan->deferred.empty());
  }
}

}  // namespace
}  // namespace qdx::mail
