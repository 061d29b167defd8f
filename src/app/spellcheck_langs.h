// Spell-check language tags for the web view.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qdx {

// Trimmed, "-" as "_", ASCII letters/digits/"_" only, at most 16 bytes,
// no duplicates, at most 4 tags.
std::vector<std::string> normalize_language_tags(std::vector<std::string> tags);
// From LANGUAGE, LC_ALL, LC_MESSAGES, LANG, then "en_US".
std::vector<std::string> locale_spellcheck_languages();
// Sub-folders (links to folders count), sorted; empty when unlistable.
std::vector<std::filesystem::path> list_subdirectories(const std::filesystem::path& dir);

}  // namespace qdx
