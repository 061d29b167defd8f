/*
 * Checks without a server how search input becomes the bytes of a UID SEARCH command. One table
 * feeds date texts to the parser, and two single checks cover the way back to IMAP's date form.
 * The other lets the criteria write themselves into a command, encodes it with a tag and compares
 * the complete bytes. The validity check is separate from writing and is tested on its own at the
 * end.
 */
#include "mail/routes/search_criteria.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

// A text that does not fit gives nullopt, not an error. The day is checked against the calendar:
// 29 February exists in 2024 but not in 2023. Blanks are accepted around the hyphens but not at
// the start.
TEST(SearchCriteria, Dates) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<SearchDate> want;
  };
  const std::vector<Row> rows = {
      {"year-month-day", "2024-03-05", SearchDate{2024, 3, 5}},
      {"blanks around the hyphens", "2024 - 03 -05", SearchDate{2024, 3, 5}},
      {"leap day", "2024-02-29", SearchDate{2024, 2, 29}},
      {"day.month.year", "05.03.2024", std::nullopt},
      {"no such day", "2023-02-29", std::nullopt},
      {"month 13", "2024-13-01", std::nullopt},
      {"one-digit month", "2024-3-05", std::nullopt},
      {"with a time", "2024-03-05T10:00", std::nullopt},
      {"blank at the start", " 2024-03-05", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_search_date(row.text), row.want) << row.name;
  // IMAP dates have an English month name and a four-digit year, so 987 is padded to 0987 while
  // day 5 stays one digit.
  EXPECT_EQ(format_search_date({2024, 3, 5}), "5-Mar-2024");
  EXPECT_EQ(format_search_date({987, 12, 31}), "31-Dec-0987");
}

TEST(SearchCriteria, CommandText) {
  // Seven bytes but six characters, since the umlaut takes two bytes in UTF-8. The literals below
  // announce {7+} because IMAP counts bytes.
  const std::string mueller = "M\xc3\xbcller";
  struct Row {
    const char* name;
    SearchCriteria criteria;
    std::string want;
  };
  // IMAP's OR stands before exactly two keys, so four fields need three of them: ((SUBJECT or
  // FROM) or TO) or BODY. SINCE and BEFORE follow outside the ORs and so narrow the whole result.
  // The last criteria value chooses between literals and quoted strings for text that is not
  // ASCII.
  const std::vector<Row> rows = {
      {"ASCII query", {"Bericht", std::nullopt, std::nullopt, true},
       "A1 UID SEARCH OR OR OR SUBJECT \"Bericht\" FROM \"Bericht\" TO \"Bericht\" BODY \"Bericht\"\r\n"},
      {"quote and backslash escaped", {"a\"b\\", std::nullopt, std::nullopt, false},
       "A1 UID SEARCH OR OR OR SUBJECT \"a\\\"b\\\\\" FROM \"a\\\"b\\\\\" TO \"a\\\"b\\\\\" BODY \"a\\\"b\\\\\"\r\n"},
      {"umlaut with LITERAL+", {mueller, std::nullopt, std::nullopt, true},
       "A1 UID SEARCH CHARSET UTF-8 OR OR OR SUBJECT {7+}\r\n" + mueller + " FROM {7+}\r\n" + mueller + " TO {7+}\r\n" +
           mueller + " BODY {7+}\r\n" + mueller + "\r\n"},
      {"umlaut without LITERAL+", {mueller, std::nullopt, std::nullopt, false},
       "A1 UID SEARCH CHARSET UTF-8 OR OR OR SUBJECT \"" + mueller + "\" FROM \"" + mueller + "\" TO \"" + mueller +
           "\" BODY \"" + mueller + "\"\r\n"},
      {"since and before", {"x", SearchDate{2024, 3, 5}, SearchDate{2024, 12, 24}, true},
       "A1 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\" SINCE 5-Mar-2024 BEFORE 24-Dec-2024\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    imap::Command c("UID SEARCH");
    row.criteria.write(c);
    auto chunks = imap::encode_command("A1", c);
    ASSERT_TRUE(chunks.ok());
    // A synchronising literal would split the command, as the client has to wait for the server's
    // "+" before sending the rest.
    ASSERT_EQ(chunks->size(), 1u) << "never a synchronising literal";
    EXPECT_EQ(chunks->front().bytes, row.want);
  }
  // A line end inside the query would end the command early and make the rest a new one. The
  // explicit length 3 keeps the NUL and the b, which a plain C string would lose.
  for (const std::string& bad : std::vector<std::string>{"a\r\nA2 DELETE INBOX", "a\nb", std::string("a\0b", 3)})
    EXPECT_FALSE((SearchCriteria{bad, std::nullopt, std::nullopt, true}.valid()));
  EXPECT_TRUE((SearchCriteria{mueller, std::nullopt, std::nullopt, true}.valid()));
}

}  // namespace
}  // namespace qdx::mail
