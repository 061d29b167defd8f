// The embedded front end: the page lookup rule and the real table.
#include <map>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "shell/shell.h"

namespace {

// Runs the page lookup against a small in-memory map of paths, then reads the asset table built
// into the program. The fake provider knows only exact, case-sensitive keys and answers nullopt
// for others, so a fallback seen in the first test must come from serve_page, which also reports
// the path it settled on. The second test asks the real provider directly, without that lookup.
class FakeAssets : public qdx::config::AssetProvider {
 public:
  explicit FakeAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    return it == files_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const std::vector<std::string>& script_hashes() const override { return hashes_; }

 private:
  std::map<std::string, std::string> files_;
  std::vector<std::string> hashes_;
};

TEST(ServePage, LookupOrder) {
  FakeAssets assets({{"/index.html", "start"},
                     {"/about.html", "about"},
                     {"/docs/index.html", "docs"},
                     {"/assets/app.js", "js"}});
  struct Row {
    const char* name;
    const char* path;
    const char* served;
  } rows[] = {
      {"empty path is the start page", "", "/index.html"},
      {"root is the start page", "/", "/index.html"},
      {"exact file", "/assets/app.js", "/assets/app.js"},
      {"with .html", "/about", "/about.html"},
      {"folder index", "/docs", "/docs/index.html"},
      {"unknown page path falls back", "/mail/inbox/42", "/index.html"},
      {"letter case counts", "/Index.html", "/index.html"},
      {"case differs in a file", "/ABOUT.html", "/index.html"},
  };
  for (const auto& r : rows) {
    std::string served;
    auto body = qdx::shell::serve_page(assets, r.path, &served);
    // Unknown paths get a body too, because the map holds /index.html.
    ASSERT_TRUE(body) << r.name;
    EXPECT_EQ(served, r.served) << r.name;
  }
}

TEST(EmbeddedAssets, CarriesThePageAndScriptHashes) {
  auto assets = qdx::shell::embedded_asset_provider();
  auto index = assets->get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("Quendarimox.app"), std::string::npos);
  // Asked directly, a path in the wrong case is a miss; the start page fallback belongs to
  // serve_page.
  EXPECT_FALSE(assets->get("/INDEX.html"));
  // An empty list would let the loop and the sort check below pass without testing anything.
  ASSERT_FALSE(assets->script_hashes().empty());
  for (const auto& h : assets->script_hashes()) {
    // 8 characters for 'sha256- with its opening quote, 44 for the base64 of a 32-byte digest and
    // 1 for the closing quote make 53.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_EQ(h.rfind("'sha256-", 0), 0u) << h;
  }
  EXPECT_TRUE(std::is_sorted(assets->script_hashes().begin(), assets->script_hashes().end()));
}

}  // namespace
