/*
 * Start-up checks made against /proc, the portal description folders and the session bus, plus the
 * environment defaults that depend on them. Waiting for an earlier instance repeats a scan of
 * /proc until no namesake is left or time runs out. The portal check asks the bus first and falls
 * back on the description files when the portal is not running. Failed lookups are treated as "not
 * found", so none of these functions reports an error.
 */
#include "app/startup_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/bounded_file.h"
#include "base/glib_owner.h"
#include "base/unicode_text.h"
#include "platform/gdbus.h"

namespace fs = std::filesystem;

namespace qdx {
namespace {

// Through the descriptor: an ifstream read throws when a process ends
// between the open and the read of its comm (ESRCH).
std::optional<std::string> read_text(const fs::path& p) {
  auto f = BoundedFile::open(p);
  auto bytes = f.read_capped(4096);
  if (!bytes.ok()) return std::nullopt;
  std::string s(bytes->begin(), bytes->end());
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::uint32_t> owner_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

// The owner of a /proc entry stands for the user of that process. When neither entry can be read
// the result is empty, and the scan then matches by name alone.
std::optional<std::uint32_t> own_uid(std::uint32_t pid) {
  if (auto uid = owner_of(fs::path("/proc") / std::to_string(pid))) return uid;
  return owner_of("/proc/self");
}

// Accepts digits alone, so entries such as "self" are passed over. A number beyond 32 bits, such
// as "4294967296", makes from_chars report an error and is refused too.
std::optional<std::uint32_t> parse_pid(const std::string& name) {
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::uint32_t> find_same_name_processes(std::uint32_t own_pid, const std::string& own_name,
                                                    std::optional<std::uint32_t> own_uid,
                                                    const std::string& proc_root) {
  std::vector<std::uint32_t> found;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto pid = parse_pid(it->path().filename().string());
    // The caller's own entry carries the same name, so without this test the wait would run to its
    // limit every time.
    if (!pid || *pid == own_pid) continue;
    auto comm = read_text(it->path() / "comm");
    // comm ends in a newline, hence the trim. A process that ended since the listing has no
    // readable comm and is skipped.
    if (!comm || trim_unicode_space(*comm) != own_name) continue;
    if (own_uid) {
      auto uid = owner_of(it->path());
      if (!uid || *uid != *own_uid) continue;
    }
    found.push_back(*pid);
  }
  return found;
}

void wait_for_previous_instance(const StartupLimits& t) {
  auto comm = read_text("/proc/self/comm");
  if (!comm) return;
  // The name comes from comm and not from the program path because the kernel shortens comm to 15
  // bytes; both sides of the comparison are then shortened alike.
  const std::string name(trim_unicode_space(*comm));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // An unlistable /proc yields nothing, which also ends the wait.
    if (find_same_name_processes(pid, name, own_uid(pid)).empty()) return;
    // Tested after a scan, so there is at least one scan even with a limit of zero, and the wait
    // can overrun the limit by about one poll interval.
    if (std::chrono::steady_clock::now() - start >= t.previous_instance_max) return;
    std::this_thread::sleep_for(t.previous_instance_poll);
  }
}

bool has_portal_descriptions(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    // A missing or unreadable folder sets ec, which skips the loop, and the search goes on with
    // the next folder.
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".portal") return true;
  }
  return false;
}

const std::vector<fs::path>& portal_description_dirs() {
  static const std::vector<fs::path> dirs = {"/usr/share/xdg-desktop-portal/portals",
                                             "/usr/local/share/xdg-desktop-portal/portals"};
  return dirs;
}

bool has_portal_descriptions() { return has_portal_descriptions(portal_description_dirs()); }

// Looks for the backend interface, with "impl" in its name, in the semicolon-separated Interfaces
// line of each description.
bool describes_file_chooser(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".portal") continue;
      std::ifstream in(it->path());
      std::string line;
      while (std::getline(in, line)) {
        if (!line.starts_with("Interfaces=")) continue;
        std::string_view list(line);
        // 11 is the length of "Interfaces=". From "a;b;" the loop then takes "a" and "b", and the
        // closing semicolon leaves an empty list, which ends it. Whole entries are compared, so a
        // longer name that merely contains the interface does not match.
        list.remove_prefix(11);
        while (!list.empty()) {
          const std::size_t semi = list.find(';');
          if (trim_unicode_space(list.substr(0, semi)) == "org.freedesktop.impl.portal.FileChooser") return true;
          list.remove_prefix(semi == std::string_view::npos ? list.size() : semi + 1);
        }
      }
    }
  }
  return false;
}

// Makes at most two bus calls after connecting: NameHasOwner, then either a property read from the
// running portal or the list of startable names. Each has its own limit, so a silent bus can cost
// about twice that.
bool file_chooser_portal_usable(const std::vector<fs::path>& dirs, std::chrono::milliseconds limit) {
  constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
  // GDBus reads a timeout of -1 as its own default, so the value is kept at 1 ms or more.
  const int ms = static_cast<int>(std::max<std::int64_t>(1, limit.count()));
  GMainContext* ctx = g_main_context_new();
  auto bus = platform::open_private_session_bus(ctx);
  g_main_context_unref(ctx);
  if (!bus.ok()) return false;
  GDBusConnection* c = bus.value().get();
  // Failed or late calls come back as null, and their error details are dropped. The type makes
  // GDBus refuse a reply of another shape, so the unpacking below can rely on it.
  auto ask_bus = [&](const char* method, GVariant* args, const char* type) {
    return GVariantRef::adopt(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                                          G_DBUS_CALL_FLAGS_NONE, ms, nullptr, nullptr));
  };
  bool usable = false;
  auto owned = ask_bus("NameHasOwner", g_variant_new("(s)", kPortal), "(b)");
  // Stays FALSE when the first call fails, which leads to the list of startable names.
  gboolean has_owner = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) {
    // The running portal says itself whether a backend gives it a file chooser.
    auto version = GVariantRef::adopt(g_dbus_connection_call_sync(
        c, kPortal, "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.portal.FileChooser", "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, nullptr));
    // The version number itself is not read: a reply shows that the interface exists, an error
    // that it does not.
    usable = static_cast<bool>(version);
  } else if (auto names = ask_bus("ListActivatableNames", nullptr, "(as)")) {
    // Asking a portal that is not running would start it: its descriptions tell.
    GVariantIter* it = nullptr;
    g_variant_get(names.get(), "(as)", &it);
    const gchar* name = nullptr;
    bool activatable = false;
    // "&s" borrows each string from the reply, so there is nothing to free per entry, but name
    // must not be used after the loop.
    while (g_variant_iter_loop(it, "&s", &name))
      if (g_strcmp0(name, kPortal) == 0) activatable = true;
    g_variant_iter_free(it);
    // Being startable says nothing about a file chooser, so a description must name a backend for
    // it as well.
    usable = activatable && describes_file_chooser(dirs);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  return usable;
}

// Changes the process environment, which is not safe while other threads may read it, so call it
// before any are started.
void adjust_environment(bool portal_descriptions) {
  // Any value the user set wins, whatever its bytes: only unset variables
  // get our default.
  std::vector<std::pair<const char*, const char*>> add;
  if (!std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) add.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  if (portal_descriptions && !std::getenv("GTK_USE_PORTAL")) add.emplace_back("GTK_USE_PORTAL", "1");
  for (const auto& [name, value] : add) ::setenv(name, value, 0);
}

}  // namespace qdx
