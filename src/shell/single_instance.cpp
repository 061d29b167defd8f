/*
 * Lets the first process of an application own a name on the D-Bus session bus and has later ones
 * pass their start to it. claim() registers an object with a Forward method, then requests the
 * name. The winner gets a SingleInstance around a State that holds the connection, the
 * registration and the name. The loser calls Forward on the owner with its arguments and directory
 * and leaves the process inside claim(). An incoming Forward is checked for the sender's uid and
 * then goes to the stored callback.
 */
#include "shell/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "base/glib_owner.h"

namespace qdx::shell {
namespace {

constexpr const char* kInterface = "app.quendarimox.SingleInstance";
constexpr const char* kIntrospection =
    "<node><interface name='app.quendarimox.SingleInstance'>"
    "<method name='Forward'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/><arg type='b' name='ok' direction='out'/></method>"
    "</interface></node>";

// D-Bus strings must be UTF-8, while arguments and directories may hold any bytes. Invalid bytes
// become U+FFFD, so a file name with a lone 0xFF arrives altered.
std::string valid_utf8(const std::string& s) {
  return qdx::take_text(g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size())));
}

// The kernel ends each argument with a NUL, so "app\0\0x\0" gives "app", "" and "x": empty
// arguments keep their place. An unreadable file gives an empty list.
std::vector<std::string> own_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(valid_utf8(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(valid_utf8(cur));
  return out;
}

// The uid behind a bus peer, as the bus daemon knows it.
std::optional<guint32> sender_uid(GDBusConnection* bus, const gchar* sender) {
  qdx::GErrorOwner e;
  auto r = qdx::GVariantRef::adopt(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, e.out()));
  // No answer within 2000 ms, or a bus error, leaves the uid unknown, which the Forward handler
  // treats as a refusal.
  if (!r) return std::nullopt;
  guint32 uid = 0;
  g_variant_get(r.get(), "(u)", &uid);
  return uid;
}

}  // namespace

// GDBus holds this object's address as user data, so it must stay in place while registered;
// moving the unique_ptr around it is fine. A null bus means the program runs without the
// single-instance link.
struct SingleInstance::State {
  qdx::GObjectRef<GDBusConnection> bus;
  // 0 stands for "not registered", as GDBus never hands out that id.
  guint registration = 0;
  std::string name;  // set once owned
  qdx::GOwned<GDBusNodeInfo, g_dbus_node_info_unref> info;
  Callback callback;

  // Each exchange clears its field before the next step, so an explicit release() followed by the
  // destructor does the work once.
  void release() {
    if (!bus) return;
    if (registration) g_dbus_connection_unregister_object(bus.get(), std::exchange(registration, 0));
    // The name is still empty when claim() failed or lost, and then there is nothing to give back.
    if (name.empty()) return;
    // The string taken out by exchange lives until the end of this statement, long enough for
    // g_variant_new to copy it. A failure is ignored, and the call blocks for 2000 ms at most.
    auto r = qdx::GVariantRef::adopt(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", std::exchange(name, {}).c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr));
  }
  ~State() { release(); }
};

SingleInstance::SingleInstance(std::unique_ptr<State> s) : state_(std::move(s)) {}
SingleInstance::~SingleInstance() = default;
void SingleInstance::release() { state_->release(); }

// The identifier has to be a valid bus name as it stands; one that the bus rejects makes claim()
// return an error.
std::string single_instance_bus_name(const std::string& app_id) { return app_id; }

std::string single_instance_object_path(const std::string& app_id) {
  std::string p = "/";
  // Path elements allow only ASCII letters, digits and underscores: "org.my-app" becomes
  // "/org/my_app/SingleInstance".
  for (char c : app_id) p.push_back(c == '.' ? '/' : (g_ascii_isalnum(c) ? c : '_'));
  return p + "/SingleInstance";
}

qdx::Result<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(const std::string& app_id,
                                                                                 Callback cb,
                                                                                 std::chrono::milliseconds hand_over_limit) {
  auto st = std::make_unique<State>();
  st->callback = std::move(cb);
  qdx::GErrorOwner e;
  st->bus = qdx::GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  // The bus error is dropped on purpose of this result: the caller gets an object whose release()
  // does nothing.
  if (!st->bus) return std::make_unique<SingleInstance>(std::move(st));
  const std::string name = single_instance_bus_name(app_id);
  const std::string path = single_instance_object_path(app_id);

  // The object first, so that no second start can find the name without it.
  st->info.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
        auto* s = static_cast<State*>(user);
        if (g_strcmp0(method, "Forward") != 0) {
          g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                     "unknown method");
          return;
        }
        // A session bus can be shared; only our own user may hand over a start.
        auto uid = sender_uid(bus, sender);
        if (!uid || *uid != static_cast<guint32>(getuid())) {
          g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                     "Übergabe nur vom selben Benutzer");
          return;
        }
        GVariantIter* iter = nullptr;
        const gchar* cwd = nullptr;
        // "&s" lends pointers into params, so the strings are copied before use further on; the
        // iterator is allocated and needs its owner.
        g_variant_get(params, "(as&s)", &iter, &cwd);
        qdx::GOwned<GVariantIter, g_variant_iter_free> it(iter);
        std::vector<std::string> argv;
        const gchar* a = nullptr;
        while (g_variant_iter_next(it.get(), "&s", &a)) argv.emplace_back(a);
        std::string dir = cwd ? cwd : "";
        // The reply goes first so that the waiting process can end however long the callback
        // takes. It also consumes inv, which must not be touched afterwards.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
        if (s->callback) s->callback(std::move(argv), std::move(dir));
      },
      nullptr, nullptr, {nullptr}};
  // Calls are dispatched by the main context of the registering thread, so a Forward that arrives
  // early waits until that loop runs.
  st->registration = g_dbus_connection_register_object(st->bus.get(), path.c_str(), st->info->interfaces[0],
                                                       &vtable, st.get(), nullptr, e.out());
  if (!st->registration) return qdx::err("Einzelinstanz nicht möglich: " + e.message("register_object"));

  // Without DO_NOT_QUEUE the bus would put this process in line for the name, and it could become
  // owner later.
  auto r = qdx::GVariantRef::adopt(g_dbus_connection_call_sync(
      st->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, e.out()));
  if (!r) return qdx::err("Einzelinstanz nicht möglich: " + e.message("RequestName"));
  guint32 reply = 0;
  g_variant_get(r.get(), "(u)", &reply);
  // 1 means the name is now ours, 4 that this connection owned it already. With 3 another
  // connection has it and the hand-over follows.
  if (reply == 1 || reply == 4) {
    st->name = name;
    return std::make_unique<SingleInstance>(std::move(st));
  }

  // Another instance holds the name: hand over and end.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : own_argv()) g_variant_builder_add(&args, "s", a.c_str());
  std::string dir = valid_utf8(qdx::take_text(g_get_current_dir()));
  int ms = static_cast<int>(hand_over_limit.count());
  // "as" consumes the builder and "@s" takes the finished string value, so neither is freed here.
  auto fr = qdx::GVariantRef::adopt(g_dbus_connection_call_sync(
      st->bus.get(), name.c_str(), path.c_str(), kInterface, "Forward",
      g_variant_new("(as@s)", &args, g_variant_new_string(dir.c_str())), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, ms, nullptr, e.out()));
  if (!fr) {
    std::fprintf(stderr, "Quendarimox.app läuft bereits; die Übergabe ist fehlgeschlagen: %s\n",
                 e.message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // _Exit runs no destructors and flushes no streams, so pending bus messages and stdout are
  // pushed out by hand.
  g_dbus_connection_flush_sync(st->bus.get(), nullptr, nullptr);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace qdx::shell
