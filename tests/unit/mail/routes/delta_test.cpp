// The pure steps of the delta synchronisation: the window of one call, the
// flags the token records and the UIDs whose flags changed. The route's
// commands are tested against Dovecot and the fake server in
// delta_route_test.cpp.
#include "mail/routes/delta.h"

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/imap/uid_set.h"

namespace qdx::mail {
namespace {

using Uids = std::vector<std::uint32_t>;

Uids range(std::uint32_t first, std::uint32_t last) {
  Uids v(last - first + 1);
  std::iota(v.begin(), v.end(), first);
  return v;
}

Uids descending(std::uint32_t high, std::uint32_t low) {
  Uids v;
  for (std::uint32_t u = high; u >= low && u != 0; --u) v.push_back(u);
  return v;
}

DeltaToken token(std::string u, std::uint32_t m, std::string p = "", std::string uv = "7") {
  DeltaToken t;
  t.uv = std::move(uv);
  t.u = std::move(u);
  t.p = std::move(p);
  t.m = m;
  return t;
}

TEST(DeltaWindow, Plans) {
  struct Row {
    const char* name;
    std::optional<DeltaToken> token;
    Uids folder;
    Uids added, deferred, removed, known;
    std::uint32_t floor;
    bool full;
  };
  const std::vector<Row> rows = {
      {"first call: the 500 largest, largest first", std::nullopt, range(1, 1200), descending(1200, 701), {}, {}, {}, 701, true},
      {"first call on an empty folder", std::nullopt, {}, {}, {}, {}, {}, 0, true},
      {"any order and repeats in the search answer", std::nullopt, {3, 1, 3, 2}, {3, 2, 1}, {}, {}, {}, 1, true},
      {"unchanged: the older UIDs stay below the floor", token("1:1200", 701), range(1, 1200), {}, {}, {},
       descending(1200, 701), 701, false},
      {"a new message", token("1:10", 1), range(1, 11), {11}, {}, {}, descending(10, 1), 1, false},
      {"an expunged message, removals ascending", token("1:10", 5), {1, 2, 4, 5, 6, 7, 9, 10}, {}, {}, {3, 8},
       {10, 9, 7, 6, 5}, 5, false},
      {"an empty folder with a token: every UID not pending is removed", token("1:5", 1, "4"), {}, {}, {}, {1, 2, 3, 5}, {},
       1, false},
      {"a pending UID is delivered again", token("1:10", 1, "10"), range(1, 10), {10}, {}, {}, descending(9, 1), 1, false},
      {"a pending UID that vanished is not removed", token("1:10", 1, "10"), range(1, 9), {}, {}, {}, descending(9, 1), 1,
       false},
      {"UIDVALIDITY changed: old u minus p removed, in the reader's order", token("9,1:3", 2, "3", "6"), range(1, 3),
       {3, 2, 1}, {}, {9, 1, 2}, {}, 1, true},
      {"an undeleted message below the floor comes back", token("1,5:10", 5), range(1, 10), {4, 3, 2}, {}, {},
       descending(10, 5), 5, false},
      {"below the floor and below all of u: left out of a large token", token("5:10", 5), range(1, 10), {}, {}, {},
       descending(10, 5), 5, false},
      {"a bulk arrival: 500 now, the rest deferred", token("1:10", 1), range(1, 1210), descending(1210, 711),
       descending(710, 11), {}, descending(10, 1), 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = delta_window(row.token, "7", row.folder);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->added, row.added);
    EXPECT_EQ(plan->deferred, row.deferred);
    EXPECT_EQ(plan->removed, row.removed);
    EXPECT_EQ(plan->known, row.known);
    EXPECT_EQ(plan->floor, row.floor);
    EXPECT_EQ(plan->full, row.full);
  }
}

TEST(DeltaWindow, SetsTheTokenReaderLetThrough) {
  struct Row {
    const char* name;
    DeltaToken token;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"u expands past the limit", token("1:2000002", 1), "UID-Menge zu groß"},
      {"p expands past the limit", token("1", 1, "1:2000002"), "UID-Menge zu groß"},
      {"a ten-digit UID beyond 32 bits", token("9999999999", 1), "Ungültige UID-Menge: 9999999999"},
      {"the same after a UIDVALIDITY change", token("1,4294967296", 1, "", "6"), "Ungültige UID-Menge: 4294967296"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = delta_window(row.token, "7", range(1, 3));
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), row.want);
  }
}

// A bulk arrival is delivered over several calls, newest first, each call
// carrying the rest in its token.
TEST(DeltaWindow, BulkArrivalFollowsThroughTheToken) {
  Uids folder = range(1, 1300);
  std::optional<DeltaToken> t = token("1:100", 1);
  Uids delivered;
  for (int call = 0; call < 3; ++call) {
    auto plan = delta_window(t, "7", folder);
    ASSERT_TRUE(plan.ok());
    EXPECT_LE(plan->added.size(), kMaxNewPerCall);
    delivered.insert(delivered.end(), plan->added.begin(), plan->added.end());
    FlagState flags;
    for (auto u : plan->added) flags[u] = {};
    t = read_delta_token(write_delta_token({"7", folder, plan->deferred, &flags, plan->floor, std::nullopt}));
    ASSERT_TRUE(t);
  }
  EXPECT_EQ(delivered, descending(1300, 101));
  auto last = delta_window(t, "7", folder);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->added.empty());
}

TEST(DeltaFlags, RecordedAndChanged) {
  DeltaToken t = token("1:20", 1);
  t.w = 10;
  t.s = "10:12";
  t.f = "12,15";
  auto recorded = recorded_flags(t, Uids{15, 12, 11, 9});
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(*recorded, (FlagState{{11, {true, false}}, {12, {true, true}}, {15, {false, true}}}))
      << "below the window nothing is recorded";

  struct Row {
    const char* name;
    std::uint32_t w;
    FlagState state;
    Uids want;
  };
  const std::vector<Row> rows = {
      {"unchanged", 10, {{10, {true, false}}, {12, {true, true}}, {13, {false, false}}}, {}},
      {"seen dropped", 10, {{11, {false, false}}}, {11}},
      {"flagged set", 10, {{13, {false, true}}}, {13}},
      {"below the window: old state unknown", 10, {{9, {false, false}}}, {9}},
      {"no window: every UID", 0, {{10, {true, false}}, {13, {false, false}}}, {10, 13}},
      {"ascending whatever the changes", 10, {{16, {true, false}}, {11, {false, false}}, {9, {}}}, {9, 11, 16}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    t.w = row.w;
    auto changed = changed_flag_uids(t, row.state);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, row.want);
  }

  t.s = "1:2000002";
  EXPECT_EQ(recorded_flags(t, Uids{1}).error(), "UID-Menge zu groß");
  EXPECT_EQ(changed_flag_uids(t, {}).error(), "UID-Menge zu groß");
}

}  // namespace
}  // namespace qdx::mail
