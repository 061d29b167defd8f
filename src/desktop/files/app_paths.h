#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qdx::desktop::files {

// The application data folder: XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier. Nothing when no
// home folder is known.
std::optional<std::filesystem::path> app_data_dir();

// The user's home folder as HOME names it; nothing when HOME is unset or
// empty.
std::optional<std::filesystem::path> home_dir();

}  // namespace qdx::desktop::files
