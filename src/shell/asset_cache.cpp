/*
 * Finds assets through a map of weak references and asks the provider only when no caller still
 * holds the body; page() tries its candidates through get().
 */
#include "shell/asset_cache.h"

namespace qdx::shell {

std::vector<std::string> page_candidates(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string p(path.empty() ? std::string_view("index.html") : path);
  // "/a/b" gives "/a/b", "/a/b.html", "/a/b/index.html" and "/index.html".
  return {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
}

AssetCache::Body AssetCache::get(std::string_view path) {
  std::string key(path);
  {
    std::lock_guard lock(mu_);
    if (auto it = hits_.find(key); it != hits_.end())
      if (auto held = it->second.lock()) return held;
  }
  // Runs without the lock, so that unpacking does not hold up other lookups; hence the second
  // check below.
  auto raw = assets_.get(key);
  if (!raw) return nullptr;
  auto body = std::make_shared<const std::string>(std::move(*raw));
  std::lock_guard lock(mu_);
  // Two threads may have decompressed the same asset; the first one stays.
  auto& slot = hits_[std::move(key)];
  if (auto held = slot.lock()) return held;
  slot = body;
  return body;
}

std::optional<AssetCache::Page> AssetCache::page(std::string_view path) {
  for (auto& c : page_candidates(path))
    if (auto body = get(c)) return Page{std::move(c), std::move(body)};
  return std::nullopt;
}

}  // namespace qdx::shell
