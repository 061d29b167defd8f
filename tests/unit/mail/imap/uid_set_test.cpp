// UID set text: the canonical writer and the reader with its limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mail/imap/uid_set.h"

namespace qdx::mail::imap {
namespace {

using Uids = std::vector<std::uint32_t>;

// The expected text shows what the writer does with its input: it sorts, drops duplicates and
// joins neighbours, so {3, 1, 2, 2} becomes 1, 2, 3 and then "1:3". Two neighbours already make a
// range. The rows with 4294967295 sit at the top of 32 bits, where adding one wraps to 0: {0,
// 4294967295} must stay two items.
TEST(UidSet, WrittenCanonically) {
  const std::vector<std::pair<Uids, std::string>> rows = {
      {{}, ""},
      {{7}, "7"},
      {{7, 8}, "7:8"},
      {{3, 1, 2, 2}, "1:3"},
      {{1, 3, 5}, "1,3,5"},
      {{9, 1, 2, 3, 3, 5}, "1:3,5,9"},
      {{4294967294u, 4294967295u}, "4294967294:4294967295"},
      {{0, 4294967295u}, "0,4294967295"},
  };
  for (const auto& [uids, text] : rows) EXPECT_EQ(write_uid_set(uids), text) << text;
}

// Unlike the writer, the reader keeps order and duplicates. "5:3,1" yields 3, 4, 5, 1: the
// reversed range is counted upwards, but its place before the 1 stays.
TEST(UidSet, Read) {
  struct Row {
    const char* text;
    Uids uids;
  };
  const std::vector<Row> ok = {
      {"", {}}, {"1,3:5", {1, 3, 4, 5}}, {"5:3,1", {3, 4, 5, 1}}, {"2,2", {2, 2}}, {"+7", {7}}, {"007", {7}},
      {"4294967295", {4294967295u}},
  };
  for (const auto& row : ok) {
    auto got = parse_uid_set(row.text);
    ASSERT_TRUE(got.ok()) << row.text << ": " << got.error();
    EXPECT_EQ(*got, row.uids) << row.text;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1,", ""}, {",1", ""}, {"1,,2", ""}, {"*", "*"}, {"1:*", "1:*"}, {" 1", " 1"}, {"1:2:3", "1:2:3"},
      {"-1", "-1"}, {"4294967296", "4294967296"}, {"+", "+"}, {"1:", "1:"},
  };
  // The message quotes the failing item, not the whole set, so an empty item leaves nothing after
  // the colon.
  for (const auto& [text, item] : bad) {
    auto got = parse_uid_set(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error(), "Ungültige UID-Menge: " + item);
  }
}

// The limit of 2000001 covers the sum over all items and counts duplicates: in "1:2000000,7" the 7
// is already in the range, yet the result has 2000001 entries.
TEST(UidSet, ReadingStopsPastTwoMillion) {
  struct Row {
    const char* text;
    std::size_t count;  // 0: too large
  };
  const Row rows[] = {
      {"1:2000001", 2000001},
      {"1:2000002", 0},
      {"1:2000000,7", 2000001},
      {"1:2000000,7,8", 0},
      {"4294967295:1", 0},
  };
  for (const auto& row : rows) {
    auto got = parse_uid_set(row.text);
    if (row.count == 0) {
      ASSERT_FALSE(got.ok()) << row.text;
      EXPECT_EQ(got.error(), "UID-Menge zu groß");
    } else {
      ASSERT_TRUE(got.ok()) << row.text;
      EXPECT_EQ(got->size(), row.count);
    }
  }
}

}  // namespace
}  // namespace qdx::mail::imap
