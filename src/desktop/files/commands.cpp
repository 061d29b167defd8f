/*
 * Offers clear_temp_files as a command, through a wrapper that ignores the call and has no result
 * to report.
 */
#include "desktop/files/commands.h"

#include "desktop/files/cache_dir.h"

namespace qdx::desktop::files {
namespace {

void clear_temp_files_command(Call&) { clear_temp_files(); }

constexpr CommandRow kRows[] = {
    {"clear_temp_files", Run::Sync, clear_temp_files_command},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::files
