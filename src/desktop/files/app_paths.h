#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace qdx::desktop::files {

// The application data folder: XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier. Nothing when no
// home folder is known.
std::optional<std::filesystem::path> app_data_dir();

// The user's home folder as HOME names it; nothing when HOME is unset or
// empty.
std::optional<std::filesystem::path> home_dir();

// The speech model of local dictation: "whisper/ggml-base-q5_1.bin" in the
// application data folder, computed anew on each call; the failure text
// when that folder is unknown.
Result<std::filesystem::path, std::string> dictation_model_path();

}  // namespace qdx::desktop::files
