// Tray icons, menus, the launcher badge and closing windows through the
// native operations, on a private session bus with a StatusNotifierWatcher
// of our own: the icon really registers, its menu is read and chosen over
// com.canonical.dbusmenu as a tray host would.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/tray/background.h"
#include "app/tray/flags.h"
#include "app/tray/shell_port.h"
#include "app/tray_host.h"
#include "config/app_context.h"
#include "gui/page_driver.h"
#include "shell/shell.h"
#include "support/file_setup.h"
#include "support/gui_app.h"

// The tray library's own session bus, slowed at will: while `hold` is set,
// its answer waits until the library has seen the watcher and made its
// proxy for it. That is the order a busy machine gives now and then. The
// test binary exports these two, so they stand in for GIO's in the library.
namespace slow_indicator_bus {
// Set by a test just before it makes an icon. The library's next proxy call clears it, so one
// setting covers one start of the library.
bool hold = false;
// Counts the proxies the library asked for while `hold` was set. The first one ends the hold, so
// each hold adds at most one, and a 1 proves that the wanted order really came about.
int proxies_before_bus = 0;
// One postponed answer: callback and data are noted when the library asks, source and result are
// filled in when GIO replies.
struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result;
};
// Answers that came in during a hold, in order of arrival. The idle source set up in
// g_dbus_proxy_new empties the list.
std::vector<Held> held;

// dladdr names the shared object that contains the calling code. The match on its file name keeps
// the rest of the process, the watcher included, on GIO's undelayed path.
bool from_tray_library(void* address) {
  Dl_info info;
  return dladdr(address, &info) && info.dli_fname && std::string(info.dli_fname).find("appindicator") != std::string::npos;
}

// Gives up the reference that the g_bus_get wrapper took on the result, so each Held must be
// answered exactly once. The callback runs first because it still needs the result to finish the
// call.
void answer(Held h) {
  h.callback(h.source, h.result, h.data);
  g_object_unref(h.result);
}
}  // namespace slow_indicator_bus

// The real request goes out at once even during a hold; only the delivery of its answer is
// postponed. Calls from elsewhere, or with no hold, pass through with their own callback and data.
extern "C" void g_bus_get(GBusType type, GCancellable* cancel, GAsyncReadyCallback callback, gpointer data) {
  using namespace slow_indicator_bus;
  // RTLD_NEXT finds the definition that follows this binary in the search order, which is GIO's.
  // Calling g_bus_get by name here would end up in this function again.
  static auto real = reinterpret_cast<void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer)>(
      dlsym(RTLD_NEXT, "g_bus_get"));
  // The return address has to be taken in this function itself: inside a helper it would point
  // back into the test binary and the library would not be recognised.
  if (!hold || !from_tray_library(__builtin_return_address(0))) return real(type, cancel, callback, data);
  real(type, cancel,
       [](GObject* source, GAsyncResult* result, gpointer p) {
         // Takes over the heap record made with the request and frees it when the lambda ends;
         // `held` gets a copy.
         std::unique_ptr<Held> h(static_cast<Held*>(p));
         h->source = source;
         // GIO drops its own reference once this callback returns, so a result that waits in
         // `held` needs one of ours.
         h->result = G_ASYNC_RESULT(g_object_ref(result));
         // `hold` is read again here because it may have ended between request and reply. An
         // answer parked after the idle source has run would find nobody left to deliver it.
         if (hold)
           held.push_back(*h);
         else
           answer(*h);
       },
       new Held{callback, data, nullptr, nullptr});
}

// The library's first proxy during a hold ends that hold. The proxy request is started first and
// the parked bus answers follow from an idle source, so the library gets its bus only after it has
// seen the watcher.
extern "C" void g_dbus_proxy_new(GDBusConnection* bus, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* path, const gchar* iface, GCancellable* cancel,
                                 GAsyncReadyCallback callback, gpointer data) {
  using namespace slow_indicator_bus;
  static auto real = reinterpret_cast<void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                                               const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback,
                                               gpointer)>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  // Noted before `hold` is cleared, since the second check below must still know that this call
  // ended the hold.
  const bool release = hold && from_tray_library(__builtin_return_address(0));
  if (release) {
    // Cleared before the real call, so that bus answers arriving from now on are delivered
    // directly.
    hold = false;
    ++proxies_before_bus;
  }
  real(bus, flags, info, name, path, iface, cancel, callback, data);
  if (release)
    g_idle_add(
        [](gpointer) -> gboolean {
          // The list is emptied before the first callback runs, so a callback that leads to new
          // entries cannot disturb the loop over the old ones.
          for (auto& h : std::exchange(held, {})) answer(h);
          return G_SOURCE_REMOVE;
        },
        nullptr);
}

namespace {

using Json = nlohmann::json;
using qdx::test::pump;

// The check's limit is 3 s; a host held until the test lets it answer must
// answer within it, and on a busy machine the new bus connection eats much
// of that (the check took 1.9 s with two cores shared by six loads). Thrice
// the limits keep the held host well inside; the cases about the limit set
// their own.
[[maybe_unused]] const bool kScaled =
    qdx::test::before_file_tests(__FILE__, [] { ::setenv("QDX_TIME_SCALE", "3", 1); });

// GDBus checks incoming calls against this description, so the method handler can unpack "(s)"
// without testing the type itself.
const char* kWatcherXml = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)";

// The tray host's side: owns the watcher name on a connection of its own.
struct Watcher {
  // A connection apart from the process's shared one: the icon's calls really cross the bus, and
  // the watcher has a unique name of its own there.
  GDBusConnection* bus = nullptr;
  // 0 means not set up. The destructor tests each one because a Watcher may be dropped without
  // start() having been called.
  guint owner = 0, object = 0, badge_sub = 0;
  // Turns true from a main loop callback, so a test has to keep the loop running after start()
  // before it can see it.
  bool acquired = false;
  // Where an icon can be reached: the caller's bus name and the object path it passed when
  // registering.
  struct Item {
    std::string sender, path;
  };
  // Only appended to, in order of registration, so back() is the latest. Pointers into it last no
  // longer than the next registration.
  std::vector<Item> items;
  std::vector<Json> badges;  // {count, visible}

  // Errors are not collected; a failed connection shows as a null `bus`, which the tests assert on
  // first. The message bus flag makes GIO greet the bus daemon, without which the connection would
  // have no unique name.
  Watcher() {
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus = g_dbus_connection_new_for_address_sync(
        addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(addr);
  }
  // Name, object and subscription go before the connection they belong to is released. Destroying
  // a Watcher is also how a test makes the panel disappear.
  ~Watcher() {
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (badge_sub) g_dbus_connection_signal_unsubscribe(bus, badge_sub);
    if (bus) g_object_unref(bus);
  }

  // The object is exported before the name is requested, so a client that reacts to the name finds
  // an object that answers.
  void start() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* path = nullptr;
            // "&s" only borrows the string from `params`; the Item copies it before the parameters
            // are released.
            g_variant_get(params, "(&s)", &path);
            w->items.push_back({sender, path});
          }
          // Every method gets an empty reply, RegisterStatusNotifierHost too; a caller left
          // without one would wait until its call times out.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer) -> GVariant* {
          // Reports a host as present at all times, so the only difference a test can make is
          // whether the watcher itself is on the bus.
          if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr, {}};
    // The registration takes its own reference on the interface description, which is why `info`
    // can be released right after it.
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->acquired = true; },
        nullptr, this, nullptr);
    // No sender and no object path are given, so the signal is accepted from whichever connection
    // and path the badge code uses.
    badge_sub = g_dbus_connection_signal_subscribe(
        bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer self) {
          // `uri` is borrowed from `params`, while `props` is a new reference that has to be
          // released here.
          const gchar* uri = nullptr;
          GVariant* props = nullptr;
          g_variant_get(params, "(&s@a{sv})", &uri, &props);
          // These values stay when a key is missing or has another type. A count not sent as a
          // 64-bit integer would show as -1 in the test instead of passing for 0.
          gint64 count = -1;
          gboolean visible = FALSE;
          g_variant_lookup(props, "count", "x", &count);
          g_variant_lookup(props, "count-visible", "b", &visible);
          g_variant_unref(props);
          static_cast<Watcher*>(self)->badges.push_back({{"uri", uri}, {"count", count}, {"visible", bool(visible)}});
        },
        this, nullptr);
  }

  // Properties are read asynchronously here: the item lives on this
  // process's main loop, which a blocking call would stall.
  GVariant* call_async(const Item& item, const char* path, const char* iface, const char* method, GVariant* args) {
    // Filled in by the reply callback, which runs from the loop below on this same thread, so no
    // lock is needed.
    struct Out {
      GVariant* v = nullptr;
      bool done = false;
      std::string error;
    } out;
    g_dbus_connection_call(bus, item.sender.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           5000, nullptr,
                           [](GObject* src, GAsyncResult* res, gpointer p) {
                             auto* o = static_cast<Out*>(p);
                             GError* err = nullptr;
                             o->v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
                             // On an error the value stays null and the message is kept, to be
                             // reported with the method's name after the loop.
                             if (err) {
                               o->error = err->message;
                               g_error_free(err);
                             }
                             o->done = true;
                           },
                           &out);
    // Runs the default context, which also serves the icon: the request is handled and its reply
    // received in this one loop.
    for (int i = 0; i < 500 && !out.done; ++i) g_main_context_iteration(nullptr, TRUE);
    // Records a failure without ending the test, and the caller gets null. This is why callers
    // assert on the value before they use it.
    if (!out.error.empty()) ADD_FAILURE() << method << ": " << out.error;
    return out.v;
  }

  // Get replies with a tuple around a variant; both wrappers are taken off, so "Title" yields a
  // plain string value. The caller owns the result and must unref it; null means the call failed.
  GVariant* property(const Item& item, const char* name) {
    GVariant* r = call_async(item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
};

// `id` is the number the menu's owner gave the entry; an Event call must name it to choose that
// entry.
struct Entry {
  int id;
  std::string label;
  std::string type;
};

// Asks for parent 0, the root, with depth -1 for the whole tree and an empty name list for all
// properties. Only the root's direct children are returned, without the hidden ones. A failed call
// gives an empty list.
std::vector<Entry> layout(Watcher& w, const Watcher::Item& item, const std::string& menu_path) {
  std::vector<Entry> out;
  GVariant* r = w.call_async(item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return out;
  guint rev = 0;
  GVariant* root = nullptr;
  // The reply is a revision and the root node as (id, properties, children). Child 2 of the root
  // is therefore the entry list, and each entry is wrapped in a variant of its own.
  g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    // dbusmenu leaves out properties that have their default value, so these defaults stand for a
    // missing key; the same goes for `visible` below.
    const gchar* label = "";
    const gchar* type = "standard";
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    // The Entry copies label and type here, as both still point into `props`, which is released
    // next.
    if (visible) out.push_back({id, label, type});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

using qdx::test::wait_until;

// Puts a menu into one comparable string, such as "Öffnen|---|Beenden". Separators are shown as
// "---" because they have no label to tell them by.
std::string labels(const std::vector<Entry>& entries) {
  std::string s;
  for (const auto& e : entries) s += (s.empty() ? "" : "|") + (e.type == "separator" ? std::string("---") : e.label);
  return s;
}

// Runs the steps in an app with two windows: most steps use "main", while "lesen-1a" is the one
// that can be destroyed without closing it.
void run_app(std::function<void(qdx::shell::App&)> steps) {
  qdx::test::run_app(
      {qdx::shell::WindowBuilder("main", "index.html?w=main"), qdx::shell::WindowBuilder("lesen-1a", "index.html?w=lesen")},
      std::move(steps));
}

// Makes an enabled entry. A failure is recorded with the app's error text and gives null, so the
// test goes on to its next check.
std::shared_ptr<qdx::shell::MenuItem> item(qdx::shell::App& app, const char* id, const char* text) {
  auto r = app.menu_item(id, text, true);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : nullptr;
}

// The stages build on one another: the registration and menu path read after the host appears
// serve all later menu and label checks, so their order matters.
TEST(Tray, RegistersWithTheHostAndItsMenuIsChosenOverDbus) {
  Watcher watcher;
  ASSERT_TRUE(watcher.bus);
  run_app([&](qdx::shell::App& app) {
    auto open = item(app, "tray-open", "Öffnen");
    auto compose = item(app, "tray-compose", "Neue E-Mail");
    auto quit = item(app, "tray-quit", "Beenden");
    auto sep = app.menu_separator();
    ASSERT_TRUE(sep.ok());
    auto menu = app.menu({open, compose, sep.value(), quit});
    ASSERT_TRUE(menu.ok()) << menu.error();

    std::vector<std::string> chosen;
    // Called twice, so the second attempt differs from the first only in that the id is already
    // taken.
    auto options = [&] {
      qdx::shell::TrayIconOptions o;
      o.id = "main";
      o.menu = menu.value();
      o.tooltip = "Quendarimox.app";
      o.icon = app.default_window_icon();
      o.on_menu_event = [&](std::string_view id) { chosen.emplace_back(id); };
      return o;
    };

    // No tray host yet (a panel that starts after us): the icon is made
    // all the same and waits for one.
    auto tray = app.tray_icon(options());
    ASSERT_TRUE(tray.ok()) << tray.error();
    EXPECT_EQ(app.tray_by_id("main"), tray.value());
    auto again = app.tray_icon(options());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "a tray icon with id `main` already exists");
    // Leaves the library time to look for a host, so that `connected` being false means none was
    // found and not that nobody has looked yet.
    qdx::test::pump(300);
    EXPECT_FALSE(tray.value()->connected());

    // The host appears: the icon registers with it by itself.
    watcher.start();
    ASSERT_TRUE(wait_until([&] { return watcher.acquired; }));
    ASSERT_TRUE(wait_until([&] { return !watcher.items.empty(); })) << "the icon never registered with the late host";
    // A copy, because the page's icon registers further down and may move the vector's contents.
    const auto reg = watcher.items.back();
    EXPECT_TRUE(wait_until([&] { return tray.value()->connected(); }));

    GVariant* title = watcher.property(reg, "Title");
    ASSERT_TRUE(title);
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "Quendarimox.app");
    g_variant_unref(title);
    GVariant* menu_path_v = watcher.property(reg, "Menu");
    ASSERT_TRUE(menu_path_v);
    const std::string menu_path = g_variant_get_string(menu_path_v, nullptr);
    g_variant_unref(menu_path_v);

    auto entries = layout(watcher, reg, menu_path);
    EXPECT_EQ(labels(entries), "Öffnen|Neue E-Mail|---|Beenden");

    // Choosing "Neue E-Mail" in the host reaches the menu handler with its id.
    ASSERT_EQ(entries.size(), 4u);
    // Sends what a host sends on a click: entry id, event name, a data value without meaning here,
    // and timestamp 0. Index 1 is the second label checked above.
    GVariant* ev = watcher.call_async(reg, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", entries[1].id, "clicked", g_variant_new_int32(0), 0u));
    if (ev) g_variant_unref(ev);
    EXPECT_TRUE(wait_until([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<std::string>{"tray-compose"});

    // Menu edits show after the menu is set again; "&&" is a literal "&".
    auto event_item = item(app, "tray-event", "Treffen && Co");
    // These operations return nothing on success and an error text otherwise, hence EXPECT_FALSE.
    // Inserting at 0 gives event, open, compose, separator, quit; removing compose leaves the four
    // entries expected below.
    EXPECT_FALSE(menu.value()->insert(event_item, 0));
    EXPECT_FALSE(menu.value()->remove(compose));
    auto stray = item(app, "stray", "x");
    EXPECT_EQ(menu.value()->remove(stray), "menu entry `stray` is not in this menu");
    EXPECT_FALSE(tray.value()->set_menu(menu.value()));
    // Reads the layout afresh on each try, since the new menu reaches the bus only as the loop
    // runs.
    EXPECT_TRUE(wait_until([&] { return labels(layout(watcher, reg, menu_path)) == "Treffen & Co|Öffnen|---|Beenden"; }))
        << labels(layout(watcher, reg, menu_path));

    // The text beside the icon, and its removal.
    EXPECT_FALSE(tray.value()->set_title(std::string("7")));
    GVariant* label = watcher.property(reg, "XAyatanaLabel");
    ASSERT_TRUE(label);
    EXPECT_STREQ(g_variant_get_string(label, nullptr), "7");
    g_variant_unref(label);
    // Removing the text leaves the property readable but empty; the call does not fail.
    EXPECT_FALSE(tray.value()->set_title(std::nullopt));
    label = watcher.property(reg, "XAyatanaLabel");
    ASSERT_TRUE(label);
    EXPECT_STREQ(g_variant_get_string(label, nullptr), "");
    g_variant_unref(label);
    EXPECT_FALSE(tray.value()->set_tooltip("3 ungelesen"));

    // A tray icon made by the page, found by id and removed again.
    WebKitWebView* view = qdx::test::view_with_uri_part("w=main");
    ASSERT_TRUE(view && qdx::test::wait_for_bridge(view));
    // 16 bytes make a 2 by 2 image with four channels per pixel. The icon goes through each
    // setter, is removed by id, and its old `rid` is then used once more to see the call refused.
    Json js = qdx::test::run_in_page(view, R"JS(
      const q = window.__QDX__;
      const img = await q.invoke('plugin:image|new', {rgba: Array(16).fill(200), width: 2, height: 2});
      const made = await q.invoke('plugin:tray|new', {options: {id: 'web', tooltip: 'Web', icon: img}});
      const found = await q.invoke('plugin:tray|get_by_id', {id: 'web'});
      await q.invoke('plugin:tray|set_icon', {rid: made.rid, icon: img});
      await q.invoke('plugin:tray|set_visible', {rid: made.rid, visible: false});
      await q.invoke('plugin:tray|set_temp_dir_path', {rid: made.rid, path: null});
      await q.invoke('plugin:tray|set_show_menu_on_left_click', {rid: made.rid, onLeft: true});
      await q.invoke('plugin:tray|set_icon_as_template', {rid: made.rid, asTemplate: true});
      await q.invoke('plugin:tray|set_icon_with_as_template', {rid: made.rid, icon: null, asTemplate: false});
      const gone = await q.invoke('plugin:tray|remove_by_id', {id: 'web'});
      const after = await q.invoke('plugin:tray|get_by_id', {id: 'web'});
      let stale;
      try { await q.invoke('plugin:tray|set_tooltip', {rid: made.rid, tooltip: 'x'}); } catch (e) { stale = e; }
      return {made, same: found === made.rid, gone, after, stale};
    )JS", nullptr);
    EXPECT_EQ(js["made"]["id"], "web") << js.dump();
    EXPECT_EQ(js["same"], true);
    EXPECT_EQ(js["gone"], nullptr);
    EXPECT_EQ(js["after"], nullptr);
    // `stale` is set only if the last call throws. Had it succeeded, the key would be missing,
    // dump as null and fail this check.
    EXPECT_NE(js["stale"].dump().find("not found"), std::string::npos) << js.dump();

    // A menu the page made: choosing its entry in the host reaches the page.
    Json made = qdx::test::run_in_page(view, R"JS(
      const q = window.__QDX__;
      window.__chosen = [];
      await q.listen('qdx:menu-event', (e) => window.__chosen.push(e.payload));
      const entry = await q.invoke('plugin:menu|new', {kind: 'item', options: {id: 'js-open', text: '&Öffnen'}});
      const menu = await q.invoke('plugin:menu|new', {kind: 'menu', options: {items: [entry.rid]}});
      return await q.invoke('plugin:tray|new', {options: {id: 'page', menu: menu.rid}});
    )JS", nullptr);
    ASSERT_EQ(made["id"], "page") << made.dump();
    // Matched by the end of the path, which carries the icon's id, because `items` still holds the
    // registrations of the "main" icon.
    ASSERT_TRUE(wait_until([&] {
      for (const auto& i : watcher.items)
        if (i.path.ends_with("quendarimox_page")) return true;
      return false;
    }));
    Watcher::Item page_item;
    for (const auto& i : watcher.items)
      if (i.path.ends_with("quendarimox_page")) page_item = i;
    GVariant* page_menu = watcher.property(page_item, "Menu");
    ASSERT_TRUE(page_menu);
    const std::string page_menu_path = g_variant_get_string(page_menu, nullptr);
    g_variant_unref(page_menu);
    auto page_entries = layout(watcher, page_item, page_menu_path);
    // A single "&" marks the access key and reaches the host as "_", unlike "&&" above, which came
    // out as a plain "&".
    ASSERT_EQ(labels(page_entries), "_Öffnen");
    GVariant* ev2 = watcher.call_async(page_item, page_menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                       g_variant_new("(isvu)", page_entries[0].id, "clicked", g_variant_new_int32(0), 0u));
    if (ev2) g_variant_unref(ev2);
    // The choice travels from the bus through the app to the page's listener, so the page is asked
    // again until its list holds exactly this one entry.
    EXPECT_TRUE(wait_until([&] {
      return qdx::test::run_in_page(view, "return window.__chosen;", nullptr) == Json::parse(R"([{"id":"js-open"}])");
    })) << qdx::test::run_in_page(view, "return window.__chosen;", nullptr).dump();

    // The test still holds the icon after its removal; calls on that handle must report the
    // removal instead of acting on an icon that is gone.
    EXPECT_EQ(app.remove_tray_by_id("main"), tray.value());
    EXPECT_EQ(app.tray_by_id("main"), nullptr);
    EXPECT_EQ(tray.value()->set_tooltip("x"), "tray icon removed");
  });
}

// The library sees the watcher before it has its bus: the icon registers
// all the same, the host can read it, and a restarted panel gets it again.
TEST(Tray, RegistersWhenTheWatcherIsSeenBeforeTheBus) {
  // Optional, so that the watcher can be destroyed and made anew in the middle of the test, as
  // when a panel restarts.
  std::optional<Watcher> watcher(std::in_place);
  ASSERT_TRUE(watcher->bus);
  // Started before the icon exists: the library has to find the watcher at once, while its own bus
  // is still held back.
  watcher->start();
  run_app([&](qdx::shell::App& app) {
    ASSERT_TRUE(wait_until([&] { return watcher->acquired; }));
    // Looks for this icon's exact path, so another icon's registration cannot pass for it. The
    // pointer leads into `items` and is used straight away.
    auto registered = [](const Watcher& w) -> const Watcher::Item* {
      for (const auto& i : w.items)
        if (i.path == "/org/ayatana/NotificationItem/quendarimox_held") return &i;
      return nullptr;
    };
    slow_indicator_bus::hold = true;
    qdx::shell::TrayIconOptions o;
    o.id = "held";
    o.tooltip = "Quendarimox.app";
    auto tray = app.tray_icon(o);
    ASSERT_TRUE(tray.ok()) << tray.error();
    ASSERT_TRUE(wait_until([&] { return registered(*watcher) != nullptr; })) << "the icon never registered";
    // Without this check the test would also pass when the usual order happened and nothing had
    // been delayed.
    EXPECT_EQ(slow_indicator_bus::proxies_before_bus, 1) << "the library had its bus before it saw the watcher";
    EXPECT_TRUE(slow_indicator_bus::held.empty());
    GVariant* title = watcher->property(*registered(*watcher), "Title");
    ASSERT_TRUE(title);
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "Quendarimox.app");
    g_variant_unref(title);
    EXPECT_TRUE(wait_until([&] { return tray.value()->connected(); }));

    watcher.reset();
    EXPECT_TRUE(wait_until([&] { return !tray.value()->connected(); }));
    // The new Watcher begins with an empty list, so a match can only come from a fresh
    // registration.
    watcher.emplace();
    watcher->start();
    EXPECT_TRUE(wait_until([&] { return registered(*watcher) != nullptr; })) << "not registered with the new panel";
    EXPECT_TRUE(app.remove_tray_by_id("held"));
  });
}

TEST(Tray, BadgeAndCloseRequests) {
  Watcher watcher;
  ASSERT_TRUE(watcher.bus);
  watcher.start();
  run_app([&](qdx::shell::App& app) {
    auto main = app.window("main");
    ASSERT_TRUE(main);
    // The badge goes to "<package>.desktop"; 0 and nothing remove it.
    EXPECT_FALSE(main->set_badge_count(7));
    EXPECT_FALSE(main->set_badge_count(0));
    // The largest 32-bit unsigned value; it must arrive whole and not turn negative on the way
    // into the signal.
    EXPECT_FALSE(main->set_badge_count(std::int64_t{4294967295}));
    EXPECT_FALSE(main->set_badge_count(std::nullopt));
    // Each call sends one signal, including the two that remove the badge, so all four are awaited
    // before their contents are compared in order.
    ASSERT_TRUE(wait_until([&] { return watcher.badges.size() == 4; })) << watcher.badges.size();
    const std::string uri = "application://quendarimox.app.desktop";
    EXPECT_EQ(watcher.badges[0], (Json{{"uri", uri}, {"count", 7}, {"visible", true}}));
    EXPECT_EQ(watcher.badges[1], (Json{{"uri", uri}, {"count", 0}, {"visible", false}}));
    EXPECT_EQ(watcher.badges[2], (Json{{"uri", uri}, {"count", 4294967295}, {"visible", true}}));
    EXPECT_EQ(watcher.badges[3], (Json{{"uri", uri}, {"count", 0}, {"visible", false}}));

    // A close-requested handler keeps "main"; destroy asks nobody.
    bool keep = true;
    std::vector<std::string> asked;
    app.add_window_event_handler([&](qdx::shell::WindowEvent& ev) {
      // The handler sees other window events as well; only close requests are recorded and may be
      // refused.
      if (ev.kind != qdx::shell::WindowEvent::Kind::CloseRequested) return;
      asked.push_back(ev.label);
      if (ev.label == "main" && keep) ev.prevent_close = true;
    });
    // A refused close still counts as a successful call: no error comes back and the window stays.
    EXPECT_FALSE(main->close());
    EXPECT_TRUE(app.window("main"));
    EXPECT_FALSE(app.window("lesen-1a")->destroy());
    EXPECT_EQ(app.window("lesen-1a"), nullptr);
    // "lesen-1a" is missing from the list although it is gone, which shows that destroy raised no
    // close request.
    EXPECT_EQ(asked, std::vector<std::string>{"main"});

    // Position in physical pixels, as the monitor list gives them.
    auto monitors = app.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].width, 1280u);
    EXPECT_EQ(monitors[0].height, 900u);
    EXPECT_FALSE(main->set_position(120, 80));
    WebKitWebView* view = qdx::test::view_with_uri_part("w=main");
    ASSERT_TRUE(view && qdx::test::wait_for_bridge(view));
    // The window system applies the move later, so the position is asked for until it matches.
    EXPECT_TRUE(wait_until([&] {
      return qdx::test::run_in_page(view, "return await window.__QDX__.invoke('plugin:window|outer_position');",
                                    nullptr) == Json({{"x", 120}, {"y", 80}});
    }));
    EXPECT_FALSE(main->center());
    EXPECT_FALSE(main->maximize());

    // The same handler now lets the close through, and the `main` handle outlives its window to
    // report the error checked last.
    keep = false;
    EXPECT_FALSE(main->close());
    EXPECT_EQ(app.window("main"), nullptr);
    EXPECT_EQ(main->close(), "window not found");
  });
}

// The watcher of tests/peers as its own process, started when a test says.
struct WatcherPeer {
  // 0 when no process runs; stop() sets it back, so the destructor does nothing after an explicit
  // stop.
  GPid pid = 0;
  int out = -1;
  // The peer's whole output so far, never shortened. Counts from asked() therefore only grow, and
  // callers compare them with an earlier count.
  std::string seen;
  explicit WatcherPeer(std::vector<std::string> args) {
    // `argv` points into `args`, which is held by value and so lives until the process has been
    // started. The child is not reaped by GLib, so that stop() can wait for it.
    std::vector<gchar*> argv{const_cast<gchar*>("/usr/bin/python3"),
                             const_cast<gchar*>(QDX_TEST_PEERS "/fake_tray_watcher.py")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* e = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                  nullptr, &out, nullptr, &e)) {
      ADD_FAILURE() << "watcher peer: " << e->message;
      g_error_free(e);
      return;
    }
    // Lets saw() return as soon as the pipe is empty; a blocking read would stall the main loop
    // that the host check runs on.
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  ~WatcherPeer() { stop(); }
  // Waits for the process to end, so no signal or new output from it can follow once this returns.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    pid = 0;
    close(out);
  }
  // The reads of a --hold peer that wait so far, and their answer.
  int asked() {
    // The empty word is always found; the call is made only to draw in what the pipe holds.
    saw("");
    int n = 0;
    for (auto at = seen.find("asked\n"); at != std::string::npos; at = seen.find("asked\n", at + 1)) ++n;
    return n;
  }
  void release() { kill(pid, SIGUSR1); }
  bool saw(const std::string& word) {
    // Takes in all waiting output and then searches the whole of `seen`, since a word may be split
    // across two reads.
    char buf[4096];
    ssize_t n;
    while (out >= 0 && (n = read(out, buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
    return seen.find(word) != std::string::npos;
  }
};

// Asks background_tray_available through the dispatcher and waits for the
// answer, which comes after the host's (a held host is told to answer).
Json tray_available(std::shared_ptr<qdx::shell::App> app, WatcherPeer* held = nullptr) {
  // Stays empty until the dispatcher's answer callback runs, which tells a late answer from a
  // false one.
  std::optional<Json> answer;
  qdx::shell::Invocation inv{"background_tray_available", Json::object(), {}, nullptr, app,
                        [&answer](qdx::shell::Answer a) { answer = a.value; }};
  const int asked = held ? held->asked() : 0;
  EXPECT_TRUE(qdx::dispatch_command(inv));
  // The peer is told to answer only after a new read has reached it. With 2 reads seen before the
  // dispatch, the third is the one waited for.
  if (held) {
    EXPECT_TRUE(wait_until([&] { return held->asked() > asked; }));
    held->release();
  }
  // A timeout is not checked here: the result is then the text "no answer", which equals neither
  // true nor false and fails the caller's comparison.
  wait_until([&] { return answer.has_value(); });
  return answer.value_or(Json("no answer"));
}

// The program's background mode on the real bus: started before the panel,
// the icon goes to a host that appears later; a slow host is waited for
// without stalling the windows; without a host the close quits.
TEST(BackgroundMode, LateHostSlowHostNoHost) {
  // The limit of 3 s times the scale of 3 set at the top gives 9000 ms. Another value means the
  // limits were read before the scale was set.
  ASSERT_EQ(qdx::TrayHostLimits::standard().answer, std::chrono::milliseconds(9000)) << "the time scale came too late";
  std::weak_ptr<qdx::shell::App> weak;
  qdx::shell::Builder builder;
  // Uses the program's own host check with its standard limits, so the close below takes the same
  // path as in the running program.
  builder.on_window_event([](qdx::shell::App& app, qdx::shell::WindowEvent& ev) {
    qdx::app::tray::on_window_event(app, ev, [](std::function<void(bool)> answer) { qdx::ask_tray_host(std::move(answer)); });
  });
  builder.invoke_handler([](qdx::shell::Invocation& inv) { return qdx::dispatch_command(inv); });
  // Both windows are built before the tray, and the first error ends the setup and is passed on to
  // build().
  builder.setup([&weak](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    for (const char* label : {"main", "lesen-1a"}) {
      qdx::shell::WindowBuilder b(label, std::string("index.html?w=") + label);
      if (auto w = b.build(app); !w.ok()) return qdx::err(w.error());
    }
    return qdx::app::tray::build_tray(app, qdx::app::tray::shell_port(weak));
  });
  auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  weak = application->handle();
  // A failed ASSERT leaves only the lambda it stands in, so this flag tells whether the steps ran
  // through to their end.
  bool reached_end = false;
  int code = application->run([&](qdx::shell::App& app, qdx::shell::RunEvent ev) {
    if (ev != qdx::shell::RunEvent::Ready) return;
    app.run_on_gui([&app, &weak, &reached_end] {
      auto handle = weak.lock();
      auto main = app.window("main");
      ASSERT_TRUE(main && handle);
      EXPECT_TRUE(qdx::app::tray::tray_ready) << "built without a host";
      auto icon = app.tray_by_id("main");
      ASSERT_TRUE(icon);

      // An icon an earlier test removed may still be registered (passive,
      // so no panel shows it) while the library lets go of it: only this
      // one's registration counts.
      WatcherPeer late({"--after", "0.3", "--hold"});
      ASSERT_TRUE(wait_until([&] { return late.saw("/org/ayatana/NotificationItem/quendarimox_main"); }, 10000))
          << "no registration: " << late.seen;
      EXPECT_EQ(tray_available(handle, &late), true);

      // The close waits for the host, which answers only when told, and
      // the loop goes on meanwhile: a close that held the loop until the
      // answer would not return before the host has answered.
      const int asked = late.asked();
      EXPECT_EQ(main->close(), std::nullopt);
      EXPECT_EQ(main->is_visible(), true) << "hidden only once the host has answered";
      ASSERT_TRUE(wait_until([&] { return late.asked() > asked; })) << "the host was not asked";
      // The loop runs on while the host keeps silent; a window hidden too early would show up in
      // this time.
      pump(100);
      EXPECT_EQ(main->is_visible(), true) << "hidden before the host answered";
      late.release();
      ASSERT_TRUE(wait_until([&] { return main->is_visible() == false; }, 8000));
      EXPECT_TRUE(app.window("main"));
      EXPECT_TRUE(app.window("lesen-1a")) << "hiding leaves the separate windows";

      // The panel goes away: the next close quits, separate windows first.
      late.stop();
      // No peer is passed, as there is nobody left to release; the check has to come to "no host"
      // by itself.
      EXPECT_EQ(tray_available(handle), false);
      main->show();
      ASSERT_TRUE(wait_until([&] { return main->is_visible() == true; }));
      std::vector<std::string> destroyed;
      // Added only now, so the list holds just what the second close destroys.
      app.add_window_event_handler([&destroyed](qdx::shell::WindowEvent& e) {
        if (e.kind == qdx::shell::WindowEvent::Kind::Destroyed) destroyed.push_back(e.label);
      });
      EXPECT_EQ(main->close(), std::nullopt);
      ASSERT_TRUE(wait_until([&] { return !app.window("main"); }, 8000));
      EXPECT_TRUE(qdx::app::tray::main_closing);
      EXPECT_EQ(destroyed, (std::vector<std::string>{"lesen-1a", "main"}));
      reached_end = true;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(reached_end);
}

// The host check on a connection of its own: each case answers within the
// limit, a watcher that does not answer in time counts as no host.
TEST(TrayHostCheck, AnswersWithinItsLimit) {
  // In `peer`, an empty list starts no process at all, while a list with one empty string starts
  // the peer without options; the loop below drops the empty string.
  struct Case {
    const char* name;
    std::vector<std::string> peer;  // none: no watcher at all
    bool registered;
  };
  const Case cases[] = {
      {"no watcher", {}, false},
      {"host registered", {""}, true},
      {"watcher without host", {"--no-host"}, false},
      {"answer after the limit", {"--slow", "2"}, false},
  };
  qdx::TrayHostLimits limits;
  // Well below the scaled standard limit, so the case with a late answer ends soon. The same
  // limits go to the callback form and to the waiting form.
  limits.answer = std::chrono::milliseconds(600);
  for (const auto& c : cases) {
    std::optional<WatcherPeer> peer;
    if (!c.peer.empty()) {
      std::vector<std::string> args;
      for (const auto& a : c.peer)
        if (!a.empty()) args.push_back(a);
      peer.emplace(args);
      // Waits until the peer is up, so its start counts neither as a missing watcher nor towards
      // the time measured.
      ASSERT_TRUE(wait_until([&] { return peer->saw("ready"); })) << c.name;
    }
    std::optional<bool> answer;
    const gint64 start = g_get_monotonic_time();
    qdx::ask_tray_host([&answer](bool r) { answer = r; }, limits);
    // The answer may come only from the main loop: a caller can finish its own work after asking
    // before the callback runs.
    EXPECT_FALSE(answer) << c.name << ": answered inside the call";
    ASSERT_TRUE(wait_until([&] { return answer.has_value(); }, 3000)) << c.name;
    EXPECT_EQ(*answer, c.registered) << c.name;
    // Microseconds, so 1.5 s: the 600 ms limit plus 900 ms of room for a busy machine.
    EXPECT_LT(g_get_monotonic_time() - start, 1500 * 1000) << c.name;
    EXPECT_EQ(qdx::tray_host_registered(limits), c.registered) << c.name << ", waiting";
  }
}

}  // namespace
