/*
 * Checks that extract_message_ids collects the bracketed identifiers from any text, brackets
 * included, in order and with repeats.
 */
#include "mail/mime/message_ids.h"

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

TEST(ExtractMessageIds, Table) {
  using Ids = std::vector<std::string>;
  struct Row {
    const char* name;
    std::string text;
    Ids ids;
  };
  // White space inside the brackets, the no-break space too, spoils an identifier. A new "<" drops
  // what was begun: "<<id1>" starts over at the second one and gives "<id1>".
  const Row rows[] = {
      {"two identifiers", "<id1> <id2>", {"<id1>", "<id2>"}},
      {"blank inside", "<id 1>", {}},
      {"no-break space inside", "<id\xC2\xA0" "1>", {}},
      {"tab inside", "<a\t@b>", {}},
      {"empty brackets", "<>", {}},
      {"second opening bracket starts over", "<<id1>", {"<id1>"}},
      {"never closed", "x <id1", {}},
      {"no brackets", "foo", {}},
      {"repeat kept", "<a@b>, <c@d> (note) <a@b>", {"<a@b>", "<c@d>", "<a@b>"}},
      {"stray closing bracket", "> a> <x@y>", {"<x@y>"}},
      {"header block", "Message-ID: <M@Host>\r\nIn-Reply-To: <p@q>", {"<M@Host>", "<p@q>"}},
      {"8-bit bytes kept", "<\xC3\xBC@x>", {"<\xC3\xBC@x>"}},
  };
  for (const Row& r : rows) EXPECT_EQ(extract_message_ids(r.text), r.ids) << r.name;
}

}  // namespace
}  // namespace qdx::mail
