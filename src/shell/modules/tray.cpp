/*
 * Shows tray icons through an indicator library loaded at run time and serves the page commands
 * for them. tray_module checks a command's arguments, then goes to the host, which keeps icons by
 * text id, or to one icon found by resource id. Icons touch the library on the GUI thread; setters
 * called elsewhere post themselves there and return before the work is done. A starting icon also
 * waits for its item to appear on the session bus and then registers it with the tray watcher if
 * still needed. Retiring an icon ends the wait and drops the indicator, and may happen more than
 * once.
 */
#include "shell/modules/tray.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/glib_owner.h"
#include "shell/core.h"
#include "shell/modules/args.h"
#include "shell/modules/image.h"

namespace qdx::shell {

// The few functions of the library, declared from their documented C
// signatures; an AppIndicator is a GObject.
struct TrayHost::Lib {
  using New = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
  using SetStatus = void (*)(GObject*, int status);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetText = void (*)(GObject*, const gchar*);
  using SetLabel = void (*)(GObject*, const gchar* label, const gchar* guide);
  using SetIconFull = void (*)(GObject*, const gchar* icon_name, const gchar* icon_desc);

  // Enum values of the library, written out as plain ints because its header is not included.
  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusPassive = 0;
  static constexpr int kStatusActive = 1;

  void* handle = nullptr;
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetText set_title = nullptr;
  SetLabel set_label = nullptr;
  SetIconFull set_icon_full = nullptr;

  Lib() {
    // The first name that loads wins. If neither does, handle and the function pointers stay null,
    // and unavailable() reports that before create() builds an icon.
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle) break;
    }
    if (!handle) return;
    // dlsym gives null for a missing symbol; complete() tests the six pointers together, so no
    // icon is made with only some of them.
    create = reinterpret_cast<New>(dlsym(handle, "app_indicator_new"));
    set_status = reinterpret_cast<SetStatus>(dlsym(handle, "app_indicator_set_status"));
    set_menu = reinterpret_cast<SetMenu>(dlsym(handle, "app_indicator_set_menu"));
    set_title = reinterpret_cast<SetText>(dlsym(handle, "app_indicator_set_title"));
    set_label = reinterpret_cast<SetLabel>(dlsym(handle, "app_indicator_set_label"));
    set_icon_full = reinterpret_cast<SetIconFull>(dlsym(handle, "app_indicator_set_icon_full"));
  }
  // The library stays loaded: its types are registered with GObject for good.
  bool complete() const { return create && set_status && set_menu && set_title && set_label && set_icon_full; }
};

namespace {

// Object-path elements allow letters, digits and "_" only.
std::string path_safe(std::string_view id) {
  std::string out;
  // Each byte outside the allowed set becomes one underscore, so "tray-1" gives "tray_1" and a
  // two-byte UTF-8 letter gives "__". An empty id gives "_", because a path element may not be
  // empty.
  for (char c : id) out += g_ascii_isalnum(c) ? c : '_';
  return out.empty() ? "_" : out;
}

// Yields "tray-1", "tray-2" and so on for icons made without an id. create() still checks the
// result against the ids in use, since a caller may have picked such a name.
std::string next_tray_id() {
  static std::atomic<std::uint64_t> n{1};
  return fmt::format("tray-{}", n++);
}

std::string default_icon_dir() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // A relative or unset runtime directory is passed over for the temp directory. That one is
  // shared between users, so the user id in the name keeps their folders apart: user 1000 gets
  // "quendarimox-tray-1000".
  std::string base = runtime && *runtime == '/' ? runtime : g_get_tmp_dir();
  return base + "/quendarimox-tray-" + std::to_string(::getuid());
}

// The signal carries a bare pointer to the icon, which is why retire() disconnects by that same
// pointer. The flag tells on_exported() that the library has already registered the item.
void on_connection_changed(GObject*, gboolean connected, gpointer self) {
  static_cast<TrayImpl*>(self)->connected_ = connected;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether the library has put its item on the bus. GDBus offers no lookup;
// exporting the item's interface at the same path fails while it is there.
// Ours is gone again before the loop can hand it a call.
std::optional<bool> item_exported(GDBusConnection* bus, const std::string& path) {
  // Parsed once and kept for the life of the process. The node owns its interfaces, so the one
  // needed gets its own reference before the node is released.
  static GDBusInterfaceInfo* info = [] {
    GDBusNodeInfo* node =
        g_dbus_node_info_new_for_xml("<node><interface name='org.kde.StatusNotifierItem'/></node>", nullptr);
    GDBusInterfaceInfo* i = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return i;
  }();
  qdx::GErrorOwner err;
  // A nonzero id means the path was still free, so the library has not exported its item yet; the
  // probe is withdrawn at once to leave the path to it.
  guint id = g_dbus_connection_register_object(bus, path.c_str(), info, nullptr, nullptr, nullptr, err.out());
  if (id) {
    g_dbus_connection_unregister_object(bus, id);
    return false;
  }
  // Only "exists" proves the item is there. Another error says nothing either way, and the empty
  // result makes the wait give up.
  if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_EXISTS)) return true;
  return std::nullopt;
}

// Ready once the library has exported the item: checked on each turn of
// the loop, so right after the library's own callback has run.
struct ExportWait {
  // Must stay the first member: g_source_new allocates the whole struct and hands it back as a
  // GSource pointer. That memory is zeroed but no C++ constructor runs, so the path is held by
  // pointer and the fields are filled in by start().
  GSource source;
  GDBusConnection* bus;
  std::string* path;
  bool gave_up;
};

gboolean export_ready(GSource* s) {
  auto* w = reinterpret_cast<ExportWait*>(s);
  if (w->gave_up) return TRUE;
  auto done = item_exported(w->bus, *w->path);
  // Giving up still reports the source as ready, so that it is dispatched once more and removed;
  // the dispatch function then skips the callback.
  if (!done) w->gave_up = true;
  return done.value_or(true);
}

// The functions are, in order, prepare, check, dispatch and finalize. Prepare and check ask the
// same question, so the item is noticed both before and after the loop sleeps.
GSourceFuncs export_wait_funcs = {
    [](GSource* s, gint* timeout) -> gboolean {
      *timeout = -1;
      // The timeout of -1 asks for no wake-up of its own: the test runs whenever other work turns
      // the loop, without polling.
      return export_ready(s);
    },
    export_ready,
    [](GSource* s, GSourceFunc cb, gpointer data) -> gboolean {
      auto* w = reinterpret_cast<ExportWait*>(s);
      if (!w->gave_up && cb) cb(data);
      return G_SOURCE_REMOVE;
    },
    [](GSource* s) {
      // Finalize runs when the last reference to the source is dropped. GLib frees the struct
      // itself, so only what start() put into it is released here.
      auto* w = reinterpret_cast<ExportWait*>(s);
      g_object_unref(w->bus);
      delete w->path;
    },
    nullptr, nullptr};

}  // namespace

// Whether the watcher's name has an owner, as the name watch last said.
struct TrayWatcherState {
  std::atomic<bool> present{false};
};

TrayHost::TrayHost() : lib(std::make_shared<Lib>()), icon_dir_(default_icon_dir()) {}
// The icons are moved out under the lock and retired without it. Pages may still hold some of them
// as resources; those objects live on without an indicator.
TrayHost::~TrayHost() {
  if (watch_) g_bus_unwatch_name(watch_);
  std::map<std::string, std::shared_ptr<TrayImpl>, std::less<>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(icons_);
  }
  for (auto& [id, t] : left) t->retire();
}

// Opens the session bus on first use, with a blocking call, and keeps it. A failure is not
// remembered, so the next icon tries again; null lets an icon start without the export wait.
GDBusConnection* TrayHost::bus() {
  if (bus_) return bus_.get();
  // The library asks for this same shared connection, in the background.
  // The name watch on it is subscribed before any icon's, so it never
  // knows less about the watcher than an icon does.
  bus_ = qdx::GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus_) return nullptr;
  // Shared with the name watch, whose user data is a heap copy of this pointer. A callback that
  // runs after the host has gone therefore still writes to live memory, and the last function
  // below frees the copy when the watch ends.
  watcher_ = std::make_shared<TrayWatcherState>();
  watch_ = g_bus_watch_name_on_connection(
      bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        (*static_cast<std::shared_ptr<TrayWatcherState>*>(p))->present = true;
      },
      [](GDBusConnection*, const gchar*, gpointer p) {
        (*static_cast<std::shared_ptr<TrayWatcherState>*>(p))->present = false;
      },
      new std::shared_ptr<TrayWatcherState>(watcher_),
      [](gpointer p) { delete static_cast<std::shared_ptr<TrayWatcherState>*>(p); });
  return bus_.get();
}

// False until bus() has succeeded and the watch has reported an owner, so a "no" can also mean
// "not known yet".
bool TrayHost::watcher_present() const { return watcher_ && watcher_->present; }

std::optional<std::string> TrayHost::unavailable() const {
  if (!lib->handle) return std::string("no tray library on this system (libayatana-appindicator3)");
  if (!lib->complete()) return std::string("the tray library lacks functions this shell needs");
  return std::nullopt;
}

// Takes effect with the next picture written. Files already written stay where they are, since
// each icon remembers the full path of its own.
void TrayHost::set_icon_dir(std::string dir) {
  std::lock_guard lock(mu_);
  icon_dir_ = std::move(dir);
}
std::string TrayHost::icon_dir() const {
  std::lock_guard lock(mu_);
  return icon_dir_;
}

// The lock is released between the id check and the insertion because start() can reach
// icon_dir(), which takes the same non-recursive mutex. The id cannot be taken in between by
// another create(), as they all run on the GUI thread. An icon whose start fails is never entered,
// and its destructor cleans up.
qdx::Result<std::shared_ptr<TrayImpl>, std::string> TrayHost::create(TrayIconOptions options) {
  if (!on_gui_thread()) return qdx::err(std::string("tray icons are made on the GUI thread only"));
  if (auto why = unavailable()) return qdx::err(*why);
  if (options.id.empty()) options.id = next_tray_id();
  {
    std::lock_guard lock(mu_);
    if (icons_.count(options.id)) return qdx::err(fmt::format("a tray icon with id `{}` already exists", options.id));
  }
  auto tray = std::make_shared<TrayImpl>(lib, weak_from_this(), std::move(options));
  if (auto e = tray->start()) return qdx::err(*e);
  std::lock_guard lock(mu_);
  icons_.emplace(tray->id(), tray);
  return tray;
}

std::shared_ptr<TrayImpl> TrayHost::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

// The entry goes first, which frees the id, and retire() runs after the lock is released. The
// returned object is alive but has no indicator, so on the GUI thread its setters answer "tray
// icon removed".
std::shared_ptr<TrayImpl> TrayHost::remove(std::string_view id) {
  std::shared_ptr<TrayImpl> gone;
  {
    std::lock_guard lock(mu_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return nullptr;
    gone = it->second;
    icons_.erase(it);
  }
  gone->retire();
  return gone;
}

// ---------------------------------------------------------------------------

TrayImpl::TrayImpl(std::shared_ptr<TrayHost::Lib> lib, std::weak_ptr<TrayHost> host, TrayIconOptions o)
    : on_menu_event(std::move(o.on_menu_event)),
      on_icon_event(std::move(o.on_icon_event)),
      lib_(std::move(lib)),
      host_(std::move(host)),
      id_(std::move(o.id)),
      tooltip_(std::move(o.tooltip)),
      title_(std::move(o.title)),
      icon_(std::move(o.icon)),
      menu_on_left_click_(o.menu_on_left_click),
      menu_(std::dynamic_pointer_cast<MenuImpl>(o.menu)) {}

TrayImpl::~TrayImpl() {
  // retire() may already have run, so it only stops the source and the cancellable; their
  // references are kept for repeated calls and dropped here, once.
  retire();
  if (export_wait_) g_source_unref(export_wait_);
  if (registering_) g_object_unref(registering_);
}

// Must be called on an icon already owned by a shared_ptr, since the callbacks take
// weak_from_this(). The picture is checked before anything is created, so a bad one leaves nothing
// to undo.
OpError TrayImpl::start() {
  auto& lib = *lib_;
  if (icon_)
    if (auto e = check_image(*icon_)) return e;
  const std::string ind_id = "quendarimox_" + path_safe(id_);
  auto host = host_.lock();
  GDBusConnection* bus = host ? host->bus() : nullptr;
  // The named icon stands in until set_icon() gives a picture, and comes back when the picture is
  // cleared.
  indicator_ = lib.create(ind_id.c_str(), "internet-mail", TrayHost::Lib::kCategoryApplicationStatus);
  if (!indicator_) return std::string("the tray library made no icon");
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);
  if (bus) {
    // The library gets the bus in the background and meanwhile watches for
    // the tray watcher; when the watcher is seen first, it never registers
    // the item. So once the item is on the bus, we register it ourselves.
    item_path_ = "/org/ayatana/NotificationItem/" + ind_id;
    // The callback holds only a weak pointer, so a wait that never ends does not keep the icon
    // alive. on_exported() runs at most once, as the source removes itself on dispatch.
    export_wait_ = g_source_new(&export_wait_funcs, sizeof(ExportWait));
    auto* w = reinterpret_cast<ExportWait*>(export_wait_);
    w->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    w->path = new std::string(item_path_);
    w->gave_up = false;
    g_source_set_callback(
        export_wait_,
        [](gpointer p) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<TrayImpl>*>(p)->lock()) self->on_exported();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<TrayImpl>(weak_from_this()),
        [](gpointer p) { delete static_cast<std::weak_ptr<TrayImpl>*>(p); });
    registering_ = g_cancellable_new();
    g_source_attach(export_wait_, g_main_context_get_thread_default());
  }
  // The tray hosts show an icon only with a menu; an empty one stands in.
  empty_menu_ = std::make_shared<MenuImpl>();
  // Handed over through set_menu() like any later change, which hooks up the events and falls back
  // to the empty menu on null; empty_menu_ must therefore exist by now.
  auto menu = std::move(menu_);
  set_menu(menu);
  lib.set_title(indicator_, tooltip_.c_str());
  if (title_) lib.set_label(indicator_, title_->c_str(), "");
  if (icon_) set_icon(icon_);
  // Activated last, so that the menu, title and picture are in place when the icon first shows.
  lib.set_status(indicator_, TrayHost::Lib::kStatusActive);
  return std::nullopt;
}

// Does nothing without a host, without a known watcher or when the library has already registered
// the item.
void TrayImpl::on_exported() {
  auto host = host_.lock();
  if (!host || !host->watcher_present() || connected_) return;
  // A watcher takes a second registration of the same item as a no-op, in
  // case the library's own is under way.
  GDBusConnection* bus = host->bus();
  if (!bus) return;
  // NO_AUTO_START keeps the call from launching a watcher that is not running. The reply arrives
  // later and may find the icon gone, hence the weak pointer.
  g_dbus_connection_call(
      bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", item_path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, registering_,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto weak = std::unique_ptr<std::weak_ptr<TrayImpl>>(static_cast<std::weak_ptr<TrayImpl>*>(p));
        qdx::GErrorOwner err;
        auto reply = qdx::GVariantRef::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out()));
        // A failed or cancelled call gives no reply and leaves the flag as it was.
        if (auto self = weak->lock(); self && reply) self->connected_ = true;
      },
      new std::weak_ptr<TrayImpl>(weak_from_this()));
}

// Called by the host on removal and again by the destructor. The menu's sink is keyed by this
// pointer and goes first.
void TrayImpl::retire() {
  if (menu_) menu_->remove_sink(this);
  // Both are safe from any thread and more than once.
  if (export_wait_) g_source_destroy(export_wait_);
  if (registering_) g_cancellable_cancel(registering_);
  // Taking the pointer out makes the first call the one that drops the indicator; a later one
  // finds null and returns.
  GObject* ind = std::exchange(indicator_, nullptr);
  if (!ind) return;
  auto& lib = *lib_;
  // drop may run on the GUI thread after this object is gone, so it carries copies of what it
  // needs. The captured self serves only as the key for disconnecting.
  auto set_status = lib.set_status;
  std::string file = std::exchange(icon_file_, {});
  auto drop = [ind, set_status, file, self = this] {
    // Disconnected before the status change, so that nothing the library emits from here on
    // reaches the icon.
    g_signal_handlers_disconnect_by_data(ind, self);
    set_status(ind, TrayHost::Lib::kStatusPassive);
    g_object_unref(ind);
    if (!file.empty()) ::unlink(file.c_str());
  };
  if (on_gui_thread())
    drop();
  else
    post_gui(drop);
}

// Opens each setter, whose parameter must be named arg. Off the GUI thread it posts the same call
// with the argument moved into a, holds the icon alive until then and returns success at once, so
// a later error is not reported. Code after the macro runs on the GUI thread with a live
// indicator.
#define QDX_TRAY_ON_GUI(call)                                                  \
  if (!on_gui_thread()) {                                                      \
    post_gui([self = shared_from_this(), a = std::move(arg)]() mutable { self->call; }); \
    return std::nullopt;                                                       \
  }                                                                            \
  if (!indicator_) return std::string("tray icon removed");

OpError TrayImpl::set_tooltip(std::string arg) {
  QDX_TRAY_ON_GUI(set_tooltip(std::move(a)))
  tooltip_ = std::move(arg);
  // Tray hosts show the item's title as its tooltip.
  lib_->set_title(indicator_, tooltip_.c_str());
  return std::nullopt;
}

OpError TrayImpl::set_title(std::optional<std::string> arg) {
  QDX_TRAY_ON_GUI(set_title(std::move(a)))
  title_ = std::move(arg);
  // No title is shown as an empty label. The last text is the guide for the label's width and is
  // left empty.
  lib_->set_label(indicator_, title_ ? title_->c_str() : "", "");
  return std::nullopt;
}

OpError TrayImpl::set_menu(std::shared_ptr<Menu> arg) {
  QDX_TRAY_ON_GUI(set_menu(std::move(a)))
  auto menu = std::dynamic_pointer_cast<MenuImpl>(arg);
  // A null argument means "no menu" and is allowed; a failed cast of a real one is not.
  if (arg && !menu) return std::string("not a menu of this shell");
  if (menu_ && menu_ != menu) menu_->remove_sink(this);
  menu_ = menu;
  if (menu_) {
    std::weak_ptr<TrayImpl> weak = weak_from_this();
    // The menu can outlive the icon, since pages hold menus by their own ids, so its sink keeps
    // only a weak pointer.
    menu_->add_sink(this, [weak](const std::string& id) {
      if (auto t = weak.lock(); t && t->on_menu_event) t->on_menu_event(id);
    });
  }
  MenuImpl& shown = menu_ ? *menu_ : *empty_menu_;
  // The exporter reads the menu when it is set: setting it again shows
  // entries that were added or removed since.
  lib_->set_menu(indicator_, GTK_MENU(shown.widget()));
  return std::nullopt;
}

OpError TrayImpl::set_icon(std::optional<Image> arg) {
  // Checked ahead of the thread switch, so a caller on another thread still gets this error
  // directly.
  if (arg)
    if (auto e = check_image(*arg)) return e;
  QDX_TRAY_ON_GUI(set_icon(std::move(a)))
  icon_ = std::move(arg);
  std::string old = std::exchange(icon_file_, {});
  if (!icon_) {
    lib_->set_icon_full(indicator_, "internet-mail", tooltip_.c_str());
  } else {
    // Hosts read the picture from a file; a new name per picture makes them
    // load it again instead of showing a cached one.
    auto host = host_.lock();
    const std::string dir = host ? host->icon_dir() : default_icon_dir();
    // With an error code the call does not throw; a directory that could not be made shows up
    // below, when the picture fails to save.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    // The serial rises with each picture: for id "mail-1" after serial 4 the file is
    // "mail_1-5.png".
    const std::string file = fmt::format("{}/{}-{}.png", dir, path_safe(id_), ++icon_serial_);
    auto pb = pixbuf_of(*icon_);
    qdx::GErrorOwner err;
    if (!gdk_pixbuf_save(pb.get(), file.c_str(), "png", err.out(), nullptr))
      return "tray icon picture not writable: " + err.message();
    icon_file_ = file;
    lib_->set_icon_full(indicator_, file.c_str(), tooltip_.c_str());
  }
  // Deleted only after the library was given the new name, so the picture on show keeps its file
  // until then.
  if (!old.empty()) ::unlink(old.c_str());
  return std::nullopt;
}

OpError TrayImpl::set_visible(bool arg) {
  QDX_TRAY_ON_GUI(set_visible(a))
  visible_ = arg;
  // Hiding only makes the indicator passive; the object and its menu stay, and showing it again is
  // one more status change.
  lib_->set_status(indicator_, visible_ ? TrayHost::Lib::kStatusActive : TrayHost::Lib::kStatusPassive);
  return std::nullopt;
}

#undef QDX_TRAY_ON_GUI

// ---------------------------------------------------------------------------

qdx::Result<std::shared_ptr<TrayIcon>, std::string> AppImpl::tray_icon(TrayIconOptions options) {
  auto c = core();
  if (!c) return qdx::err(std::string("application not running"));
  auto t = c->trays->create(std::move(options));
  if (!t.ok()) return qdx::err(t.error());
  return std::shared_ptr<TrayIcon>(t.value());
}

std::shared_ptr<TrayIcon> AppImpl::tray_by_id(std::string_view id) {
  auto c = core();
  return c ? c->trays->get(id) : nullptr;
}

// Leaves the resource table alone: a page that holds an id for this icon keeps it, and it then
// names a retired icon. The page command for removal closes that id as well.
std::shared_ptr<TrayIcon> AppImpl::remove_tray_by_id(std::string_view id) {
  auto c = core();
  return c ? c->trays->remove(id) : nullptr;
}

// ---------------------------------------------------------------------------

bool tray_module(Core& core, ModuleCall& call) {
  // False is returned only for a command name not known here. Each other path responds once and
  // returns true, which the "respond, true" form packs into one statement.
  const std::string& c = call.command;
  const Json& a = call.args;
  auto fail = [&](std::string text) { call.respond(Answer::err_text(std::move(text))); };
  auto done = [&](OpError e) { e ? fail(*e) : call.respond(Answer::ok(nullptr)); };

  if (c == "new") {
    // The settings may sit in an "options" object or directly among the arguments.
    const Json& o = a.contains("options") && a["options"].is_object() ? a["options"] : a;
    TrayIconOptions opts;
    if (args::has(o, "id")) {
      auto id = args::text(o, "id");
      if (!id || id->empty()) return fail(args::bad(call, "`id` must be a non-empty text")), true;
      opts.id = *id;
    }
    if (args::has(o, "menu")) {
      auto m = core.resources->get_as<MenuImpl>(o, "menu", "a menu");
      if (!m.ok()) return fail(m.error()), true;
      opts.menu = m.value();
    }
    if (args::has(o, "icon")) {
      auto img = core.resources->get_as<ImageResource>(o, "icon", "an image");
      if (!img.ok()) return fail(img.error()), true;
      opts.icon = img.value()->image;
    }
    if (args::has(o, "tooltip")) {
      auto t = args::text(o, "tooltip");
      if (!t) return fail(args::bad(call, "`tooltip` must be a text")), true;
      opts.tooltip = *t;
    }
    if (args::has(o, "title")) {
      auto t = args::text(o, "title");
      if (!t) return fail(args::bad(call, "`title` must be a text")), true;
      opts.title = *t;
    }
    if (auto b = args::boolean(o, "showMenuOnLeftClick")) opts.menu_on_left_click = *b;
    // Set before create(), which writes the first picture. It changes the host's directory, so
    // later pictures of other icons go there too.
    if (auto dir = args::text(o, "tempDirPath"); dir && !dir->empty()) core.trays->set_icon_dir(*dir);
    auto t = core.trays->create(std::move(opts));
    if (!t.ok()) return fail(t.error()), true;
    // Two owners now hold the icon, the host by text id and the table by rid. Closing the rid
    // removes it from both.
    return call.respond(Answer::ok(Json{{"rid", core.resources->add(t.value())}, {"id", t.value()->id()}})), true;
  }
  if (c == "get_by_id" || c == "remove_by_id") {
    auto id = args::text(a, "id");
    if (!id) return fail(args::bad(call, "`id` (text) is required")), true;
    if (c == "get_by_id") {
      auto t = core.trays->get(*id);
      if (!t) return call.respond(Answer::ok(nullptr)), true;
      // An icon already in the table keeps its number, so repeated lookups give the page the same
      // rid; 0 means it has none yet.
      std::uint64_t rid = core.resources->find(t.get());
      if (!rid) rid = core.resources->add(t);
      return call.respond(Answer::ok(rid)), true;
    }
    auto gone = core.trays->remove(*id);
    if (!gone) return fail(fmt::format("tray icon `{}` not found", *id)), true;
    // A page may never have had a rid for this icon, for instance when native code made it.
    if (auto rid = core.resources->find(gone.get())) core.resources->close(rid);
    return call.respond(Answer::ok(nullptr)), true;
  }

  static const std::set<std::string, std::less<>> on_icon = {
      "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
      "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"};
  // Tested before the rid is read, so an unknown command is passed on as unhandled instead of
  // failing over a missing rid.
  if (!on_icon.count(c)) return false;
  auto t = core.resources->get_as<TrayImpl>(a, "rid", "a tray icon");
  if (!t.ok()) return fail(t.error()), true;
  TrayImpl& tray = *t.value();
  if (c == "set_icon" || c == "set_icon_with_as_template") {
    // Left empty when no icon is given, which makes set_icon() return to the named default.
    std::optional<Image> icon;
    if (args::has(a, "icon")) {
      auto img = core.resources->get_as<ImageResource>(a, "icon", "an image");
      if (!img.ok()) return fail(img.error()), true;
      icon = img.value()->image;
    }
    // The flag must be present, but its value changes nothing.
    if (c == "set_icon_with_as_template" && !args::boolean(a, "asTemplate"))
      return fail(args::bad(call, "`asTemplate` (boolean) is required")), true;
    return done(tray.set_icon(std::move(icon))), true;
  }
  if (c == "set_menu") {
    std::shared_ptr<Menu> menu;
    if (args::has(a, "menu")) {
      auto m = core.resources->get_as<MenuImpl>(a, "menu", "a menu");
      if (!m.ok()) return fail(m.error()), true;
      menu = m.value();
    }
    return done(tray.set_menu(std::move(menu))), true;
  }
  if (c == "set_tooltip" || c == "set_title") {
    // With no text given, a tooltip becomes empty while a title is cleared.
    std::optional<std::string> text;
    if (args::has(a, c == "set_tooltip" ? "tooltip" : "title")) {
      text = args::text(a, c == "set_tooltip" ? "tooltip" : "title");
      if (!text) return fail(args::bad(call, "the text must be a text or null")), true;
    }
    if (c == "set_tooltip") return done(tray.set_tooltip(text.value_or(""))), true;
    return done(tray.set_title(std::move(text))), true;
  }
  if (c == "set_visible") {
    auto v = args::boolean(a, "visible");
    if (!v) return fail(args::bad(call, "`visible` (boolean) is required")), true;
    return done(tray.set_visible(*v)), true;
  }
  // A rid is required like for the others, yet the directory belongs to the host and so holds for
  // all its icons.
  if (c == "set_temp_dir_path") {
    if (args::has(a, "path")) {
      auto p = args::text(a, "path");
      if (!p || p->empty() || (*p)[0] != '/') return fail(args::bad(call, "`path` must be an absolute path or null")), true;
      core.trays->set_icon_dir(*p);
    } else {
      core.trays->set_icon_dir(default_icon_dir());
    }
    return call.respond(Answer::ok(nullptr)), true;
  }
  if (c == "set_icon_as_template") {
    // Template pictures are a macOS notion; here the picture stays as it is.
    if (!args::boolean(a, "asTemplate")) return fail(args::bad(call, "`asTemplate` (boolean) is required")), true;
    return call.respond(Answer::ok(nullptr)), true;
  }
  // set_show_menu_on_left_click
  auto on = args::boolean(a, "onLeft");
  // Reached by the one name in on_icon without a branch above; a name added to that set needs its
  // own branch before this point.
  if (!on) return fail(args::bad(call, "`onLeft` (boolean) is required")), true;
  tray.set_menu_on_left_click(*on);
  return call.respond(Answer::ok(nullptr)), true;
}

}  // namespace qdx::shell
