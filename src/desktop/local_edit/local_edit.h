// Files handed to a desktop program for editing and read back when the
// user has saved them.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qdx::desktop::local_edit {

inline constexpr const char* kDefaultEditName = "Dokument";
inline constexpr std::size_t kMaxEditNameChars = 150;

// Path separators, reserved and control characters become "_"; white space
// is trimmed; never empty; at most 150 characters. Dots stay.
std::string clean_edit_name(std::string_view name);

// Milliseconds since the epoch; 0 for a time before it.
std::uint64_t modified_ms(const struct timespec& t);

// A fresh folder below base named by the stamp in hex, made exclusively:
// a taken name moves on to the next stamp. A system error text on failure.
Result<std::filesystem::path, std::string> make_edit_folder(const std::filesystem::path& base,
                                                            unsigned __int128 stamp);

// The canonical path of a file inside the local-edit folder, or an error
// text: "Pfad nicht erlaubt" for one outside it, a link out included.
Result<std::filesystem::path, std::string> resolve_edit_path(std::string_view path);

// {"bytes":[...],"modified":n} with the file's whole content, read to its
// end, written as text directly. A system error text on failure.
Result<std::string, std::string> edit_state_with_bytes(const std::filesystem::path& file, std::uint64_t modified);
std::string edit_state_without_bytes(std::uint64_t modified);

}  // namespace qdx::desktop::local_edit
