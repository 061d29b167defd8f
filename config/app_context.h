// The application context: everything the shell must know before it opens a
// window. Built once at start by generated_context and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/permissions.h"

namespace qdx::config {

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};
// Parses "MAJOR.MINOR.PATCH" (no pre-release or build part); nullopt otherwise.
std::optional<Semver> parse_semver(std::string_view s);

// Only the settings that have values of their own are fields; the rest are
// the shell's defaults.
struct WindowConfig {
  std::string label;
  bool create = true;  // opened by the shell at start
  std::string url;     // page of the embedded front end
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool visible = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, decorations = true, shadow = true;
  bool centered = false, fullscreen = false, maximized = false;
  bool zoom_hotkeys_enabled = false;
  bool dark_theme = false;  // no forced theme unless set
};

// Read when packages are built; the program itself never looks at them.
struct BundleConfig {
  std::vector<std::string> icons;
  std::string rpm_release;
  std::uint32_t rpm_epoch = 0;
  // Of the other platforms' packages.
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  std::uint32_t android_min_sdk_version = 0;
};

struct AppConfig {
  std::string product_name;
  Semver version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the policy text, directives joined by "; "
  std::string dev_url;
  std::string frontend_dist;
  BundleConfig bundle;
  nlohmann::ordered_json plugins;  // module settings ("updater")
  const WindowConfig* window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string crate_name;  // internal package name
};

struct Icon {
  const std::uint8_t* rgba;
  std::size_t size;
  unsigned width, height;
};

// Serves the embedded front end.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Uncompressed contents of exactly this path ("/index.html"), or nothing.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // CSP hash sources ('sha256-…') of every script asset, sorted.
  virtual const std::vector<std::string>& script_hashes() const = 0;
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  const Icon* default_window_icon = nullptr;
  std::optional<Icon> app_icon;   // none
  std::optional<Icon> tray_icon;  // none
  PackageInfo package;
  PermissionGate gate;
};

AppContext generated_context(std::unique_ptr<AssetProvider> assets);

// The policy with the script hashes added to script-src, as sent with pages.
std::string csp_with_hashes(const std::string& csp, const std::vector<std::string>& hashes);

}  // namespace qdx::config
