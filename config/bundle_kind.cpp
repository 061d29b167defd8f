/*
 * Turns the build-time text in QDX_BUNDLE_KIND into an optional BundleKind, with parsing done by
 * comparing against bundle_kind_name so that the spellings live in one place.
 */
#include "config/bundle_kind.h"

#ifndef QDX_BUNDLE_KIND
#define QDX_BUNDLE_KIND ""
#endif

namespace qdx::config {

const char* bundle_kind_name(BundleKind k) {
  switch (k) {
    case BundleKind::Deb:
      return "deb";
    case BundleKind::Rpm:
      return "rpm";
    case BundleKind::AppImage:
      return "appimage";
    case BundleKind::Msi:
      return "msi";
    case BundleKind::Nsis:
      return "nsis";
  }
  return "";
}

std::optional<BundleKind> parse_bundle_kind(std::string_view name) {
  // A new kind must be added here as well as in the switch, or its name won't parse.
  for (BundleKind k : {BundleKind::Deb, BundleKind::Rpm, BundleKind::AppImage, BundleKind::Msi, BundleKind::Nsis})
    if (name == bundle_kind_name(k)) return k;
  return std::nullopt;
}

std::optional<BundleKind> bundle_kind() {
  // Parsed on the first call and kept for later ones.
  static const std::optional<BundleKind> kind = parse_bundle_kind(QDX_BUNDLE_KIND);
  return kind;
}

}  // namespace qdx::config
