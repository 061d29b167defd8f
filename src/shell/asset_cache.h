// The front end as the asset scheme serves it: an asset is decompressed on
// request, and requests that come while an answer still holds that copy
// share it. Once the web views have read it, it goes: the start page's
// bundles alone are megabytes, and unpacking one again for a later window
// costs milliseconds.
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
  // Only hits are noted: a page may ask for any path, and a miss costs the
  // provider a lookup, no decompression. So the map stays within the table.
  std::unordered_map<std::string, std::weak_ptr<const std::string>> hits_;
};

// The paths tried for a page request, in order.
std::vector<std::string> page_candidates(std::string_view path);

}  // namespace qdx::shell
