// Writing the desktop files and telling the desktop about them.
#pragma once

#include <filesystem>
#include <string_view>

#include "desktop/files/limits.h"

namespace qdx::desktop::files {

// Replaced whole (0666 before the umask): a reader or a crash never meets
// half an entry, and a link in its place is replaced. 0 or the errno.
int write_text_file(const std::filesystem::path& path, std::string_view text);

// "update-desktop-database <folder>" with our standard streams; killed with
// its group when it overstays. Its outcome does not matter to callers.
void refresh_desktop_database(const std::filesystem::path& folder, const DesktopToolLimits& limits);

}  // namespace qdx::desktop::files
