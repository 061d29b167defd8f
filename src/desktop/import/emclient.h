// eM Client export files in the usual folders of the home folder:
// locations, their file lists and confined reads of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/import/thunderbird.h"

namespace qdx::desktop::import {

struct SearchFolder {
  std::string label;
  std::filesystem::path folder;
};
std::vector<SearchFolder> emclient_search_folders();

bool emclient_folder_name(std::string_view name);
bool sniff_emclient_export(const std::filesystem::path& file);
bool emclient_file_allowed(std::string_view rel, std::uint64_t size, const std::filesystem::path& full,
                           bool settings_only);

struct EmClientLocation {
  std::filesystem::path folder;
  bool settings_only = false;
};
Result<EmClientLocation, std::string> resolve_emclient_location(const std::string& location);
std::vector<ImportFile> scan_emclient(const std::filesystem::path& root, bool settings_only);

// Answered in the profile shape, product "eM Client".
std::vector<ThunderbirdProfile> emclient_locations();
Result<std::vector<ImportFile>, std::string> emclient_files(const std::string& location);
Result<Bytes, std::string> emclient_read(const std::string& location, const std::string& path);

}  // namespace qdx::desktop::import
