// The route "quota" against Dovecot: the storage quota in bytes, and null
// from a server without the QUOTA extension.
#include <gtest/gtest.h>

#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;

class QuotaOnDovecot : public qdx::test::RouteTest {};

TEST_F(QuotaOnDovecot, StorageInBytesOrNull) {
  auto user = make_user();
  seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", {{{"size", 300000}}}}}}}});
  auto a = account(user);
  warm_up(a);
  auto mark = rawlog_mark(user);
  auto q = call(a, "quota");
  ASSERT_TRUE(q.ok()) << q.error();
  // The instance's rule: 1G in units of 1024 octets.
  EXPECT_EQ(q->at("limitBytes"), 1073741824u);
  EXPECT_EQ(q->at("usedBytes").get<std::uint64_t>() % 1024, 0u);
  EXPECT_GE(q->at("usedBytes").get<std::uint64_t>(), 290u * 1024);
  EXPECT_EQ(commands(user, mark), (Lines{"GETQUOTAROOT \"INBOX\""}));

  auto none = account(user, Listener::NoQuota);
  auto null = call(none, "quota");
  ASSERT_TRUE(null.ok()) << null.error();
  EXPECT_EQ(*null, Json(nullptr));
  auto after = call(none, "sizes", {{"path", "INBOX"}});
  ASSERT_TRUE(after.ok()) << "the refusal left the session usable: " << after.error();
}

}  // namespace
}  // namespace qdx::mail
