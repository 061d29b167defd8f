/*
 * Hands a document to the desktop's default program and fetches it back once it has been saved.
 * Opening writes the bytes into a fresh folder and answers with the file's path, which the caller
 * then passes to the read and done commands. Both resolve that path again with resolve_edit_path,
 * so one that leads out of the local-edit folder is refused. Done removes the file together with
 * its folder.
 */
#include "desktop/local_edit/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "desktop/files/cache_dir.h"
#include "desktop/files/file_names.h"
#include "desktop/local_edit/local_edit.h"
#include "shell/api/desktop.h"

namespace fs = std::filesystem;

namespace qdx::desktop::local_edit {
namespace {

// A clock set before 1970 gives 0 instead of wrapping to a huge stamp; make_edit_folder counts on
// from there if the name is taken.
unsigned __int128 now_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

shell::Answer open_for_editing(const std::string& raw_name, const Bytes& bytes, shell::DesktopServices& desktop) {
  // The name is cleaned first, so the type check sees exactly the name that gets written. A
  // refused type returns before any folder is made.
  std::string name = clean_edit_name(raw_name);
  // The default program opens it as it would an attachment, so the same
  // types are refused.
  if (!desktop::files::extension_allowed(name)) return shell::Answer::err_text("blocked");
  auto dir = make_edit_folder(files::app_cache_dir(files::kLocalEditDir), now_ns());
  if (!dir) return shell::Answer::err_text(dir.error());
  fs::path file = *dir / name;
  // write_file gives 0 or an errno. Mode 0600 keeps the content to the user's own account.
  if (int e = write_file(file.c_str(), bytes.data(), bytes.size(), 0600))
    return shell::Answer::err_text(system_error_text(e));
  // The opener gets the path's bytes; only the answer is made readable.
  if (auto r = desktop.open_path(file.string()); !r) return shell::Answer::err_text(r.error());
  return shell::Answer::ok(utf8_lossy(file.string()));
}

void local_edit_open(Call& c) {
  std::string name = c.text("name");
  Bytes bytes = c.bytes("bytes");
  if (!c.ok()) return;
  c.reply(open_for_editing(name, bytes, c.desktop()));
}

void local_edit_read(Call& c) {
  std::string path = c.text("path");
  bool with_bytes = c.boolean("withBytes");
  if (!c.ok()) return;
  auto file = resolve_edit_path(path);
  if (!file) return c.reply(shell::Answer::err_text(file.error()));
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return c.reply(shell::Answer::err_text(system_error_text(errno)));
  // The time is taken before the content is read. A save landing in between gives new bytes with
  // the old time, so the next call still reports a change.
  std::uint64_t modified = modified_ms(st.st_mtim);
  if (!with_bytes) return c.reply(shell::Answer::ok_json_text(edit_state_without_bytes(modified)));
  auto state = edit_state_with_bytes(*file, modified);
  if (!state) return c.reply(shell::Answer::err_text(state.error()));
  c.reply(shell::Answer::ok_json_text(std::move(state).value()));
}

void local_edit_done(Call& c) {
  std::string path = c.text("path");
  if (!c.ok()) return;
  auto file = resolve_edit_path(path);
  // A path that no longer resolves counts as done, so a repeated call succeeds.
  if (!file) return c.reply(shell::Answer::ok(nullptr));
  std::error_code ec;
  fs::path root = fs::canonical(files::app_cache_dir(files::kLocalEditDir), ec);
  fs::path folder = file->parent_path();
  // Strictly inside: the local-edit folder itself, or a path above it, stays.
  auto [r, f] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  // With root /a/edit, the file /a/edit/1f/x.txt leaves f at "1f" and the folder goes;
  // /a/edit/x.txt leaves f at the end and nothing is removed. A failed removal is not reported.
  if (!ec && r == root.end() && f != folder.end()) fs::remove_all(folder, ec);
  c.reply(shell::Answer::ok(nullptr));
}

constexpr CommandRow kRows[] = {
    {"local_edit_open", Run::Sync, local_edit_open},
    {"local_edit_read", Run::Sync, local_edit_read},
    {"local_edit_done", Run::Sync, local_edit_done},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::local_edit
