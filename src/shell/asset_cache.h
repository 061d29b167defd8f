// The front end as the asset scheme serves it: each asset decompressed on
// its first request and kept, so later requests cost a lookup and share the
// one decompressed copy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/app_context.h"

namespace qdx::shell {

class AssetCache {
 public:
  using Body = std::shared_ptr<const std::string>;
  struct Page {
    std::string path;  // the asset that answered
    Body body;
  };

  // The provider must outlive the cache.
  explicit AssetCache(const config::AssetProvider& assets) : assets_(assets) {}

  // Exactly this path, or null.
  Body get(std::string_view path);
  // The page lookup rule (see serve_page).
  std::optional<Page> page(std::string_view path);

 private:
  const config::AssetProvider& assets_;
  std::mutex mu_;
  // Only hits are kept: a page may ask for any path, and a miss costs the
  // provider a lookup, no decompression.
  std::unordered_map<std::string, Body> hits_;
};

// The paths tried for a page request, in order.
std::vector<std::string> page_candidates(std::string_view path);

}  // namespace qdx::shell
