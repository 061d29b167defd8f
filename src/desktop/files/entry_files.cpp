/*
 * Passes the writing of an entry and the refresh of the desktop database on to the base helpers.
 */
#include "desktop/files/entry_files.h"

#include "base/fd.h"
#include "base/process.h"

namespace qdx::desktop::files {

int write_text_file(const std::filesystem::path& path, std::string_view text) {
  return replace_file(path.c_str(), text, 0666);
}

void refresh_desktop_database(const std::filesystem::path& folder, const DesktopToolLimits& limits) {
  // The folder is an argument of its own, so blanks in it need no quoting; limits.child bounds the
  // run.
  ProcessSpec spec{.program = "update-desktop-database",
                   .args = {folder.string()},
                   .input = ChildInput::Inherit,
                   .output = ChildOutput::Inherit,
                   .errors = ChildErrors::Inherit};
  (void)run_process(spec, ProcessLimits{.max = limits.child});
}

}  // namespace qdx::desktop::files
