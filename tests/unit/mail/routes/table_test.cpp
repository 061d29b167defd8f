#include "mail/routes/table.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

// Every route is either built or marked as not built yet; none is both,
// the IMAP routes that are built have their handler, and the SMTP and POP3
// rows (served by mail_call itself) have none.
TEST(RouteTable, EveryRouteHasAHandlerOrIsMarkedNotYet) {
  std::set<std::string> names;
  for (const RouteRow& r : route_table()) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_TRUE(names.insert(std::string(r.name)).second) << "listed twice";
    bool has_imap_work = r.kind == RouteKind::imap || r.kind == RouteKind::verify;
    if (r.not_yet) {
      EXPECT_EQ(r.imap, nullptr);
    } else if (has_imap_work) {
      EXPECT_NE(r.imap, nullptr);
    } else {
      EXPECT_EQ(r.imap, nullptr);
    }
  }
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(route_table().front().name, "verify");
  EXPECT_EQ(route_table().back().name, "pop3fetch");
}

TEST(RouteTable, LookupIsExact) {
  ASSERT_NE(find_route("capabilities"), nullptr);
  for (const char* name : {"Capabilities", "capabilities ", "", "nosuch"}) EXPECT_EQ(find_route(name), nullptr) << name;
  // The ten read-only routes are the ones run again on a fresh connection.
  std::set<std::string> repeatable;
  for (const RouteRow& r : route_table())
    if (r.repeatable) repeatable.insert(std::string(r.name));
  EXPECT_EQ(repeatable, (std::set<std::string>{"raw", "body", "flag", "delta", "search", "verify", "folders",
                                                "imapstatus", "attachment", "attachments"}));
}

}  // namespace
}  // namespace qdx::mail
