// Path and text helpers shared by the importers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::desktop::import {

namespace fs = std::filesystem;

// Absolute, with every symbolic link resolved; nothing when a component is
// missing or unreadable.
std::optional<fs::path> resolve_path(const fs::path& p);
// p is root or lies below it, compared component by component.
bool path_within(const fs::path& root, const fs::path& p);
// The path as UTF-8 text, ill-formed bytes as U+FFFD.
std::string path_text(const fs::path& p);

// The lines of a settings file: split at "\n", each trimmed of white space
// at both ends (so a "\r" before the "\n" goes too). Text must be UTF-8.
std::vector<std::string_view> trimmed_lines(std::string_view text);

enum class EntryKind { File, Folder, Other };
struct DirEntry {
  std::string name;
  EntryKind kind;  // symbolic links are Other: never followed
  std::uint64_t size;
};
// The entries of folder in the order the system lists them; entries whose
// status cannot be taken are skipped. False when the folder cannot be
// listed. With need_size false a file's size is only filled when the
// listing had to query its status anyway.
bool list_folder(const fs::path& folder, const std::function<bool(const DirEntry&)>& each, bool need_size = true);

}  // namespace qdx::desktop::import
