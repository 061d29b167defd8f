// The table that the build step generates from the front-end folder.
#pragma once

#include <cstddef>

namespace qdx::shell::embedded {

struct Asset {
  const char* path;  // "/index.html"
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t raw_size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;
extern const char* const kScriptHashes[];  // sorted CSP hash sources
extern const std::size_t kScriptHashCount;

}  // namespace qdx::shell::embedded
