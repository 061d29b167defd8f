// The app cache folder and the named temporary folders inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qdx::desktop::files {

inline constexpr const char* kAttachmentsDir = "quendarimox-anhaenge";
inline constexpr const char* kSnipDir = "quendarimox-ausschnitt";
inline constexpr const char* kDragOutDir = "quendarimox-ziehen";
inline constexpr const char* kLocalEditDir = "quendarimox-bearbeiten";

// Never fails; the folder exists afterwards when the file system allows it.
std::filesystem::path app_cache_dir(std::string_view sub);

// Removes entries of dir whose name is not a staged id of at most max_age
// seconds (or more than one hour ahead of now).
void prune_temp_entries(const std::filesystem::path& dir, unsigned __int128 now_ns,
                        std::uint64_t max_age_s);
// The drag-out staging folder after removing what is older than max_age_s.
std::filesystem::path prune_drag_out_folder(std::uint64_t max_age_s);

// Whether p is root or lies below it, component by component (both as the
// caller made them, canonical for a real check).
bool path_within(const std::filesystem::path& root, const std::filesystem::path& p);

// A fresh staged entry name: the time in nanoseconds and a random number,
// both lower-case hex, joined by "-" (18c3a0f1e2d4b000-0a3f9b12).
std::string new_staged_id();
// Whether a name from the web interface has that form: 1 to 64 hex digits
// (either case) or "-", not starting with "-".
bool is_staged_id(std::string_view name);

// Removes the attachment and screenshot folders; ignores every error.
void cleanup_temp_folders();
// Body of the command clear_temp_files.
void clear_temp_files();

}  // namespace qdx::desktop::files
