// The account reader over any JSON the page sends as "account": it never
// throws; an account it reads, written back as an object and as an array
// in field order, reads as the same account; the completeness check
// answers without a throw.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "mail/model/account.h"
#include "fuzz_target.h"

namespace account_json_target {

using namespace qdx::mail;
using Json = nlohmann::json;

namespace {

Json server(const ServerSettings& s) { return Json{{"host", s.host}, {"port", s.port}, {"secure", s.secure}}; }
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

bool same(const ServerSettings& a, const ServerSettings& b) {
  return a.host == b.host && a.port == b.port && a.secure == b.secure;
}
bool same(const Account& a, const Account& b) {
  return a.user == b.user && a.pass == b.pass && same(a.imap, b.imap) && same(a.smtp, b.smtp) &&
         a.pop.has_value() == b.pop.has_value() && (!a.pop || same(*a.pop, *b.pop)) && a.oauth == b.oauth &&
         a.name == b.name && a.email == b.email;
}

}  // namespace

QDX_FUZZ_TARGET(account_json) {
  Json v = Json::parse(data, data + size, nullptr, false);
  if (v.is_discarded()) return 0;
  auto a = read_account(v);
  if (!a) {
    CHECK(!a.error().empty());
    return 0;
  }
  Json o{{"user", a->user}, {"pass", a->pass}, {"imap", server(a->imap)}, {"smtp", server(a->smtp)},
         {"pop", a->pop ? server(*a->pop) : Json(nullptr)}, {"oauth", opt(a->oauth)}, {"name", opt(a->name)},
         {"email", opt(a->email)}};
  auto again = read_account(o);
  CHECK(again.ok() && same(*again, *a));
  Json arr = Json::array({a->user, a->pass, server(a->imap), server(a->smtp),
                          a->pop ? server(*a->pop) : Json(nullptr), opt(a->oauth), opt(a->name), opt(a->email)});
  auto from_array = read_account(arr);
  CHECK(from_array.ok() && same(*from_array, *a));
  (void)check_account(*a);
  (void)check_server_settings(a->imap);
  return 0;
}

}  // namespace account_json_target
