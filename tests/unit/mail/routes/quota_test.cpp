/*
 * Checks the quota conversion at two levels. The first test passes hand-built quota lists through
 * first_storage_quota and quota_to_json and compares the dumped text. The second runs route_quota
 * in a session against a scripted server, so the same conversion is reached through real protocol
 * lines. In both, the absence of a usable storage quota is a normal outcome: no value in the
 * first, JSON null in the second.
 */
#include "mail/routes/quota.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/routes/routes.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

TEST(Quota, FirstStorageResourceInBytes) {
  using imap::QuotaData;
  using imap::QuotaResource;
  struct Row {
    const char* name;
    std::vector<QuotaData> quotas;
    std::optional<std::string> want;
  };
  // 18014398509481984 is 2 to the 54th; times 1024 it would be 2 to the 64th, one above the
  // largest 64-bit value. One unit less gives 18446744073709550592, which still fits. Usage and
  // limit are converted independently, so a limit of 0 stays 0 beside a huge usage.
  const std::vector<Row> rows = {
      {"512 of 1024", {{"", {{"STORAGE", 512, 1024}}}}, R"({"limitBytes":1048576,"usedBytes":524288})"},
      {"a gigabyte", {{"", {{"STORAGE", 524288, 1048576}}}}, R"({"limitBytes":1073741824,"usedBytes":536870912})"},
      {"only MESSAGE", {{"", {{"MESSAGE", 5, 100}}}}, std::nullopt},
      {"none", {}, std::nullopt},
      {"first STORAGE over all roots", {{"a", {{"MESSAGE", 1, 2}}}, {"b", {{"STORAGE", 1, 2}}}, {"c", {{"STORAGE", 3, 4}}}},
       R"({"limitBytes":2048,"usedBytes":1024})"},
      // Regression: usage x 1024 wrapped around to a small number.
      {"octets beyond 64 bits saturate", {{"", {{"STORAGE", 18014398509481984ull, 18446744073709551615ull}}}},
       R"({"limitBytes":18446744073709551615,"usedBytes":18446744073709551615})"},
      {"the largest value that fits", {{"", {{"STORAGE", 18014398509481983ull, 0}}}},
       R"({"limitBytes":0,"usedBytes":18446744073709550592})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto json = quota_to_json(first_storage_quota(row.quotas));
    // Ends the test on a mismatch, because the comparison below dereferences want whenever json
    // has a value.
    ASSERT_EQ(json.has_value(), row.want.has_value());
    if (json) {
      EXPECT_EQ(json->dump(), *row.want);
    }
  }
}

// The route never fails: a refusal, an answer it cannot use and silence
// past the command's deadline all answer null.
TEST(Quota, RouteOnOddAnswers) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string script;
    nlohmann::json want;
  };
  // The first script lists MESSAGE before STORAGE in one QUOTA line, so the route has to look past
  // the first resource.
  const std::vector<Case> cases = {
      {"huge values saturate",
       "C: {t} GETQUOTAROOT \"INBOX\"\n"
       "S: * QUOTAROOT INBOX \"\"\n"
       "S: * QUOTA \"\" (MESSAGE 3 10 STORAGE 18014398509481984 18446744073709551615)\n"
       "S: {t} OK done\n",
       nlohmann::json{{"limitBytes", 18446744073709551615ull}, {"usedBytes", 18446744073709551615ull}}},
      {"refused", "C: {t} GETQUOTAROOT \"INBOX\"\nS: {t} BAD unknown command\n", nullptr},
      {"no STORAGE", "C: {t} GETQUOTAROOT \"INBOX\"\nS: * QUOTA \"\" (MESSAGE 3 10)\nS: {t} OK done\n", nullptr},
      {"silence", "C: {t} GETQUOTAROOT \"INBOX\"\nW: 600\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qdx::test::FakeServer server(c.script);
    auto r = qdx::test::on_fake_session<Result<nlohmann::json, MailError>>(
        server.port(), CapabilityFlags{},
        [&](SessionLease& lease) -> asio::awaitable<Result<nlohmann::json, MailError>> {
          // Both objects live in the coroutine's frame, so they last until the awaited route has
          // finished.
          const nlohmann::json body = nlohmann::json::object();
          const Account account;
          co_return co_await route_quota(lease, body, account);
        },
        SessionLimits::standard(0.001));  // 120 ms per command
    EXPECT_TRUE(server.wait(5s));
    // Null is a successful answer here: the result must be ok even for the refusal and the
    // silence.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace qdx::mail
