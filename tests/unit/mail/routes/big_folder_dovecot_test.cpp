// Every route that searches, on a folder of 200,000 messages in Dovecot:
// its UID SEARCH answer is one line of about 1.3 MB, past the 1 MiB any
// other response line may have. The million-message folder is the
// benchmark's (bench/sync_bench).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "mail/api/mail_call.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;

class BigFolderOnDovecot : public qdx::test::RouteTest {
 protected:
  // Moving 200,000 messages takes Dovecot longer than call()'s minute.
  qdx::test::RouteResult slow_call(const Account& account, std::string route, Json body) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = qdx::test::run_task<qdx::test::RouteResult>(
        [&]() { return run_mail_route(engine_, route, std::move(body), account); }, std::chrono::seconds(280));
    std::fprintf(stderr, "%s %.1f s\n", route.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return r;
  }
};

constexpr std::uint32_t kCount = 200'000;
constexpr std::uint32_t kSeen = 10;  // UIDs 1 to 10 are seen, the rest unseen

TEST_F(BigFolderOnDovecot, EverySearchingRouteAnswers) {
  auto user = make_user();
  Json seen = Json::array();
  for (std::uint32_t i = 0; i < kSeen; ++i) seen.push_back({{"flags", {"\\Seen"}}});
  seed(user, {{"folders",
               {{{"path", "INBOX"}, {"messages", seen}, {"generate", {{"count", kCount - kSeen}}}},
                {{"path", "Ziel"}, {"messages", Json::array()}}}}});
  auto a = account(user);

  auto sizes = slow_call(a, "sizes", {{"path", "INBOX"}, {"after", kCount - 1000}});
  ASSERT_TRUE(sizes.ok()) << sizes.error();
  EXPECT_EQ(sizes->at("sizes").size(), 1000u);
  EXPECT_EQ(sizes->at("sizes")[999].at("uid"), kCount);
  EXPECT_EQ(sizes->at("next"), nullptr);

  auto ids = slow_call(a, "msgids", {{"path", "INBOX"}});
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->at("ids").size(), 2000u);
  EXPECT_EQ(ids->at("next"), 2000);

  auto first = slow_call(a, "delta", {{"path", "INBOX"}});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->at("upserted").size(), 500u);
  EXPECT_EQ(first->at("upserted")[0].at("uid"), kCount);
  EXPECT_EQ(first->at("removed"), Json::array());
  auto again = slow_call(a, "delta", {{"path", "INBOX"}, {"token", first->at("token")}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->at("upserted"), Json::array()) << "nothing changed";
  EXPECT_EQ(again->at("removed"), Json::array());

  auto found = slow_call(a, "search", {{"query", "Nachricht"}, {"paths", {"INBOX"}}});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->at(0).at("messages").size(), 50u) << "every message matches; the 50 highest are answered";
  EXPECT_EQ(found->at(0).at("messages")[0].at("uid"), kCount);

  auto read = slow_call(a, "markallread", {{"path", "INBOX"}});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (Json{{"count", kCount - kSeen}, {"ok", true}}));
  auto changed = slow_call(a, "delta", {{"path", "INBOX"}, {"token", again->at("token")}});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->at("upserted").size(), 500u) << "the 500 rechecked messages are seen now";

  // Without MOVE: UID COPY, STORE and UID EXPUNGE of the whole set; with
  // MOVE the way back.
  auto mark = rawlog_mark(user);
  auto away = slow_call(account(user, Listener::NoMove), "moveall", {{"path", "INBOX"}, {"destination", "Ziel"}});
  ASSERT_TRUE(away.ok()) << away.error();
  EXPECT_EQ(*away, (Json{{"count", kCount}, {"ok", true}}));
  EXPECT_EQ(commands(user, mark), (Lines{"SELECT \"INBOX\" (CONDSTORE)", "UID SEARCH ALL",
                                         "UID COPY 1:200000 \"Ziel\"", "UID STORE 1:200000 +FLAGS.SILENT (\\Deleted)",
                                         "UID EXPUNGE 1:200000"}));
  auto back = slow_call(a, "moveall", {{"path", "Ziel"}, {"destination", "INBOX"}});
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (Json{{"count", kCount}, {"ok", true}}));
  auto last = slow_call(a, "sizes", {{"path", "INBOX"}, {"after", 2 * kCount - 1}});
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last->at("sizes"), (Json{{{"size", last->at("sizes")[0].at("size")}, {"uid", 2 * kCount}}}))
      << "the messages came back with new UIDs";
}

}  // namespace
}  // namespace qdx::mail
