#include "app/launch/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/launch/launch.h"
#include "base/sys_error.h"

namespace qdx::launch {
namespace {

void launch_take(Call& c) {
  c.reply(shell::Answer::ok_ordered(c.app() ? take_pending(*c.app()) : empty_take_answer()));
}

shell::Answer read_taken(Pending& pending, std::uint64_t index, bool attach) {
  Path path;
  {
    std::lock_guard lock(pending.taken_mu);
    const auto& list = attach ? pending.taken_attach : pending.taken_files;
    if (index >= list.size()) return shell::Answer::err_text("Datei nicht übergeben");
    path = list[index];
  }
  if (!attach && !launch_file_allowed(path)) return shell::Answer::err_text("Dateiart nicht erlaubt");
  auto unreadable = [](int e) { return shell::Answer::err_text("Datei nicht lesbar: " + system_error_text(e)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0) {
    // The status decides first: a missing file and a folder are told apart
    // by it, as the answer texts are.
    if (::stat(path.c_str(), &st) != 0) return unreadable(errno);
    if (!S_ISREG(st.st_mode)) return shell::Answer::err_text("Datei zu groß oder keine Datei");
    return unreadable(errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Status and content of the one opened file, so a swap in between
  // cannot slip another file in.
  if (::fstat(fd, &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxReadFile)
    return shell::Answer::err_text("Datei zu groß oder keine Datei");
  shell::Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      // The file grew since fstat: read on, within the limit.
      if (out.size() >= kMaxReadFile + 1) break;
      out.resize(std::min<std::size_t>(out.size() + 65536, kMaxReadFile + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxReadFile) return shell::Answer::err_text("Datei zu groß oder keine Datei");
  out.resize(got);
  return shell::Answer::bytes(std::move(out));
}

void launch_read(Call& c) {
  std::uint64_t index = c.index("index");
  bool attach = c.opt_boolean("attach").value_or(false);
  if (!c.ok()) return;
  auto pending = c.app() ? c.app()->state().get<Pending>() : nullptr;
  if (!pending) return c.reply(shell::Answer::err_text("nicht verfügbar"));
  c.reply(read_taken(*pending, index, attach));
}

constexpr CommandRow kRows[] = {
    {"launch_take", Run::Sync, launch_take},
    {"launch_read", Run::Sync, launch_read},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::launch
