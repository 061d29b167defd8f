// The DNS answer parser and name reader on arbitrary messages: the ID and
// the question are taken from the input, so that the record loop is
// reached; every name is checked against its bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/dns.h"
#include "fuzz_check.h"
#include "fuzz_target.h"

namespace dns_answer_target {

namespace {

}  // namespace

QDX_FUZZ_TARGET(dns_answer) {
  using namespace qdx::net::dns;
  std::string_view m(reinterpret_cast<const char*>(data), size);
  // The question as the message states it, so that the check passes.
  std::vector<std::string> labels = {"example", "test"};
  std::uint16_t type = kTypeMx;
  if (size > 12) {
    auto q = read_name(m, 12);
    if (q) {
      CHECK(q->labels.size() < 128);
      CHECK(q->next <= size);
      for (const auto& l : q->labels) CHECK(!l.empty() && l.size() <= 63);
      labels = q->labels;
      if (q->next + 2 <= size)
        type = static_cast<std::uint16_t>(static_cast<unsigned char>(m[q->next]) << 8 |
                                          static_cast<unsigned char>(m[q->next + 1]));
    }
  }
  const std::uint16_t id =
      size >= 2 ? static_cast<std::uint16_t>(static_cast<unsigned char>(m[0]) << 8 | static_cast<unsigned char>(m[1])) : 0;
  for (std::uint16_t t : {type, kTypeCname, kTypeMx, kTypeTxt, kTypeSrv}) {
    auto a = parse_answer(m, id, labels, t);
    if (a) CHECK(a->rcode <= 15);
  }
  for (std::size_t at = 0; at < size && at < 64; ++at) {
    auto n = read_name(m, at);
    if (n) CHECK(n->next > at && n->next <= size);
  }
  return 0;
}

}  // namespace dns_answer_target
