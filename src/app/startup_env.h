// Start-up helpers that run before the shell exists.
#pragma once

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
void adjust_environment(bool portal_descriptions);

}  // namespace qdx
