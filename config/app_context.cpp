/*
 * Fills an AppContext from constants compiled into the program. generated_context has build_config
 * assemble the settings, with the policy text from build_csp, and adds the caller's asset
 * provider, the package data, the permission gate and an icon drawn at compile time. A malformed
 * version or development URL ends this with std::runtime_error, so no half-filled context is
 * returned. The stored policy carries no script hashes; csp_with_hashes adds them to a copy in a
 * separate step.
 */
#include "config/app_context.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "config/deployment.h"

namespace qdx::config {

namespace {

constexpr const char* kVersion = "0.25.6";
constexpr const char* kDevUrl = "http://localhost:5173/";

// ---------------------------------------------------------------------------
// Default window icon: a blue rounded badge with a white envelope, drawn at
// compile time with 4x4 supersampling so the edges are smooth.

constexpr unsigned kIconSide = 32;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kBadge{37, 99, 235};
constexpr Rgb kPaper{255, 255, 255};

// Coordinates are in eighths of a pixel so that sample centres are integers.
constexpr bool in_badge(int x, int y) {
  // The icon is 32 * 8 = 256 units across, so this leaves a margin of one pixel and rounds the
  // corners with a radius of seven.
  constexpr int lo = 8, hi = 248, radius = 56;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  // Clamping to the box of corner centres (64 to 192) lets one distance test serve edges and
  // corners. At (9, 128) only dx counts and 55 * 55 = 3025 is within 56 * 56 = 3136; at (9, 9)
  // both count, and 6050 falls outside.
  int cx = x < lo + radius ? lo + radius : (x > hi - radius ? hi - radius : x);
  int cy = y < lo + radius ? lo + radius : (y > hi - radius ? hi - radius : y);
  int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

// Avoids division by comparing squared distances scaled by len2 squared, so the result is exact.
// Clamping t to 0..len2 gives the stroke round ends. The two ends must differ: with len2 zero both
// sides of the test are zero and any point passes.
constexpr bool near_segment(int x, int y, int ax, int ay, int bx, int by, int half_width) {
  const long long vx = bx - ax, vy = by - ay, wx = x - ax, wy = y - ay;
  const long long len2 = vx * vx + vy * vy;
  long long t = wx * vx + wy * vy;  // projection, scaled by len2
  if (t < 0) t = 0;
  if (t > len2) t = len2;
  // Distance squared from the point to the closest point, times len2^2.
  const long long px = wx * len2 - t * vx, py = wy * len2 - t * vy;
  const long long hw = half_width;
  // These products outgrow 32 bits: for a flap line len2 is 72 * 72 + 60 * 60 = 8784, and 6 * 6 *
  // 8784 * 8784 is about 2.8 billion.
  return px * px + py * py <= hw * hw * len2 * len2;
}

constexpr Rgb sample_colour(int x, int y) {
  constexpr int left = 56, right = 200, top = 80, bottom = 176, line = 6;
  const bool paper = x >= left && x <= right && y >= top && y <= bottom;
  if (!paper) return kBadge;
  // Two strokes from the top corners meet at (128, 140) and show the badge colour through the
  // paper. Testing for paper first clips them to the envelope.
  const bool flap = near_segment(x, y, left, top, 128, 140, line) ||
                    near_segment(x, y, 128, 140, right, top, line);
  return flap ? kBadge : kPaper;
}

constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> draw_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  for (unsigned py = 0; py < kIconSide; ++py) {
    for (unsigned pxl = 0; pxl < kIconSide; ++pxl) {
      int covered = 0, r = 0, g = 0, b = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // Samples sit at offsets 1, 3, 5 and 7 within a pixel's eight units, so pixel 1 is
          // sampled at 9, 11, 13 and 15.
          const int x = static_cast<int>(pxl) * 8 + sx * 2 + 1;
          const int y = static_cast<int>(py) * 8 + sy * 2 + 1;
          if (!in_badge(x, y)) continue;
          const Rgb c = sample_colour(x, y);
          ++covered;
          r += c.r;
          g += c.g;
          b += c.b;
        }
      }
      const std::size_t at = (py * kIconSide + pxl) * 4;
      // Colour is averaged over the covered samples alone and coverage goes into alpha, so edge
      // pixels don't darken: 8 of 16 covered gives alpha 127 with the colour at full strength.
      // Uncovered pixels stay transparent black, and the check prevents a division by zero.
      if (covered > 0) {
        px[at] = static_cast<std::uint8_t>(r / covered);
        px[at + 1] = static_cast<std::uint8_t>(g / covered);
        px[at + 2] = static_cast<std::uint8_t>(b / covered);
        px[at + 3] = static_cast<std::uint8_t>(covered * 255 / 16);
      }
    }
  }
  return px;
}

constexpr auto kIconPixels = draw_icon();
static_assert(kIconPixels.size() == 4096);
// Holds only a pointer to the pixels; both objects have static storage, so contexts can share this
// icon without owning it.
const Icon kDefaultIcon{kIconPixels.data(), kIconPixels.size(), kIconSide, kIconSide};

// ---------------------------------------------------------------------------

std::string https_origin(const char* host) { return fmt::format("https://{}", host); }

std::string build_csp() {
  namespace d = deployment;
  // An array keeps the directives in the order written here. The script-src entry must stay, since
  // csp_with_hashes adds nothing to a policy without one.
  const std::pair<const char*, std::string> directives[] = {
      {"default-src", "'self'"},
      {"connect-src", "'self' blob: https: wss: http://localhost:* http://127.0.0.1:*"},
      {"script-src", "'self' " + https_origin(d::kGoogleSignInHost)},
      {"img-src", "'self' data: blob: https:"},
      {"media-src", "'self' data: blob:"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"frame-src", fmt::format("'self' blob: {} {} {}", https_origin(d::kMicrosoftSignInHost),
                                https_origin(d::kSecondWebAppHost),
                                https_origin(d::kProductWebHost))},
      {"worker-src", "'self' blob:"},
  };
  std::string csp;
  for (const auto& [name, sources] : directives) {
    if (!csp.empty()) csp += "; ";
    csp += name;
    csp += ' ';
    csp += sources;
  }
  return csp;
}

// Accepts "scheme://host[:port][/path]"; enough to catch a mistyped value.
bool is_absolute_url(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = url.substr(0, sep);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return false;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t colon = authority.rfind(':');
  // Without a colon the count is npos and the whole authority is the host. User info and bracketed
  // IPv6 addresses are refused.
  std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.find_first_of(" @[]") != std::string_view::npos) return false;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    // from_chars stops at the first non-digit, so the end check is what refuses "80x". An empty
    // port after the colon fails too.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return false;
  }
  return true;
}

Semver required_version(const char* text) {
  auto v = parse_semver(text);
  if (!v) throw std::runtime_error(fmt::format("invalid version: {}", text));
  return *v;
}

AppConfig build_config() {
  AppConfig c;
  c.product_name = "quendarimox.app";
  c.version = required_version(kVersion);
  c.identifier = "app.quendarimox.desktop";

  WindowConfig main;
  main.label = "main";
  main.create = false;  // the setup hook opens it
  main.url = "index.html";
  main.title = "Quendarimox.app";
  main.width = 1280;
  main.height = 820;
  main.min_width = 360;
  main.min_height = 480;
  main.drag_drop_enabled = false;  // drops reach the page as web drag-and-drop
  main.use_https_scheme = true;
  c.windows.push_back(std::move(main));

  c.csp = build_csp();

  if (!is_absolute_url(kDevUrl))
    throw std::runtime_error(fmt::format("invalid development URL: {}", kDevUrl));
  c.dev_url = kDevUrl;
  c.frontend_dist = "../../web/dist";
  c.bundle.icons = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png",       "icons/icon.icns", "icons/icon.ico"};
  c.bundle.rpm_release = "1";
  c.bundle.rpm_epoch = 0;
  c.bundle.macos_minimum_system_version = "10.13";
  c.bundle.ios_minimum_system_version = "15.0";
  c.bundle.android_min_sdk_version = 24;

  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  // The explicit array() keeps a single endpoint as a list of one.
  updater["endpoints"] = nlohmann::ordered_json::array(
      {fmt::format("https://{}/download/update.json", deployment::kProductWebHost)});
  updater["pubkey"] = deployment::kUpdaterPublicKey;
  updater["windows"] = nlohmann::ordered_json{{"installMode", "passive"}};
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["updater"] = std::move(updater);
  return c;
}

}  // namespace

std::string Semver::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Each pass takes one number off the front of s, and the first two also take a dot. "0.25.6" gives
// 0, 25 and 6; "1.2" fails for want of a second dot, and "1.2.3-beta" because text is left over.
std::optional<Semver> parse_semver(std::string_view s) {
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    std::size_t len = 0;
    while (len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
    if (len == 0 || (len > 1 && s[0] == '0')) return std::nullopt;  // no leading zeros
    auto [end, ec] = std::from_chars(s.data(), s.data() + len, parts[i]);
    if (ec != std::errc() || end != s.data() + len) return std::nullopt;  // overflow
    s.remove_prefix(len);
    if (i < 2) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return Semver{parts[0], parts[1], parts[2]};
}

// The first window with this label wins; null if there is none. The pointer refers into windows,
// so changing that vector can invalidate it.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string csp_with_hashes(const std::string& csp, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return csp;
  std::size_t start = 0;
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string::npos) end = csp.size();
    std::size_t name_begin = csp.find_first_not_of(" \t", start);
    // An empty directive, as between two semicolons, has its next name beyond end and is skipped.
    if (name_begin != std::string::npos && name_begin < end) {
      std::size_t name_end = csp.find_first_of(" \t;", name_begin);
      if (name_end == std::string::npos || name_end > end) name_end = end;
      // The whole name is compared, so "script-src-elem" doesn't match. Only the first script-src
      // is extended.
      if (std::string_view(csp).substr(name_begin, name_end - name_begin) == "script-src") {
        // Inserts after the last non-blank character before the semicolon. In "script-src 'self';
        // img-src *" end is 17 and so is insert_at, which puts the hashes between 'self' and the
        // semicolon.
        std::size_t insert_at = csp.find_last_not_of(" \t", end - 1) + 1;
        std::string extra;
        for (const std::string& h : hashes) {
          extra += ' ';
          extra += h;
        }
        std::string out = csp;
        out.insert(insert_at, extra);
        return out;
      }
    }
    // For the last directive end equals the size, so start passes it and the loop stops.
    start = end + 1;
  }
  // Without a script-src directive, scripts follow default-src; adding one
  // here would shut out the app's own scripts.
  return csp;
}

AppContext generated_context(std::unique_ptr<AssetProvider> assets) {
  AppContext ctx;
  ctx.config = build_config();
  ctx.assets = std::move(assets);
  ctx.default_window_icon = &kDefaultIcon;
  ctx.package.name = "quendarimox.app";
  ctx.package.version = required_version(kVersion);
  ctx.package.authors = "";
  ctx.package.description = "quendarimox.app \u2013 Desktop-App";
  ctx.package.crate_name = "torvik-mail";
  ctx.gate = build_permission_gate();
  return ctx;
}

}  // namespace qdx::config
