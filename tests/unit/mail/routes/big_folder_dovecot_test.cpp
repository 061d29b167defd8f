// The routes that search, on a folder of 200,000 messages in Dovecot: its
// UID SEARCH answer is one line of about 1.3 MB, past the 1 MiB any other
// response line may have. The million-message folder is the benchmark's
// (bench/sync_bench.sh --count 1000000 and bench/moveall_bench.sh). That
// moveall outlasts its limits while the server talks is shown on scripted
// answers (MailOpen.MoveAllRunsWhileTheServerTalks).
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::TestUser;
using qdx::test::UserQuota;

constexpr std::uint32_t kCount = 200'000;
constexpr std::uint32_t kSeen = 10;  // UIDs 1 to 10 are seen, the rest unseen
constexpr std::uint32_t kMoved = 100'000;
constexpr int kScattered = 60'000;

// Each case has a user of its own, seeded once for the binary: seeding is
// most of these cases' cost, and the three users are seeded side by side.
class BigFolderOnDovecot : public qdx::test::RouteTest {
 protected:
  static void SetUpTestSuite() {
    if (!peer().started()) return;  // each case fails or skips in SetUp
    struct Job {
      std::optional<TestUser>* user;
      const char* name;
      UserQuota quota;
      std::function<Json()> folders;
    };
    const Job jobs[] = {
        {&searched_, "big-folder-searched", UserQuota::Standard,
         [] {
           Json seen = Json::array();
           for (std::uint32_t i = 0; i < kSeen; ++i) seen.push_back({{"flags", {"\\Seen"}}});
           return Json{{"folders",
                        {{{"path", "INBOX"}, {"messages", seen}, {"generate", {{"count", kCount - kSeen}}}}}}};
         }},
        {&moved_, "big-folder-moved", UserQuota::None,
         [] {
           return Json{{"folders",
                        {{{"path", "INBOX"}, {"generate", {{"count", kMoved}}}},
                         {{"path", "Ziel"}, {"messages", Json::array()}}}}};
         }},
        {&scattered_, "big-folder-scattered", UserQuota::Standard,
         [] {
           Json messages = Json::array();
           for (int i = 0; i < kScattered; ++i)
             messages.push_back(i % 2 ? Json{{"flags", {"\\Seen"}}} : Json::object());
           return Json{{"folders", {{{"path", "INBOX"}, {"messages", messages}}}}};
         }},
    };
    std::vector<std::future<TestUser>> seeding;
    for (const Job& j : jobs)
      seeding.push_back(std::async(std::launch::async, [&j] {
        TestUser user = make_suite_user(j.name, '/', j.quota);
        seed(user, j.folders());
        return user;
      }));
    for (std::size_t i = 0; i < seeding.size(); ++i) try {
        jobs[i].user->emplace(seeding[i].get());
      } catch (const std::exception& e) {
        seeding_error_ += std::string(e.what()) + "\n";
      }
  }

  void SetUp() override {
    RouteTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!seeding_error_.empty()) FAIL() << "seeding failed: " << seeding_error_;
  }

  static inline std::optional<TestUser> searched_, moved_, scattered_;
  static inline std::string seeding_error_;
};

TEST_F(BigFolderOnDovecot, EverySearchingRouteAnswers) {
  auto a = account(*searched_);

  auto sizes = call(a, "sizes", {{"path", "INBOX"}, {"after", kCount - 1000}});
  ASSERT_TRUE(sizes.ok()) << sizes.error();
  EXPECT_EQ(sizes->at("sizes").size(), 1000u);
  EXPECT_EQ(sizes->at("sizes")[999].at("uid"), kCount);
  EXPECT_EQ(sizes->at("next"), nullptr);

  auto ids = call(a, "msgids", {{"path", "INBOX"}});
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->at("ids").size(), 2000u);
  EXPECT_EQ(ids->at("next"), 2000);

  auto first = call(a, "delta", {{"path", "INBOX"}});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->at("upserted").size(), 500u);
  EXPECT_EQ(first->at("upserted")[0].at("uid"), kCount);
  EXPECT_EQ(first->at("removed"), Json::array());
  auto again = call(a, "delta", {{"path", "INBOX"}, {"token", first->at("token")}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->at("upserted"), Json::array()) << "nothing changed";
  EXPECT_EQ(again->at("removed"), Json::array());

  auto found = call(a, "search", {{"query", "Nachricht"}, {"paths", {"INBOX"}}});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->at(0).at("messages").size(), 50u) << "every message matches; the 50 highest are answered";
  EXPECT_EQ(found->at(0).at("messages")[0].at("uid"), kCount);

  auto read = call(a, "markallread", {{"path", "INBOX"}});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (Json{{"count", kCount - kSeen}, {"ok", true}}));
  auto changed = call(a, "delta", {{"path", "INBOX"}, {"token", again->at("token")}});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->at("upserted").size(), 500u) << "the 500 rechecked messages are seen now";
}

// moveall there by the copy path (UID SEARCH, UID COPY, UID STORE, UID
// EXPUNGE) and back by MOVE 1:*: 100,000 EXPUNGE answers each way, half
// the folder above to spare CI time (the search line is shown above). The
// user has no quota: Dovecot's count quota would make each take minutes.
TEST_F(BigFolderOnDovecot, MoveAllThereAndBack) {
  auto there =
      call(account(*moved_, qdx::test::Listener::NoMove), "moveall", {{"path", "INBOX"}, {"destination", "Ziel"}});
  ASSERT_TRUE(there.ok()) << there.error();
  EXPECT_EQ(*there, (Json{{"count", kMoved}, {"ok", true}}));
  auto a = account(*moved_);
  auto back = call(a, "moveall", {{"path", "Ziel"}, {"destination", "INBOX"}});
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (Json{{"count", kMoved}, {"ok", true}}));
  auto status = call(a, "imapstatus");
  ASSERT_TRUE(status.ok()) << status.error();
  std::map<std::string, Json> total;
  for (const auto& f : status->at("folders")) total[f.at("path").get<std::string>()] = f.at("total");
  EXPECT_EQ(total["INBOX"], kMoved);
  EXPECT_EQ(total["Ziel"], 0);
}

// Unseen messages between seen ones: 30,000 UIDs without a run between
// them, a set of some 190 KB, which Dovecot refuses on one line.
TEST_F(BigFolderOnDovecot, MarkAllReadOfAScatteredSet) {
  auto a = account(*scattered_);
  auto read = call(a, "markallread", {{"path", "INBOX"}});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (Json{{"count", kScattered / 2}, {"ok", true}}));
  auto again = call(a, "markallread", {{"path", "INBOX"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, (Json{{"count", 0}, {"ok", true}})) << "every one is seen now";
}

}  // namespace
}  // namespace qdx::mail

