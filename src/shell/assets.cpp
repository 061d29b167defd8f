/*
 * Serves the asset table built into the program. The constructor indexes it by path, and get()
 * unpacks one Brotli entry into a fresh string per call. serve_page() tries the candidate paths on
 * the provider it is given, without the sharing of AssetCache.
 */
#include <brotli/decode.h>

#include <string_view>
#include <unordered_map>

#include "shell/asset_cache.h"
#include "shell/embedded_assets.h"
#include "shell/shell.h"

namespace qdx::shell {
namespace {

class EmbeddedAssets final : public config::AssetProvider {
 public:
  EmbeddedAssets() {
    index_.reserve(embedded::kAssetCount);
    for (std::size_t i = 0; i < embedded::kAssetCount; ++i)
      index_.emplace(embedded::kAssets[i].path, i);
    for (std::size_t i = 0; i < embedded::kScriptHashCount; ++i)
      hashes_.emplace_back(embedded::kScriptHashes[i]);
  }

  std::optional<std::string> get(std::string_view path) const override {
    auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    const auto& a = embedded::kAssets[it->second];
    std::string out(a.raw_size, '\0');
    std::size_t n = out.size();
    // n goes in as the buffer's capacity and comes back as the bytes written, so output shorter
    // than raw_size is refused too.
    if (BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        n != a.raw_size)
      return std::nullopt;
    return out;
  }

  const std::vector<std::string>& script_hashes() const override { return hashes_; }

 private:
  // The keys only view the table's path text, which must outlive the index.
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::string> hashes_;
};

}  // namespace

std::unique_ptr<config::AssetProvider> embedded_asset_provider() {
  return std::make_unique<EmbeddedAssets>();
}

std::optional<std::string> serve_page(const config::AssetProvider& assets, std::string path,
                                      std::string* served_path) {
  for (const auto& c : page_candidates(path)) {
    if (auto body = assets.get(c)) {
      // Written only on a hit; after a miss the caller's string is unchanged.
      if (served_path) *served_path = c;
      return body;
    }
  }
  return std::nullopt;
}

}  // namespace qdx::shell
