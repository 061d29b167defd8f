// The POP3 wire text without the connection: status lines and their
// response codes (RFC 2449), dot-unstuffing, CAPA, LIST and UIDL lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::mail::pop3 {

struct Pop3Status {
  bool positive = false;
  // Of a negative line: the response code upper-cased ("IN-USE",
  // "SYS/TEMP"), or empty.
  std::string code;

  friend bool operator==(const Pop3Status&, const Pop3Status&) = default;
};

// Keyword -> argument words, all ASCII upper-cased.
using Pop3Capabilities = std::map<std::string, std::vector<std::string>>;

struct Pop3ListEntry {
  std::uint32_t number = 0;
  std::uint64_t size = 0;

  friend bool operator==(const Pop3ListEntry&, const Pop3ListEntry&) = default;
};

// nullopt for a line that is no status line.
std::optional<Pop3Status> parse_pop3_status(std::string_view line);

// One line of a multi-line answer: nullopt for the terminating ".", else
// the line with a leading stuffed dot removed.
std::optional<std::string_view> pop3_unstuff(std::string_view line);

// The lines of one multi-line answer against its byte limit: each line
// costs its length after unstuffing plus 2.
class Pop3AnswerBudget {
 public:
  explicit Pop3AnswerBudget(std::uint64_t limit) : limit_(limit) {}
  enum class Step { line, end, too_large };
  // The next line as read (without its line end): `end` for the lone ".",
  // `too_large` when it does not fit, else `line` with `text` unstuffed.
  Step take(std::string_view line, std::string_view& text);
  // At most this many bytes of the next line, line end included, can fit:
  // what is left, a stuffed dot, CR LF and a few stray CRs. A longer line
  // need not be read whole.
  std::size_t next_line_bound() const;

 private:
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

// Enters one CAPA line into `caps` (a later keyword replaces an earlier
// one); a line without words is skipped.
void add_pop3_capability(Pop3Capabilities& caps, std::string_view line);

// A usable LIST line ("number size ..."), else nullopt.
std::optional<Pop3ListEntry> parse_pop3_list_line(std::string_view line);

struct Pop3UidlLine {
  std::uint32_t number = 0;
  std::string uidl;
};
// A usable UIDL line ("number unique-id"), else nullopt.
std::optional<Pop3UidlLine> parse_pop3_uidl_line(std::string_view line);

// The lines joined with CR LF, none after the last.
std::string pop3_join_lines(const std::vector<std::string>& lines);

}  // namespace qdx::mail::pop3
