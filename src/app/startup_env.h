// Start-up helpers that run before the shell exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/limits.h"

namespace qdx {

// Blocks for at most about five seconds while another process of the same
// name and user still exists.
void wait_for_previous_instance(const StartupLimits& limits);
// Other processes with this name (and this user, when known), from /proc.
std::vector<std::uint32_t> find_same_name_processes(std::uint32_t own_pid, const std::string& own_name,
                                                    std::optional<std::uint32_t> own_uid,
                                                    const std::string& proc_root = "/proc");
bool has_portal_descriptions();
// The same test over the given portal folders, in order.
bool has_portal_descriptions(const std::vector<std::filesystem::path>& dirs);
// The folders of the desktop portal's descriptions, in the order searched.
const std::vector<std::filesystem::path>& portal_description_dirs();
// Whether GTK's file chooser can go through the desktop portal: the portal
// (org.freedesktop.portal.Desktop) runs and offers the file chooser, or it
// can be started and a description in dirs names a file-chooser backend.
// No session bus, or no answer within limit (per call), answers false.
bool file_chooser_portal_usable(const std::vector<std::filesystem::path>& dirs, std::chrono::milliseconds limit);
// Whether a description in dirs names the file-chooser backend interface.
bool describes_file_chooser(const std::vector<std::filesystem::path>& dirs);
// portal: whether GTK and GIO should go through the desktop portal.
void adjust_environment(bool portal);

}  // namespace qdx
