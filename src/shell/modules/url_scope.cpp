#include "shell/modules/url_scope.h"

#include "platform/url.h"

namespace qdx::shell::modules {

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one back-track point: linear in practice, no
  // recursion on hostile patterns.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string canonical_scope_url(std::string_view url) {
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return {};
  }
  auto u = qdx::platform::parse_url(url);
  if (!u) return {};
  if (!u->username.empty() || u->password) return {};
  if (u->scheme == "http" || u->scheme == "https") {
    // Scopes name "scheme://host": "https:host" and "https:///host", which
    // the standard reads as that host, are refused rather than guessed at.
    std::string_view rest = url.substr(url.find(':') + 1);
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() < 3 || !slash(rest[0]) || !slash(rest[1]) || slash(rest[2])) return {};
    return platform::url_href(*u, false);
  }
  // Opaque schemes (mailto:, tel:): the text behind the scheme as given.
  return u->scheme + std::string(url.substr(url.find(':')));
}

ScopeVerdict check_url_scope(const std::vector<config::ScopeRecord>& scopes, std::string_view url) {
  std::string canon = canonical_scope_url(url);
  if (canon.empty()) return ScopeVerdict::Malformed;
  auto entry_matches = [&](const nlohmann::json& e) {
    if (!e.is_object()) return false;
    auto it = e.find("url");
    return it != e.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), canon);
  };
  bool allowed = false;
  for (const auto& rec : scopes) {
    for (const auto& e : rec.deny)
      if (entry_matches(e)) return ScopeVerdict::Refused;
    for (const auto& e : rec.allow)
      if (entry_matches(e)) allowed = true;
  }
  return allowed ? ScopeVerdict::Allowed : ScopeVerdict::Refused;
}

}  // namespace qdx::shell::modules
