/*
 * Answers the two launch commands: launch_take hands the pending request over as JSON, and
 * launch_read returns the bytes of one file from that hand-over. The web interface names a file by
 * its index, not by a path, so launch_read can reach only the lists that the latest take_pending
 * left in Pending. Before a first take those lists are empty and an index is refused.
 */
#include "app/launch/commands.h"

#include <sys/stat.h>

#include "app/launch/launch.h"
#include "base/bounded_file.h"
#include "base/sys_error.h"

namespace qdx::app::launch {
namespace {

void launch_take(Call& c) {
  c.reply(shell::Answer::ok_ordered(c.app() ? take_pending(*c.app()) : empty_take_answer()));
}

shell::Answer read_taken(Pending& pending, std::uint64_t index, bool attach) {
  Path path;
  {
    // The path is copied under the lock and the file is opened after its release, so a slow disk
    // does not hold up a launch_take that replaces the lists.
    std::lock_guard lock(pending.taken_mu);
    const auto& list = attach ? pending.taken_attach : pending.taken_files;
    if (index >= list.size()) return shell::Answer::err_text("Datei nicht übergeben");
    path = list[index];
  }
  // Attachments may have any extension, as in path_rule, which filters only the files list.
  if (!attach && !launch_file_allowed(path)) return shell::Answer::err_text("Dateiart nicht erlaubt");
  auto unreadable = [](int e) { return shell::Answer::err_text("Datei nicht lesbar: " + system_error_text(e)); };
  auto file = BoundedFile::open(path);
  // The status decides first: a missing file and a folder are told apart
  // by it, as the answer texts are.
  if (file.status_error() != 0) return unreadable(file.status_error());
  const struct stat& st = file.status();
  if (!file.is_open() && S_ISREG(st.st_mode)) return unreadable(file.open_error());
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxReadFile)
    return shell::Answer::err_text("Datei zu groß oder keine Datei");
  auto out = file.read_capped(kMaxReadFile);
  if (!out) return unreadable(out.error());
  // The file can grow after its status was taken, so the limit is tested again on the bytes read.
  if (out->size() > kMaxReadFile) return shell::Answer::err_text("Datei zu groß oder keine Datei");
  return shell::Answer::bytes(std::move(*out));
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

}  // namespace qdx::app::launch
