// The delta token reader over any text the page sends back: a token it
// reads has the documented shape (uv not empty, sets of "n" and "n:m"
// items, ms digits), and written again as an object and as an array it
// reads back as the same token; its sets go to the UID set parser without
// a throw. The first input byte also picks a folder for the writer, whose
// text must always read back, with "u" naming the folder's kept UIDs.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "mail/imap/uid_set.h"
#include "mail/routes/delta_token.h"
#include "fuzz_target.h"

namespace delta_token_target {

using namespace qdx::mail;

namespace {

bool set_form(const std::string& s) {
  if (s.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    std::string_view item = std::string_view(s).substr(start, comma - start);
    std::size_t colon = item.find(':');
    auto digits = [](std::string_view d) { return !d.empty() && d.find_first_not_of("0123456789") == d.npos; };
    if (colon == item.npos ? !digits(item) : !(digits(item.substr(0, colon)) && digits(item.substr(colon + 1))))
      return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

void check_read(const DeltaToken& t) {
  CHECK(!t.uv.empty());
  for (const std::string* s : {&t.u, &t.p, &t.s, &t.f}) {
    CHECK(set_form(*s));
    (void)imap::parse_uid_set(*s);
  }
  if (t.ms) CHECK(t.ms->find_first_not_of("0123456789") == std::string::npos);

  nlohmann::json o{{"v", 2}, {"uv", t.uv}, {"u", t.u}, {"p", t.p}, {"w", t.w},
                   {"s", t.s}, {"f", t.f}, {"m", t.m}};
  nlohmann::json a = nlohmann::json::array({2, t.uv, t.u, t.p, t.w, t.s, t.f, t.m, nullptr});
  if (t.ms) {
    o["ms"] = *t.ms;
    a[8] = *t.ms;
  }
  CHECK(read_delta_token(o.dump()) == t);
  CHECK(read_delta_token(a.dump()) == t);
}

void check_writer(FuzzedDataProvider& in) {
  std::vector<std::uint32_t> folder, pending;
  std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  for (std::size_t i = 0; i < n; ++i) folder.push_back(in.ConsumeIntegralInRange<std::uint32_t>(1, 200));
  for (std::uint32_t u : folder)
    if (in.ConsumeBool()) pending.push_back(u);
  FlagState flags;
  for (std::uint32_t u : folder)
    if (in.ConsumeBool()) flags[u] = FlagMarks{in.ConsumeBool(), in.ConsumeBool()};
  std::string uv = std::to_string(in.ConsumeIntegralInRange<std::uint32_t>(1, 0xFFFFFFFFu));
  TokenParts parts;
  parts.uidvalidity = uv;
  parts.folder_uids = folder;
  parts.pending = pending;
  parts.flags = &flags;
  parts.floor = in.ConsumeIntegralInRange<std::uint32_t>(0, 250);
  if (in.ConsumeBool()) parts.modseq = in.ConsumeIntegral<std::uint64_t>();
  std::string text = write_delta_token(parts);
  auto t = read_delta_token(text);
  CHECK(t.has_value());
  CHECK(t->uv == uv);
  auto u = imap::parse_uid_set(t->u);
  CHECK(u.ok());
  std::sort(folder.begin(), folder.end());
  folder.erase(std::unique(folder.begin(), folder.end()), folder.end());
  std::vector<std::uint32_t> got = *u;
  std::sort(got.begin(), got.end());
  CHECK(got == folder);
  check_read(*t);
}

}  // namespace

QDX_FUZZ_TARGET(delta_token) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto t = read_delta_token(in)) check_read(*t);
  if (size > 0 && data[0] == 'W') {
    FuzzedDataProvider p(data + 1, size - 1);
    check_writer(p);
  }
  return 0;
}

}  // namespace delta_token_target
