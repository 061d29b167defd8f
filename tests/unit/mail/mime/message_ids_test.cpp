#include "mail/mime/message_ids.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

TEST(MessageIds, Extract) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"two identifiers", "<id1> <id2>", {"<id1>", "<id2>"}},
      {"a blank inside", "<id 1>", {}},
      {"a tab inside", "<id\t1>", {}},
      {"a no-break space inside", "<id\xc2\xa0" "1>", {}},
      {"empty brackets", "<>", {}},
      {"a second opening bracket starts anew", "<<id1>", {"<id1>"}},
      {"no closing bracket", "x <id1", {}},
      {"no brackets", "foo", {}},
      {"repeats kept", "<a@x> <b@x> <a@x>", {"<a@x>", "<b@x>", "<a@x>"}},
      {"comments and commas passed over", "(first) <a@x>,\r\n <b@x> (Re: <c d>)", {"<a@x>", "<b@x>"}},
      {"a stray closing bracket", "a> <b@x>", {"<b@x>"}},
      {"case as written", "<AbC@X.Test>", {"<AbC@X.Test>"}},
      {"a header block", "Message-ID: <m@x>\r\nIn-Reply-To: <r@x>\r\n", {"<m@x>", "<r@x>"}},
  };
  for (const auto& row : rows) EXPECT_EQ(extract_message_ids(row.text), row.want) << row.name;
}

}  // namespace
}  // namespace qdx::mail
