/*
 * Feeds plain values to the helpers that turn route arguments into IMAP text and IMAP answers into
 * UIDs, and compares what comes back. No session or server takes part, and the tests share no
 * state, so they can run in any order. Input that a helper cannot use shows up as nullopt, except
 * for flag names, where it gives an empty list. The tables put the limits next to each other, so
 * that a bound shifted by one fails a row of its own.
 */
#include "mail/routes/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/routes/commands.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;
using UidList = std::vector<std::uint32_t>;

// The time is moved to UTC before it is written, which can change day, month and year: 20:30 on 31
// December at -05:30 is 02:00 on 1 January.
TEST(RouteArguments, InternalDate) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  };
  // The year range applies after the shift: 0000-01-01T00:30:00+01:00 is well formed, but in UTC
  // it falls into the year before 0000. An offset moves hours and minutes only, so second 60
  // survives it. 1900 is divisible by 100 but not by 400 and has no 29 February; 2000 has one.
  const Case cases[] = {
      {"offset into the day before", "2024-03-05T00:30:00+01:00", "04-Mar-2024 23:30:00 +0000"},
      {"blank separator, fraction dropped", "2024-03-05 14:04:05.999Z", "05-Mar-2024 14:04:05 +0000"},
      {"lower-case t and z", "2024-03-05t14:04:05z", "05-Mar-2024 14:04:05 +0000"},
      {"negative offset into the next year", "2023-12-31T20:30:00-05:30", "01-Jan-2024 02:00:00 +0000"},
      {"leap day", "2024-02-29T12:00:00Z", "29-Feb-2024 12:00:00 +0000"},
      {"400-year leap day", "2000-02-29T00:00:00Z", "29-Feb-2000 00:00:00 +0000"},
      {"leap second stays 60", "2017-01-01T00:59:60+01:00", "31-Dec-2016 23:59:60 +0000"},
      {"no such day", "2024-02-30T10:00:00Z", std::nullopt},
      {"no leap day in 2023", "2023-02-29T10:00:00Z", std::nullopt},
      {"no leap day in 1900", "1900-02-29T10:00:00Z", std::nullopt},
      {"date only", "2024-03-05", std::nullopt},
      {"no offset", "2024-03-05T10:00:00", std::nullopt},
      {"offset without colon", "2024-03-05T10:00:00+0100", std::nullopt},
      {"offset of a day", "2024-03-05T10:00:00+24:00", std::nullopt},
      {"hour 24", "2024-03-05T24:00:00Z", std::nullopt},
      {"second 61", "2024-03-05T10:00:61Z", std::nullopt},
      {"fraction without digits", "2024-03-05T10:00:00.Z", std::nullopt},
      {"text after the offset", "2024-03-05T10:00:00Z ", std::nullopt},
      {"one-digit day", "2024-03-5T10:00:00Z", std::nullopt},
      {"year before 0000 in UTC", "0000-01-01T00:30:00+01:00", std::nullopt},
      {"year after 9999 in UTC", "9999-12-31T23:30:00-01:00", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(format_internal_date(c.text), c.want) << c.name << ": " << c.text;
}

// Names match in lower case only: "Seen" yields nothing, or the first row would hold \Seen twice,
// as repeats are kept. "Seen" still uses up one of the eight strings, and "answered" is the ninth.
TEST(RouteArguments, FlagNames) {
  struct Case {
    const char* name;
    Json names;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"case, non-strings, only eight strings",
       Json::array({"Seen", 1, "seen", "a", "b", "c", "d", "e", "f", "answered"}), {"\\Seen"}},
      {"all four, order and repeats kept", Json::array({"flagged", "seen", "draft", "answered", "seen"}),
       {"\\Flagged", "\\Seen", "\\Draft", "\\Answered", "\\Seen"}},
      {"nulls and objects do not count", Json::array({nullptr, Json::object(), true, "draft"}), {"\\Draft"}},
      {"not an array", Json{{"seen", true}}, {}},
      {"a string", "seen", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(map_flag_names(c.names), c.want) << c.name;
}

// The UIDs are sorted and freed of repeats before they are joined: 9,3,1,2,2 becomes 1,2,3,9 and
// then "1:3,9". The flag decides only whether expunge_text is set; the set for the other commands
// stays the same.
TEST(RouteArguments, ExpungeSets) {
  EXPECT_FALSE(uid_set_for_expunge({}, true)) << "nothing to send";
  const UidList uids{9, 3, 1, 2, 2};
  auto with = uid_set_for_expunge(uids, true);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->uids, (UidList{1, 2, 3, 9}));
  EXPECT_EQ(with->text, "1:3,9");
  EXPECT_EQ(with->expunge_text, "1:3,9");
  auto without = uid_set_for_expunge(uids, false);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->text, "1:3,9");
  EXPECT_FALSE(without->expunge_text) << "only the plain EXPUNGE is left";
}

// The limit counts UIDs and not entries: 5 and 7:9 are two entries but four UIDs. Past the limit
// there is no partial list.
TEST(RouteArguments, ExpandUidSet) {
  struct Case {
    const char* name;
    imap::SequenceSet entries;
    std::size_t limit;
    std::optional<UidList> want;
  };
  // The row at the high end guards the loop: a 32-bit counter that runs up to and including
  // 0xFFFFFFFF would wrap to 0 and not stop.
  const Case cases[] = {
      {"single and range", {{5, 5}, {7, 9}}, 10, UidList{5, 7, 8, 9}},
      {"exactly the limit", {{5, 5}, {7, 9}}, 4, UidList{5, 7, 8, 9}},
      {"one over the limit", {{5, 5}, {7, 9}}, 3, std::nullopt},
      {"the whole UID space", {{1, 0xFFFFFFFFu}}, 5000, std::nullopt},
      {"high end of the space", {{0xFFFFFFFEu, 0xFFFFFFFFu}}, 2, UidList{0xFFFFFFFEu, 0xFFFFFFFFu}},
      {"empty", {}, 0, UidList{}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_uid_set(c.entries, c.limit), c.want) << c.name;
}

// An answer is used only if it names no more UIDs than were moved and both its sides have the same
// size; the position in the source set then picks the target.
TEST(RouteArguments, CopiedUidFromCopyuidAnswers) {
  const std::vector<CopyUidSets> answers{
      {9, {{1, 0xFFFFFFFFu}}, {{1, 0xFFFFFFFFu}}},  // names more than was moved
      {9, {{3, 4}}, {{40, 40}}},                    // sizes differ
      {9, {{3, 5}}, {{20, 22}}},
      {9, {{5, 5}}, {{99, 99}}},  // later answers do not override
  };
  struct Case {
    std::uint32_t source;
    std::size_t moved;
    std::optional<std::uint32_t> want;
  };
  // With three moved, the third answer pairs 3,4,5 with 20,21,22, so 5 gives 22 and not the later
  // 99. UID 6 is found only in the first answer, which is too large. With two moved, the third
  // answer is too large as well, and nothing is left for 4.
  const Case cases[] = {{3, 3, 20u}, {5, 3, 22u}, {6, 3, std::nullopt}, {4, 2, std::nullopt}};
  for (const Case& c : cases)
    EXPECT_EQ(find_copied_uid(answers, c.source, c.moved), c.want) << c.source << " of " << c.moved;
  EXPECT_EQ(find_copied_uid({}, 3, 1), std::nullopt) << "no COPYUID: unknown";
}

}  // namespace
}  // namespace qdx::mail
