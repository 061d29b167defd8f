// The POP3 reply reader on arbitrary server bytes: lines split as the
// connection's reader splits them, the status line, then a multi-line answer
// under a small byte limit through the CAPA, LIST and UIDL line readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/pop3/reply.h"
#include "fuzz_target.h"

namespace pop3_reply_target {

using namespace qdx::mail;
using namespace qdx::mail::pop3;

namespace {

std::string_view strip(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

QDX_FUZZ_TARGET(pop3_reply) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the limit, so that the budget's edge is reached.
  const std::uint64_t limit = in.empty() ? 0 : static_cast<std::uint8_t>(in.front()) * 4;
  if (!in.empty()) in.remove_prefix(1);

  bool first = true;
  Pop3AnswerBudget budget(limit);
  Pop3Capabilities caps;
  std::string joined;
  while (!in.empty()) {
    const std::size_t lf = in.find('\n');
    const std::string_view raw = lf == std::string_view::npos ? in : in.substr(0, lf + 1);
    in.remove_prefix(raw.size());
    const std::string_view line = strip(raw);
    if (first) {
      first = false;
      auto status = parse_pop3_status(line);
      if (status && !status->positive) {
        for (char c : status->code)
          if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/')) std::abort();
      }
      continue;
    }
    if (raw.size() > budget.next_line_bound() && raw.size() - line.size() <= 2) {
      // A line the reader refuses unread must also be one the budget refuses.
      std::string_view text;
      if (budget.take(line, text) == Pop3AnswerBudget::Step::line) std::abort();
      break;
    }
    std::string_view text;
    const auto step = budget.take(line, text);
    if (step != Pop3AnswerBudget::Step::line) break;
    if (!joined.empty()) joined += "\r\n";
    joined.append(text);
    if (joined.size() > limit) std::abort();
    add_pop3_capability(caps, text);
    (void)parse_pop3_list_line(text);
    if (auto u = parse_pop3_uidl_line(text)) {
      if (u->uidl.empty() || u->uidl.size() > 70) std::abort();
      for (char c : u->uidl)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) std::abort();
    }
  }
  for (const auto& [key, args] : caps) {
    if (key.empty()) std::abort();
    for (const std::string& a : args)
      if (a.empty()) std::abort();
  }
  return 0;
}

}  // namespace pop3_reply_target
