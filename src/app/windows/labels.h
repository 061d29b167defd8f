// Separate windows: kinds, labels, page queries and titles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qdx::app::windows {

inline constexpr double kMinWidth = 360;
inline constexpr double kMinHeight = 320;
inline constexpr double kMaxExtent = 10000;
inline constexpr double kMaxPosition = 50000;
inline constexpr std::size_t kMaxQuery = 4096;

bool check_window_kind(std::string_view kind);
// 900 x 800 for anything that is not a known kind.
std::pair<double, double> default_window_size(std::string_view kind);
bool check_window_key(std::string_view key);
bool check_window_query(std::string_view query, std::string_view kind);
std::string clean_window_title(std::string_view text);

// "lesen-" (at least 6 bytes) or "fenster-" (at least 8 bytes) at the start.
bool is_separate_label(std::string_view label);
// "lesen-" + key for mail, "fenster-" + key for the other kinds.
std::string window_label(std::string_view kind, std::string_view key);
// A label as this program makes it for kind: right prefix, valid key.
bool label_matches_kind(std::string_view label, std::string_view kind);

}  // namespace qdx::app::windows
