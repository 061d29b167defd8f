/*
 * Puts a desktop entry on disk and has the desktop's database of entries rebuilt.
 */
#include "desktop/desktop_entry/entry_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/process.h"

namespace qdx::desktop {

// Returns 0 or the errno of the first step that failed.
int write_text_file(const std::filesystem::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return errno;
  int e = write_all(fd.get(), text);
  // close can report a write error that came late, but must not hide an earlier one.
  if (!fd.close() && e == 0) e = errno;
  return e;
}

// The outcome is ignored, so a missing tool is no failure; limits.child bounds the wait.
void refresh_desktop_database(const std::filesystem::path& folder, const DesktopToolLimits& limits) {
  ProcessSpec spec{.program = "update-desktop-database",
                   .args = {folder.string()},
                   .input = ChildInput::Inherit,
                   .output = ChildOutput::Inherit,
                   .errors = ChildErrors::Inherit};
  (void)run_process(spec, ProcessLimits{.max = limits.child});
}

}  // namespace qdx::desktop
