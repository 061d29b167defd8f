#include "mail/routes/quota.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    ASSERT_EQ(json.has_value(), row.want.has_value());
    if (json) {
      EXPECT_EQ(json->dump(), *row.want);
    }
  }
}

}  // namespace
}  // namespace qdx::mail
