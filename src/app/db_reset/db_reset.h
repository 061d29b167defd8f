// Local database reset: the command leaves a marker, the next start moves
// the web view's IndexedDB folders into a backup before any view exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qdx::app::db_reset {

inline constexpr const char* kMarker = "datenbank-zuruecksetzen";
inline constexpr const char* kBackup = "Datenbank-Sicherung";

// Sub-folders (links to folders count), sorted; empty when unlistable.
std::vector<std::filesystem::path> list_subdirectories(const std::filesystem::path& dir);

// The IndexedDB folders in backup order.
std::vector<std::filesystem::path> reset_candidates(const std::filesystem::path& data_dir);

// Writes the marker; the error text when it could not be written.
std::optional<std::string> request_reset(const std::optional<std::filesystem::path>& data_dir);

// Runs only when the marker exists; never fails.
void reset_local_database_at_start(const std::filesystem::path& data_dir);

}  // namespace qdx::app::db_reset
