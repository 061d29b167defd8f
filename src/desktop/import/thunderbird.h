// Thunderbird and Betterbird profiles: discovery, the file list offered for
// import, and confined reads of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qdx::desktop::import {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  // The first value of key, or nothing.
  const std::string* first(std::string_view key) const;
};
std::vector<IniSection> parse_profiles_ini(std::string_view text);

struct ThunderbirdProfile {
  std::string name;
  std::string path;
  bool is_default = false;
  std::string product;
};
struct ImportFile {
  std::string path;
  std::uint64_t size = 0;
};

std::vector<ThunderbirdProfile> discover_thunderbird_profiles();
// The discovered profile folder the text names, or the failure text.
Result<std::filesystem::path, std::string> resolve_thunderbird_profile(const std::string& profile);
bool import_file_allowed(std::string_view rel, std::uint64_t size);
std::vector<ImportFile> list_thunderbird_files(const std::filesystem::path& root);

// Answers of the commands: the value or the failure text.
Result<std::vector<ImportFile>, std::string> thunderbird_files(const std::string& profile);
Result<Bytes, std::string> thunderbird_read(const std::string& profile, const std::string& path);
Result<Bytes, std::string> thunderbird_read_signature(const std::string& profile, const std::string& file);

// The form in which prefs.js stores a string value.
std::string prefs_quoted(std::string_view s);
// Whether a line of prefs.js names file as a signature file.
bool prefs_names_signature(std::string_view prefs, std::string_view file);

// Sorted ascending by the bytes of the path, stable.
void sort_import_files(std::vector<ImportFile>& files);
OrderedJson profiles_json(const std::vector<ThunderbirdProfile>& profiles);
OrderedJson files_json(const std::vector<ImportFile>& files);

constexpr std::uint64_t kMaxImportRead = 1'992'294'400;  // 1900 MiB
constexpr std::uint64_t kMaxSignatureFile = 1'048'576;

}  // namespace qdx::desktop::import
