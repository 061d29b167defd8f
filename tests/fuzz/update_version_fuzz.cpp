// The self-update's package version reader and comparison (a release's
// version against the installed one): parts written back joined by "."
// read as the same parts; the comparison is reflexive, antisymmetric and
// transitive over three versions cut from the input, and agrees with the
// parts compared as zero-padded lists.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "desktop/update/linux_update.h"
#include "fuzz_target.h"

namespace update_version_target {

using qdx::desktop::update::compare_versions;
using qdx::desktop::update::parse_package_version;

namespace {

std::strong_ordering padded(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b) {
  std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a <=> b;
}

std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

QDX_FUZZ_TARGET(update_version) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> v;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t nl = in.find('\n');
    v.push_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  for (auto s : v) {
    auto parts = parse_package_version(s);
    CHECK(!parts.empty());
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "." : "") + std::to_string(parts[i]);
    CHECK(parse_package_version(joined) == parts);
    CHECK(compare_versions(s, s) == std::strong_ordering::equal);
    CHECK(compare_versions(s, joined) == std::strong_ordering::equal);
  }
  auto ab = compare_versions(v[0], v[1]), bc = compare_versions(v[1], v[2]), ac = compare_versions(v[0], v[2]);
  CHECK(ab == reverse(compare_versions(v[1], v[0])));
  CHECK(ab == padded(parse_package_version(v[0]), parse_package_version(v[1])));
  if (ab == bc) CHECK(ac == ab);
  if (ab == std::strong_ordering::equal) CHECK(ac == bc);
  return 0;
}

}  // namespace update_version_target
