/*
 * Checks the paging arithmetic and the conversion of FETCH answers to JSON, without a server or a
 * session. page_after gets plain UID lists, which tests its limit and its continuation point
 * alone. For ids and sizes, a written-out transcript first goes through the real ResponseDecoder,
 * and the FetchData it yields is handed to the converters.
 */
#include "mail/routes/pages.h"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/imap/decoder.h"
#include "unit/mail/routes/route_play.h"

namespace qdx::mail {
namespace {

using Uids = std::vector<std::uint32_t>;


// Feeds the whole transcript at once, then drains the decoder until it has nothing more or reports
// an error. Responses other than FETCH data are skipped.
std::vector<imap::FetchData> answers(const std::string& transcript) {
  imap::ResponseDecoder d;
  d.feed(transcript);
  std::vector<imap::FetchData> out;
  for (;;) {
    auto r = d.next();
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !*r) return out;
    if (auto* f = (*r)->get<imap::FetchData>()) out.push_back(*f);
  }
}

TEST(Pages, PageAfter) {
  struct Row {
    const char* name;
    Uids uids;
    std::uint32_t after;
    std::size_t size;
    std::optional<std::uint32_t> first, next;
  };
  // next is set only for a full page: 11 to 2010 is exactly 2000 UIDs and gives 2010, while 1 to
  // 1999 gives none. after need not be an existing UID: 5 in {3, 9, 12} starts the page at 9.
  const std::vector<Row> rows = {
      {"4500 UIDs, first page", uid_range(1, 4500), 0, 2000, 1, 2000},
      {"4500 UIDs, second page", uid_range(1, 4500), 2000, 2000, 2001, 4000},
      {"4500 UIDs, last page", uid_range(1, 4500), 4000, 500, 4001, std::nullopt},
      {"exactly 2000 above: next is the last of them", uid_range(11, 2010), 10, 2000, 11, 2010},
      {"1999 above", uid_range(1, 1999), 0, 1999, 1, std::nullopt},
      {"after the last: empty", uid_range(1, 2000), 2000, 0, std::nullopt, std::nullopt},
      {"after between UIDs", Uids{3, 9, 12}, 5, 2, 9, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Page p = page_after(row.uids, row.after);
    EXPECT_EQ(p.uids.size(), row.size);
    // An empty page has no first UID, and front() on an empty vector is undefined.
    if (row.first) {
      EXPECT_EQ(p.uids.front(), *row.first);
    }
    EXPECT_EQ(p.next, row.next);
  }
}

TEST(Pages, IdsAndSizesFromAnswers) {
  // seq doubles as the UID, and the literal's length is counted from bytes, so a changed header
  // still makes a well-formed answer.
  auto header = [](int seq, const std::string& bytes) {
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(seq) + " BODY[HEADER.FIELDS (MESSAGE-ID)] {" +
           std::to_string(bytes.size()) + "}\r\n" + bytes + ")\r\n";
  };
  // Answer 3 carries two ids on its folded line and yields only the first. Answer 5 lacks the
  // closing blank line and still yields its id.
  auto ids = answers(header(1, "Message-ID: <a@x>\r\n\r\n") + header(2, "\r\n") +
                     header(3, "Message-ID:\r\n <b@x> <c@x>\r\n\r\n") + "* 4 FETCH (UID 4)\r\n" +
                     header(5, "Message-ID: <a@x>\r\n") + header(6, "Message-ID: <\xff@x>\r\n\r\n"));
  EXPECT_EQ(fetched_message_ids(ids).dump(), "[\"<a@x>\",\"<b@x>\",\"<a@x>\",\"<\xef\xbf\xbd@x>\"]")
      << "none for an answer without one; duplicates kept; folded header; replacement character";

  // An entry needs both a UID and a size, so answers 2 and 3 drop out. Answer 4 gives the two in
  // reverse order, each at the 32-bit maximum.
  auto sizes = answers(
      "* 1 FETCH (UID 4 RFC822.SIZE 1200)\r\n* 2 FETCH (RFC822.SIZE 5)\r\n* 3 FETCH (UID 9)\r\n"
      "* 4 FETCH (RFC822.SIZE 4294967295 UID 4294967295)\r\n");
  EXPECT_EQ(fetched_sizes(sizes).dump(), R"([{"size":1200,"uid":4},{"size":4294967295,"uid":4294967295}])");
}

}  // namespace
}  // namespace qdx::mail
