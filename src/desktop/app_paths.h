#pragma once

#include <filesystem>
#include <optional>

namespace qdx {

// The application data folder: XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier. Nothing when no
// home folder is known.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace qdx
