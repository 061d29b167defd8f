/*
 * Turns the text of an update manifest into an offer, an empty result when there is nothing newer,
 * or an error text. read_update_manifest is a chain of checks, each of which can end it: the
 * JSON's shape, the order of the versions through compare_semver, the entry for the platform, then
 * address and signature. The signature is only carried along here, not verified. The functions
 * share no state.
 */
#include "shell/modules/update_manifest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/url.h"

namespace qdx::shell::modules {
namespace {

struct Semver {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

// An empty string is no number, which is how parse turns away "1..2" and "1.2.".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Semver> parse(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // Cut before the search for a dash, since build metadata may hold one: in "1.2.3+a-b" it would
  // start a pre-release "b".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Semver v;
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // Eighteen digits stay below 10^18 and fit 64 bits, so stoull cannot throw for range. "0"
    // passes, "01" does not.
    if (!all_digits(part) || part.size() > 18 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    v.core[i] = std::stoull(std::string(part));
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      s.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A trailing dot, as in "1.0.0-rc.", would otherwise end the loop unnoticed.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<int> compare_semver(std::string_view a, std::string_view b) {
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  // Arrays compare element by element as numbers, so 1.10.0 is above 1.9.3.
  if (x->core != y->core) return x->core < y->core ? -1 : 1;
  // A pre-release ranks below its release.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    bool pn = all_digits(p), qn = all_digits(q);
    if (pn && qn) {
      // The shorter number is the smaller, so "rc.9" is below "rc.10" without converting digits
      // that might not fit an integer.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      if (p != q) return p < q ? -1 : 1;
    } else if (pn != qn) {
      return pn ? -1 : 1;
    } else if (p != q) {
      return p < q ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: "alpha" is below "alpha.1".
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

qdx::Result<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view text,
                                                                          const std::string& current_version,
                                                                          const UpdatePlatform& platform) {
  // With exceptions off, broken text gives a value that is no object and ends in the error below.
  Json m = Json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return qdx::err(std::string("Update-Verzeichnis unlesbar"));
  UpdateOffer o;
  o.raw = m;
  o.version = m["version"].get<std::string>();
  o.current_version = current_version;
  auto cmp = compare_semver(o.version, current_version);
  if (!cmp) return qdx::err(fmt::format("Ungültige Version im Update-Verzeichnis: {}", o.version));
  // Decided before platform and address are looked at, so a manifest without a package for this
  // platform is no error while the program is up to date.
  if (*cmp <= 0) return std::optional<UpdateOffer>{};
  if (m.contains("notes") && m["notes"].is_string()) o.notes = m["notes"].get<std::string>();
  if (m.contains("pub_date") && m["pub_date"].is_string()) o.pub_date = m["pub_date"].get<std::string>();
  // Without "platforms" the address and signature stand at the top level. Otherwise
  // "linux-x86_64-deb" is tried before "linux-x86_64", and the top level no longer counts for
  // them.
  const Json* entry = &m;
  if (m.contains("platforms") && m["platforms"].is_object()) {
    const auto& p = m["platforms"];
    std::string with_bundle = fmt::format("{}-{}-{}", platform.target, platform.arch, platform.bundle_type);
    std::string plain = fmt::format("{}-{}", platform.target, platform.arch);
    if (p.contains(with_bundle)) entry = &p[with_bundle];
    else if (p.contains(plain)) entry = &p[plain];
    else return qdx::err(fmt::format("Kein Update für diese Plattform: {}", with_bundle));
  }
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string())
    return qdx::err(std::string("Update-Verzeichnis unlesbar: Adresse oder Signatur fehlt"));
  o.url = (*entry)["url"].get<std::string>();
  o.signature = (*entry)["signature"].get<std::string>();
  auto u = qdx::platform::parse_url(o.url);
  if (!u || u->scheme != "https") return qdx::err(fmt::format("Update-Adresse nicht erlaubt: {}", o.url));
  return std::optional<UpdateOffer>{std::move(o)};
}

}  // namespace qdx::shell::modules
