/*
 * Turns the user's locale variables into a short, clean list of spell-check tags, and lists the
 * sub-folders of a folder. Raw codes are collected first, most preferred first, then one
 * normalizing pass drops unusable or repeated ones and applies the limits.
 */
#include "app/spellcheck_langs.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/unicode_text.h"

namespace fs = std::filesystem;

namespace qdx {
namespace {

constexpr std::size_t kMaxTags = 4;
constexpr std::size_t kMaxTagBytes = 16;

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the language codes of one locale variable's value.
void add_codes(std::string_view value, std::vector<std::string>& out) {
  // "de_DE.UTF-8:en" gives "de_DE", "de" and "en": the encoding is cut off, and a code with a
  // region is followed by its bare language. "C.UTF-8" is reduced to "C" and skipped.
  for (;;) {
    auto colon = value.find(':');
    std::string_view piece = value.substr(0, colon);
    std::string_view code = piece.substr(0, piece.find_first_of(".@"));
    if (!code.empty() && code != "C" && code != "POSIX") {
      out.emplace_back(code);
      if (auto us = code.find('_'); us != std::string_view::npos) out.emplace_back(code.substr(0, us));
    }
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::string> normalize_language_tags(std::vector<std::string> tags) {
  std::vector<std::string> out;
  for (auto& raw : tags) {
    std::string tag(trim_unicode_space(raw));
    if (tag.empty()) continue;
    // Done before the checks, so "en-US" passes the character test and counts as a duplicate of
    // "en_US". Case is kept, so "en_us" would be a separate tag.
    std::replace(tag.begin(), tag.end(), '-', '_');
    if (tag.size() > kMaxTagBytes || !std::all_of(tag.begin(), tag.end(), is_tag_char)) continue;
    if (std::find(out.begin(), out.end(), tag) != out.end()) continue;
    out.push_back(std::move(tag));
    if (out.size() == kMaxTags) break;
  }
  return out;
}

std::vector<std::string> locale_spellcheck_languages() {
  std::vector<std::string> langs;
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !is_valid_utf8(v)) continue;
    add_codes(v, langs);
    // The first variable that yields a code decides; one holding just "C" yields none and the next
    // is tried.
    if (!langs.empty()) break;
  }
  // The fallback goes last and can fall to the limit of four: "de_DE:fr_FR" gives de_DE, de,
  // fr_FR, fr and no en_US.
  langs.emplace_back("en_US");
  return normalize_language_tags(std::move(langs));
}

std::vector<fs::path> list_subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one broken link is skipped without ending the loop, which
    // stops on ec.
    std::error_code sec;
    fs::path p = dir / it->path().filename();
    if (fs::is_directory(fs::status(p, sec))) out.push_back(std::move(p));
  }
  // path's operator< compares component by component.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qdx
