/*
 * Derives the user's folders from environment variables on each call, without checking that they
 * exist.
 */
#include "desktop/files/app_paths.h"

#include <cstdlib>

#include "config/deployment.h"

namespace qdx::desktop::files {

std::optional<std::filesystem::path> app_data_dir() {
  constexpr const char* kIdentifier = config::deployment::kAppIdentifier;
  // An empty or relative value counts as unset, and HOME decides instead.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::filesystem::path(x) / kIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local/share" / kIdentifier;
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  // A relative HOME is accepted here, unlike in app_data_dir.
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace qdx::desktop::files
