/*
 * Pins the generated application context value by value, then checks the helpers around it with
 * small tables. The context tests read one shared const context, built on first use over stub
 * assets, so they can run in any order. Expected host names and the updater key come from the
 * deployment constants, while sizes, labels and versions are written out here and must be changed
 * together with the configuration. The policy text is checked first as generated and then again as
 * the input of the hash insertion, so a change to its directives touches both tests.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/deployment.h"

namespace {

using qdx::config::AppContext;

// Serves a single page and no script hashes, so nothing here depends on a built web frontend. The
// hash list is a member because script_hashes() returns a reference that has to stay valid after
// the call.
class StubAssets : public qdx::config::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/index.html") return std::string("<html></html>");
    return std::nullopt;
  }
  const std::vector<std::string>& script_hashes() const override { return hashes_; }

 private:
  std::vector<std::string> hashes_;
};

const AppContext& context() {
  // A function-local static is built once, on the first call, and stays alive for every later
  // test. Being const, it cannot carry changes from one test into the next.
  static const AppContext ctx = qdx::config::generated_context(std::make_unique<StubAssets>());
  return ctx;
}

std::string origin(const char* host) { return fmt::format("https://{}", host); }

TEST(GeneratedContext, IdentityAndPackage) {
  const AppContext& ctx = context();
  EXPECT_EQ(ctx.config.product_name, "quendarimox.app");
  EXPECT_EQ(ctx.config.identifier, "app.quendarimox.desktop");
  EXPECT_EQ(ctx.config.version.text(), "0.25.6");
  EXPECT_EQ(ctx.config.version.minor, 25u);
  EXPECT_EQ(ctx.package.name, "quendarimox.app");
  EXPECT_EQ(ctx.package.version.text(), "0.25.6");
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.description, "quendarimox.app \xE2\x80\x93 Desktop-App");
  // The size is in bytes, not characters: 15 for the name, 1 space, 3 for the UTF-8 dash, 1 space
  // and 11 for "Desktop-App" make 31. A plain hyphen in place of the dash would give 29.
  EXPECT_EQ(ctx.package.description.size(), 31u);
  EXPECT_EQ(ctx.package.crate_name, "torvik-mail");
  EXPECT_EQ(ctx.config.dev_url, "http://localhost:5173/");
  EXPECT_EQ(ctx.config.frontend_dist, "../../web/dist");
  const auto& bundle = ctx.config.bundle;
  EXPECT_EQ(bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/64x64.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.png", "icons/icon.icns",
                                                     "icons/icon.ico"}));
  EXPECT_EQ(bundle.rpm_release, "1");
  EXPECT_EQ(bundle.rpm_epoch, 0u);
  EXPECT_EQ(bundle.macos_minimum_system_version, "10.13");
  EXPECT_EQ(bundle.ios_minimum_system_version, "15.0");
  EXPECT_EQ(bundle.android_min_sdk_version, 24u);
  // Asserted rather than expected, because the next line calls through the pointer.
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_TRUE(ctx.assets->get("/index.html"));
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_EQ(ctx.gate.allowed.size(), 123u);
}

TEST(GeneratedContext, OneMainWindowNotCreatedByShell) {
  const auto& cfg = context().config;
  ASSERT_EQ(cfg.windows.size(), 1u);
  const qdx::config::WindowConfig* w = cfg.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Quendarimox.app");
  EXPECT_EQ(w->width, 1280);
  EXPECT_EQ(w->height, 820);
  EXPECT_EQ(w->min_width, 360);
  EXPECT_EQ(w->min_height, 480);
  EXPECT_FALSE(w->drag_drop_enabled);
  EXPECT_TRUE(w->use_https_scheme);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->resizable && w->decorations && w->focus);
  // The flags are joined with "or" under EXPECT_FALSE, so a single one that is set fails the line.
  EXPECT_FALSE(w->centered || w->fullscreen || w->maximized || w->zoom_hotkeys_enabled);
  EXPECT_FALSE(w->dark_theme);
  // Labels are looked up by exact case, and an unknown label gives null instead of falling back to
  // some window.
  EXPECT_EQ(cfg.window("Main"), nullptr);
}

TEST(GeneratedContext, PolicyDirectivesInOrder) {
  namespace d = qdx::config::deployment;
  // The text is compared whole, so directive order and spacing count. Of the four placeholders the
  // first, in script-src, takes the Google host; the other three, in frame-src, take the
  // Microsoft, second web app and product hosts in that order.
  const std::string expected = fmt::format(
      "default-src 'self'; "
      "connect-src 'self' blob: https: wss: http://localhost:* http://127.0.0.1:*; "
      "script-src 'self' {}; "
      "img-src 'self' data: blob: https:; "
      "media-src 'self' data: blob:; "
      "style-src 'self' 'unsafe-inline'; "
      "frame-src 'self' blob: {} {} {}; "
      "worker-src 'self' blob:",
      origin(d::kGoogleSignInHost), origin(d::kMicrosoftSignInHost),
      origin(d::kSecondWebAppHost), origin(d::kProductWebHost));
  EXPECT_EQ(context().config.csp, expected);
}

TEST(CspWithHashes, AppendsToScriptSrcOnly) {
  const std::vector<std::string> two = {"'sha256-AAA='", "'sha256-BBB='"};
  struct Case {
    std::string csp;
    std::vector<std::string> hashes;
    std::string expected;
  };
  // Hashes go in behind the last source of script-src, each after one space. In the third case the
  // blank before the semicolon stays where it was, behind the new hash. With no script-src
  // directive, or no hashes, the policy comes back unchanged.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self' https://a; img-src data:", two,
       "default-src 'self'; script-src 'self' https://a 'sha256-AAA=' 'sha256-BBB='; img-src "
       "data:"},
      {"default-src 'self'; script-src 'self'", two,
       "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"script-src 'self' ; img-src data:", {"'sha256-C='"},
       "script-src 'self' 'sha256-C=' ; img-src data:"},
      // A directive whose name only begins with script-src is another directive.
      {"script-src-elem 'self'; default-src 'self'", two,
       "script-src-elem 'self'; default-src 'self'"},
      {"script-src 'self'", {}, "script-src 'self'"},
  };
  for (const Case& c : cases) EXPECT_EQ(qdx::config::csp_with_hashes(c.csp, c.hashes), c.expected);

  const std::string real = qdx::config::csp_with_hashes(context().config.csp, two);
  EXPECT_NE(real.find(fmt::format("script-src 'self' {} 'sha256-AAA=' 'sha256-BBB='; img-src",
                                  origin(qdx::config::deployment::kGoogleSignInHost))),
            std::string::npos);
  // Both hashes are 13 characters long, so each adds 14 with its space and the policy must grow by
  // exactly 28. This rules out a second insertion elsewhere, which the search above would miss.
  EXPECT_EQ(real.size(), context().config.csp.size() + 2 * (1 + two[0].size()));
}

TEST(GeneratedContext, UpdaterSettings) {
  const auto& plugins = context().config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const auto& updater = plugins.at("updater");
  // Doubled braces are format escapes for single ones. The comparison is on the dumped text, so
  // key order and the absence of spaces matter too.
  EXPECT_EQ(updater.dump(),
            fmt::format(R"({{"endpoints":["https://{}/download/update.json"],"pubkey":"{}",)"
                        R"("windows":{{"installMode":"passive"}}}})",
                        qdx::config::deployment::kProductWebHost,
                        qdx::config::deployment::kUpdaterPublicKey));
  EXPECT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
}

TEST(GeneratedContext, DefaultIconIsDrawnBadge) {
  const qdx::config::Icon* icon = context().default_window_icon;
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // Four bytes for each of 32 x 32 pixels make 4096. It is asserted because the lambda below
  // indexes the raw bytes without a bound of its own.
  ASSERT_EQ(icon->size, 4096u);
  // Pixels lie row by row, with alpha as the fourth byte: alpha(16, 2) reads index (2 * 32 + 16) *
  // 4 + 3 = 323.
  auto alpha = [&](unsigned x, unsigned y) { return icon->rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);     // rounded corner stays clear
  EXPECT_EQ(alpha(16, 2), 255);  // inside the badge
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(Semver, Parse) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Exactly three plain decimal numbers are accepted: no sign, no leading zero, no empty part, no
  // suffix. The last row has 20 digits and exceeds even 64 bits, so it must be refused and not
  // wrap around.
  const Case cases[] = {{"0.25.6", true},   {"10.0.1", true},   {"1.2", false},
                        {"1.2.3.4", false}, {"1.2.3-rc1", false}, {"1.2.3+b", false},
                        {"01.2.3", false},  {"1..3", false},    {"", false},
                        {"-1.2.3", false},  {"1.2.x", false},
                        {"99999999999999999999.0.0", false}};
  for (const Case& c : cases) EXPECT_EQ(qdx::config::parse_semver(c.text).has_value(), c.ok) << c.text;
  auto v = qdx::config::parse_semver("0.25.6");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->patch, 6u);
  EXPECT_EQ((qdx::config::Semver{1, 0, 12}.text()), "1.0.12");
}

}  // namespace
