#include "desktop/desktop_entry/entry_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"

namespace qdx::desktop {

int write_text_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int e = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

void refresh_desktop_database(const std::filesystem::path& folder, const DesktopToolLimits& limits) {
  ProcessSpec spec{.program = "update-desktop-database",
                   .args = {folder.string()},
                   .input = ChildInput::Inherit,
                   .output = ChildOutput::Inherit,
                   .errors = ChildErrors::Inherit};
  (void)run_process(spec, ProcessLimits{.max = limits.child});
}

}  // namespace qdx::desktop
