// The package kind this copy was built as, fixed by the packaging build
// (QDX_BUNDLE_KIND); nothing for a copy that was not packaged.
#pragma once

#include <optional>
#include <string_view>

namespace qdx::config {

enum class BundleKind { Deb, Rpm, AppImage, Msi, Nsis };

std::optional<BundleKind> bundle_kind();
// "deb", "rpm", "appimage", "msi", "nsis".
const char* bundle_kind_name(BundleKind k);
std::optional<BundleKind> parse_bundle_kind(std::string_view name);

}  // namespace qdx::config
