/*
 * Handlers for opening, saving and revealing an attachment, bound to their command names by the
 * table near the end. Opening writes the request body into a folder of its own in the app cache
 * and passes that copy to the desktop's opener. Saving asks for a target in a dialog, writes it
 * from the blocking pool and records the path in SavedFiles. Revealing accepts only paths found in
 * that record, so a save must have succeeded earlier in the same run. The record is shared between
 * threads and is touched only under its mutex.
 */
#include "desktop/attachments/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "desktop/files/file_names.h"
#include "desktop/files/raw_request.h"
#include "desktop/attachments/saved_files.h"
#include "commands/answer_once.h"
#include "desktop/files/cache_dir.h"
#include "runtime/runtime.h"
#include "shell/api/desktop.h"

namespace fs = std::filesystem;

namespace qdx::desktop::attachments {
namespace {

constexpr __int128 kNsPerSec = 1'000'000'000;
constexpr __int128 kCopyMaxAgeNs = 86'400 * kNsPerSec;
constexpr const char* kNotAllowed = "Pfad nicht erlaubt";

// Wall-clock time, because it is compared with file modification times; a monotonic clock counts
// from another zero.
__int128 now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return __int128(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

std::string errno_text(int err) { return system_error_text(err); }
std::string error_code_text(const std::error_code& ec) { return system_error_text(ec.value()); }

// The opener gets the path's raw bytes, while the answer carries a lossy UTF-8 form, so the two
// can differ for an unusual cache path.
shell::Answer open_copy(const std::string& name, const Bytes& bytes, shell::DesktopServices& desktop) {
  fs::path dir = files::app_cache_dir(files::kAttachmentsDir);
  // Old copies go before the new folder exists. A copy handed to another program therefore stays
  // on disk for at least a day.
  prune_attachment_copies(dir, now_ns());
  fs::path file = dir / files::new_staged_id() / name;
  if (!file.has_parent_path()) return shell::Answer::err_text("Ordner fehlt");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return shell::Answer::err_text(error_code_text(ec));
  // canonical() resolves links and needs an existing path, so both calls come after
  // create_directories. The check then compares real locations, and nothing is written if the new
  // folder resolves to somewhere outside the cache folder.
  fs::path base = fs::canonical(dir, ec);
  if (ec) return shell::Answer::err_text(error_code_text(ec));
  fs::path copy = fs::canonical(file.parent_path(), ec);
  if (ec) return shell::Answer::err_text(error_code_text(ec));
  if (!files::path_within(base, copy)) return shell::Answer::err_text(kNotAllowed);
  // Mode 0600 keeps the copy readable by the user alone.
  if (int e = write_file(file.c_str(), bytes.data(), bytes.size(), 0600))
    return shell::Answer::err_text(errno_text(e));
  if (auto r = desktop.open_path(file.string()); !r) return shell::Answer::err_text(r.error());
  return shell::Answer::ok(utf8_lossy(file.string()));
}

// Writing the copy and asking the opener block: the row runs on the
// blocking pool.
void open_attachment(Call& c) {
  // The extension is checked before the body is taken, so a blocked name is refused without
  // touching the bytes.
  std::string name = files::file_name_of(c);
  if (!files::extension_allowed(name)) return c.reply(shell::Answer::err_text("blocked"));
  auto body = files::take_body(c);
  if (!body) return c.reply(shell::Answer::err_text(body.error()));
  c.reply(open_copy(name, *body, c.desktop()));
}

// An empty result means no folder is proposed to the dialog. GLib owns both strings, so neither is
// freed.
std::string download_folder() {
  const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const char* home = g_get_home_dir();
  // GLib names the home folder for a folder the user-dirs file leaves out.
  if (!dl || (home && fs::path(dl).lexically_normal() == fs::path(home).lexically_normal())) return {};
  return dl;
}

// Runs on the blocking pool after the dialog has closed. If the app is gone by then, the file is
// still written but its path is not recorded. A failed write records nothing either, so that path
// cannot be revealed.
shell::Answer save_to(const std::string& path, const Bytes& bytes, const std::shared_ptr<shell::App>& app) {
  if (auto w = write_file_replacing(path, bytes); !w) return shell::Answer::err_text(w.error());
  if (auto saved = app ? app->state().get<SavedFiles>() : nullptr) {
    std::lock_guard lock(saved->mu);
    saved->paths.insert(path);
  }
  return shell::Answer::ok_ordered(save_answer(path));
}

// Everything needed from the call is read before its responder is taken; up to there errors go
// through c.reply, afterwards through the shared answer object.
void save_attachment(Call& c) {
  std::string name = files::file_name_of(c);
  std::shared_ptr<shell::Window> parent = c.window();
  if (!c.ok()) return;
  auto body = files::take_body(c);
  if (!body) return c.reply(shell::Answer::err_text(body.error()));
  std::shared_ptr<shell::App> app = c.app();
  if (!app) return c.reply(shell::Answer::err_text("channel closed"));
  shell::FileDialogOptions options;
  options.folder = download_folder();
  options.file_name = name;
  options.filters = save_filters(name);
  // The answer comes after this handler has returned, so the responder moves into an object that
  // the dialog callback and the pool job both hold.
  auto once = std::make_shared<AnswerOnce>(c.take_responder(), "channel closed");
  // Shared so that copying the callbacks does not copy the attachment.
  auto bytes = std::make_shared<Bytes>(std::move(body).value());
  // A weak reference, so a dialog left open does not keep the app alive.
  std::weak_ptr<shell::App> weak = app;
  app->desktop().show_save_dialog(
      std::move(parent), std::move(options), [once, bytes, weak](shell::FileDialogResult r) {
        if (!r) return (*once)(shell::Answer::err_text(r.error()));
        if (r->empty()) return (*once)(shell::Answer::ok(nullptr));
        // The write may take long; the GUI thread only hands it on.
        std::string path = r->front();
        rt::spawn_blocking([once, bytes, weak, path] { (*once)(save_to(path, *bytes, weak.lock())); });
      });
}

// The recorded paths are scanned rather than looked up, because same_path also accepts spellings
// that differ in their slashes.
void reveal_attachment(Call& c) {
  std::string path = c.text("path");
  if (!c.ok()) return;
  auto saved = c.app() ? c.app()->state().get<SavedFiles>() : nullptr;
  if (!saved) return c.reply(shell::Answer::err_text(kNotAllowed));
  bool found = false;
  {
    // The lock covers only the scan, so a save finishing on the pool does not wait for the file
    // system or the file manager.
    std::lock_guard lock(saved->mu);
    for (const std::string& p : saved->paths)
      if (same_path(p, path)) {
        found = true;
        break;
      }
  }
  if (!found) return c.reply(shell::Answer::err_text(kNotAllowed));
  // Fails with ENOENT, for instance, when the file was deleted after saving. The result is
  // malloc'ed, hence the copy and the free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return c.reply(shell::Answer::err_text(errno_text(errno)));
  std::string canonical = real;
  std::free(real);
  // The file manager answers later; the GUI thread does not wait for it.
  auto once = std::make_shared<AnswerOnce>(c.take_responder(), shell::kNoGuiText);
  c.desktop().reveal_item_in_dir(canonical, [once](Result<Unit, std::string> r) {
    (*once)(r ? shell::Answer::ok(nullptr) : shell::Answer::err_text(r.error()));
  });
}

constexpr CommandRow kRows[] = {
    {"open_attachment", Run::Pool, open_attachment},
    {"save_attachment", Run::Async, save_attachment},
    {"reveal_attachment", Run::Sync, reveal_attachment},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

// Compares component by component without asking the file system: "/a//b/" equals "/a/b", but
// "a/b" does not, and "." or ".." count as ordinary names.
bool same_path(std::string_view a, std::string_view b) {
  // Cuts the next component off the front of s. An empty part means that s is used up, which is
  // what ends the loop below.
  auto next = [](std::string_view& s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    std::size_t end = s.find('/');
    std::string_view part = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return part;
  };
  if (a.starts_with('/') != b.starts_with('/')) return false;
  while (true) {
    std::string_view pa = next(a), pb = next(b);
    if (pa != pb) return false;
    if (pa.empty()) return true;
  }
}

void prune_attachment_copies(const fs::path& dir, __int128 now) {
  std::error_code ec;
  // A folder that does not exist yet sets ec, and there is nothing to remove.
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat st;
    // lstat does not follow links, so a link to a folder is seen as a link and skipped below.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // In 64 bits this product would overflow for times after the year 2262, which a file may
    // carry.
    __int128 mtime = __int128(st.st_mtim.tv_sec) * kNsPerSec + st.st_mtim.tv_nsec;
    // A folder exactly 86,400 seconds old stays; one a nanosecond older goes.
    if (mtime > now || now - mtime <= kCopyMaxAgeNs || !S_ISDIR(st.st_mode)) continue;
    std::error_code rm;
    // An error here is dropped so that one stubborn folder does not stop the rest from being
    // cleared.
    fs::remove_all(it->path(), rm);
  }
}

OrderedJson save_answer(const std::string& path) {
  OrderedJson out = OrderedJson::object();
  out["path"] = utf8_lossy(path);
  out["folder"] = utf8_lossy(fs::path(path).parent_path().string());
  return out;
}

// "Bericht.PDF" gives "pdf" and "a.tar.gz" gives "gz"; "README", ".profile" and "name." give no
// filter.
std::vector<shell::FileFilter> save_filters(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return {};
  for (char ch : ext)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return {};
  ext = to_ascii_lower(ext);
  return {shell::FileFilter{ext, {ext}}};
}

Result<Unit, std::string> write_file_replacing(const fs::path& requested, const Bytes& bytes) {
  // Through a link the file it names is replaced, not the link.
  fs::path path = requested;
  std::error_code ec;
  if (fs::is_symlink(requested, ec)) {
    fs::path target = fs::canonical(requested, ec);
    if (!ec) path = target;
  }
  struct stat old;
  // The replacement is a new file, so the old one's permission bits are carried over; 0666 is for
  // a path that does not exist yet.
  const int mode = ::stat(path.c_str(), &old) == 0 ? static_cast<int>(old.st_mode & 07777) : 0666;
  int e = replace_file(path.c_str(), bytes.data(), bytes.size(), mode);
  // A folder that takes no new file may still hold one the user may write:
  // that one is written in place.
  if (e == EACCES) e = write_file(path.c_str(), bytes.data(), bytes.size(), mode);
  // An error other than EACCES is reported without trying the write in place.
  if (e) return err(errno_text(e));
  return Unit{};
}

}  // namespace qdx::desktop::attachments
