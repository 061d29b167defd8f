// The updater module's manifest reader and its version comparison. Input:
// the installed version, a line feed, the manifest's text. The comparison
// is reflexive, antisymmetric and transitive, and blind to a leading "v"
// and to build metadata; an offer is only made for a version above the
// installed one, with an https address, and the same manifest naming the
// installed version offers nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode_text.h"
#include "fuzz_check.h"
#include "fuzz_target.h"
#include "platform/url.h"
#include "shell/modules/update_manifest.h"

namespace update_manifest_target {

using namespace qdx::shell::modules;
using qdx::Json;

namespace {

std::optional<int> reverse(std::optional<int> c) { return c ? std::optional<int>(-*c) : std::nullopt; }

void check_versions(const std::string& a, const std::string& b, const std::string& c) {
  auto ab = compare_semver(a, b), bc = compare_semver(b, c), ac = compare_semver(a, c);
  CHECK(ab == reverse(compare_semver(b, a)));
  if (ab && bc && *ab == *bc) CHECK(ac == ab);
  if (ab && bc && *ab == 0) CHECK(ac == bc);
  for (const std::string& v : {a, b}) {
    auto self = compare_semver(v, v);
    if (!self) continue;
    CHECK(*self == 0);
    CHECK(compare_semver(v + "+build.7", v) == 0);
    if (v[0] != 'v' && v[0] != 'V') CHECK(compare_semver("v" + v, v) == 0);
  }
}

}  // namespace

QDX_FUZZ_TARGET(update_manifest) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string current(in.substr(0, nl));
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  Json m = Json::parse(text, nullptr, false);
  std::string offered = m.is_object() && m.contains("version") && m["version"].is_string()
                            ? m["version"].get<std::string>()
                            : std::string();
  check_versions(current, offered, std::string(text.substr(0, text.find('\n'))));

  UpdatePlatform platform;
  auto r = read_update_manifest(text, current, platform);
  if (!r) {
    CHECK(!r.error().empty());
    if (r.error().starts_with("Ungültige Version")) CHECK(!compare_semver(offered, current));
    return 0;
  }
  auto cmp = compare_semver(offered, current);
  CHECK(cmp);
  if (!*r) {
    CHECK(*cmp <= 0);
    return 0;
  }
  const UpdateOffer& o = **r;
  CHECK(*cmp > 0 && o.version == offered && o.current_version == current && o.raw == m);
  auto url = qdx::platform::parse_url(o.url);
  CHECK(url && url->scheme == "https");
  // (A JSON text holds only UTF-8; pre-release identifiers may be any bytes.)
  if (!qdx::is_valid_utf8(current)) return 0;
  m["version"] = current;
  auto same = read_update_manifest(m.dump(), current, platform);
  CHECK(same.ok() && !*same);
  return 0;
}

}  // namespace update_manifest_target
