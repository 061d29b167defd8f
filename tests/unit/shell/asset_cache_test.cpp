/*
 * Checks that answers held at the same time share one unpacked copy of an asset, and that the
 * cache does not keep the copy alive by itself. A counting provider supplies two assets, and the
 * tests compare body addresses and, where it matters, how often the provider was asked.
 */
#include "shell/asset_cache.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

namespace qdx::shell {
namespace {

// Counts how often each asset is unpacked.
class CountingAssets : public qdx::config::AssetProvider {
 public:
  // Counts before looking the path up, so a request for an unknown asset is counted too. The lock
  // is needed because one test asks from eight threads.
  std::optional<std::string> get(std::string_view path) const override {
    std::lock_guard lock(mu_);
    ++asked_[std::string(path)];
    if (path == "/index.html") return std::string("start");
    if (path == "/assets/app.js") return std::string(100000, 'j');
    return std::nullopt;
  }
  const std::vector<std::string>& script_hashes() const override { return hashes_; }
  int asked(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(path);
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, int> asked_;
  std::vector<std::string> hashes_;
};

TEST(AssetCache, AnswersHeldAtOnceShareOneCopy) {
  CountingAssets assets;
  AssetCache cache(assets);
  struct Row {
    const char* name;
    const char* request;
    const char* served;
  } rows[] = {
      {"first request of a script", "/assets/app.js", "/assets/app.js"},
      {"the same script again", "/assets/app.js", "/assets/app.js"},
      {"a page path falling back to the start page", "/mail/inbox", "/index.html"},
      {"another page path, same start page", "/settings", "/index.html"},
      {"the start page by name", "/index.html", "/index.html"},
  };
  // The answers are held, as the web views hold them while they read.
  std::vector<AssetCache::Body> held;
  // Bare addresses are enough to compare because held keeps the bodies alive, so no address can be
  // reused by a later copy.
  std::map<std::string, const std::string*> first_copy;
  for (const auto& r : rows) {
    auto page = cache.page(r.request);
    ASSERT_TRUE(page) << r.name;
    EXPECT_EQ(page->path, r.served) << r.name;
    // Inserts only for a path not met before; later rows get the first row's address back and must
    // match it.
    auto [it, fresh] = first_copy.try_emplace(page->path, page->body.get());
    EXPECT_EQ(it->second, page->body.get()) << r.name;
    held.push_back(std::move(page->body));
  }
  EXPECT_EQ(assets.asked("/assets/app.js"), 1);
  EXPECT_EQ(assets.asked("/index.html"), 1);
  EXPECT_FALSE(cache.page("/mail/inbox/index.html") == std::nullopt);
  // Unlike page(), get() does not fall back to the start page.
  EXPECT_EQ(cache.get("/nothing"), nullptr);
}

TEST(AssetCache, LetsGoOfAnAssetOnceNoAnswerHoldsIt) {
  CountingAssets assets;
  AssetCache cache(assets);
  // The returned owner is a temporary that dies with this statement, leaving only the weak pointer
  // to watch the copy.
  std::weak_ptr<const std::string> first = cache.get("/assets/app.js");
  // Nothing keeps the unpacked script after its reader: a later request
  // unpacks it again rather than the process carrying it for good.
  EXPECT_TRUE(first.expired());
  auto again = cache.get("/assets/app.js");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, std::string(100000, 'j'));
  EXPECT_EQ(assets.asked("/assets/app.js"), 2);
  // While again is held the copy is shared, so the count stays at 2: one for the dropped copy, one
  // for this.
  EXPECT_EQ(cache.get("/assets/app.js").get(), again.get());
  EXPECT_EQ(assets.asked("/assets/app.js"), 2);
}

TEST(AssetCache, ThreadsAskingAtOnceGetOneCopy) {
  CountingAssets assets;
  AssetCache cache(assets);
  // Sized up front so that each thread writes only its own slot and needs no lock; the slots also
  // hold the bodies until they are compared.
  std::vector<AssetCache::Body> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = cache.get("/assets/app.js"); });
  for (auto& t : threads) t.join();
  for (const auto& b : seen) EXPECT_EQ(b.get(), seen[0].get());
  EXPECT_EQ(cache.get("/assets/app.js").get(), seen[0].get());
}

}  // namespace
}  // namespace qdx::shell
