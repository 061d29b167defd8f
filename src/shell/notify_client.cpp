/*
 * Shows a desktop notification over D-Bus and waits for the user's reaction to it. show_and_wait
 * runs the whole sequence: connect opens a bus connection with its own main context, show
 * subscribes to the service's signals and sends Notify, and wait runs that context until an answer
 * for the returned id arrives. The signal callback and wait meet in one queue in State. An
 * Interrupt shared with the outside can end the wait from another thread.
 */
#include "shell/notify_client.h"

#include <gio/gio.h>

#include <atomic>
#include <deque>
#include <set>

#include "platform/gdbus.h"
#include "base/glib_owner.h"
#include "base/worker_pool.h"

namespace qdx::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";

}  // namespace

// Shared with interrupters, which may outlive the client.
struct Interrupt {
  std::atomic<bool> set{false};
  // Its own reference to the context, so a late wakeup still has something valid to act on after
  // the client is gone.
  qdx::GOwned<GMainContext, g_main_context_unref> context;
};

struct NotificationClient::State {
  qdx::GOwned<GMainContext, g_main_context_unref> context;
  std::shared_ptr<Interrupt> interrupt = std::make_shared<Interrupt>();
  qdx::GObjectRef<GDBusConnection> bus;
  qdx::platform::OwnerSignals signals;
  gulong closed_handler = 0;
  // Set by the connection's "closed" signal; it ends wait, since no answer can come any more.
  bool bus_closed = false;
  int call_limit_ms = 25000;
  // The action keys of the current notification; a signal with some other key is dropped.
  std::set<std::string> offered;
  // Answers that came before the id was known or for other ids: (id, key).
  std::deque<std::pair<std::uint32_t, std::string>> answers;

  // The order matters: the callbacks hold a bare pointer to this State, so both are detached
  // before the connection is closed. Closing first could call the "closed" handler on an object
  // being destroyed.
  ~State() {
    if (bus) {
      signals.reset();
      if (closed_handler) g_signal_handler_disconnect(bus.get(), closed_handler);
      g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    }
    // Pending callbacks of the subscription hold no reference to us once
    // the context is gone with the connection.
    if (context)
      while (g_main_context_iteration(context.get(), FALSE)) {
      }
  }
};

NotificationClient::NotificationClient(std::unique_ptr<State> s) : s_(std::move(s)) {}
NotificationClient::~NotificationClient() {
  if (s_ && s_->context) g_main_context_push_thread_default(s_->context.get());
  // The push took its own reference to the context, so this pointer is still good for the pop
  // after State has released its one. Both have to happen on the same thread.
  GMainContext* ctx = s_ && s_->context ? s_->context.get() : nullptr;
  s_.reset();
  if (ctx) g_main_context_pop_thread_default(ctx);
}

qdx::Result<std::unique_ptr<NotificationClient>, std::string> NotificationClient::connect(
    std::chrono::milliseconds call_limit) {
  auto s = std::make_unique<State>();
  // Zero and negative limits become 1 ms, because GDBus reads -1 as "use the default timeout".
  s->call_limit_ms = static_cast<int>(std::max<std::int64_t>(1, call_limit.count()));
  s->context.reset(g_main_context_new());
  s->interrupt->context.reset(g_main_context_ref(s->context.get()));
  auto bus = qdx::platform::open_private_session_bus(s->context.get());
  if (!bus) return qdx::err("Sitzungsbus nicht erreichbar: " + bus.error());
  s->bus = std::move(bus).value();
  return std::make_unique<NotificationClient>(std::move(s));
}

// Returns the id the service assigned, which wait needs. Signals that arrive before then are
// queued with their own id and sorted out there.
qdx::Result<std::uint32_t, std::string> NotificationClient::show(const DesktopNotification& n) {
  State& s = *s_;
  GDBusConnection* bus = s.bus.get();
  s.offered.clear();
  for (const auto& [key, label] : n.actions) s.offered.insert(key);

  // Subscribed before Notify, and to the owner's unique name only: another
  // client on the bus cannot fake a click, and an early answer is not lost.
  auto signals = qdx::platform::OwnerSignals::subscribe(
      bus, s.context.get(), kName, {kIface, nullptr, kPath},
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
         gpointer data) {
        auto* st = static_cast<State*>(data);
        if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
          guint32 id = 0;
          const gchar* key = nullptr;
          g_variant_get(params, "(u&s)", &id, &key);
          // The key is borrowed from `params` and is copied into the queue here.
          if (key && st->offered.count(key)) st->answers.emplace_back(id, key);
        } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
          guint32 id = 0, reason = 0;
          g_variant_get(params, "(uu)", &id, &reason);
          // A closed notification travels through the same queue under this made-up key. After a
          // click followed by a close, the click is in front and wins.
          st->answers.emplace_back(id, "__closed");
        }
      },
      &s, s.call_limit_ms);
  if (!signals) return qdx::err("Benachrichtigungsdienst nicht verfügbar: " + signals.error());
  s.signals = std::move(signals).value();
  g_main_context_push_thread_default(s.context.get());
  s.closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer d) {
                                        static_cast<State*>(d)->bus_closed = true;
                                      }),
                                      &s);
  g_main_context_pop_thread_default(s.context.get());

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The protocol wants one flat list of key and label in turn: an action "open" labelled "Show"
  // adds "open", "Show".
  for (const auto& [key, label] : n.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.desktop_entry) g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(n.desktop_entry->c_str()));
  if (n.suppress_sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  qdx::GErrorOwner e;
  // The call goes to the unique name the signals were subscribed to, so answers come from the same
  // process. The 0 asks for a new notification instead of replacing one.
  auto r = qdx::GVariantRef::adopt(g_dbus_connection_call_sync(
      bus, s.signals.owner().c_str(), kPath, kIface, "Notify",
      g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, n.icon.c_str(), n.summary.c_str(), n.body.c_str(),
                    &actions, &hints, n.expire_ms),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, s.call_limit_ms, nullptr, e.out()));
  if (!r) return qdx::err(qdx::platform::dbus_error_text(e, "Benachrichtigung abgelehnt"));
  guint32 id = 0;
  g_variant_get(r.get(), "(u)", &id);
  return id;
}

// Blocks until the user answers, and returns the action key or "__closed". Nullopt means the bus
// went away or the wait was interrupted. Answers for other ids are discarded.
std::optional<std::string> NotificationClient::wait(std::uint32_t id) {
  State& s = *s_;
  g_main_context_push_thread_default(s.context.get());
  std::optional<std::string> out;
  while (!out) {
    while (!s.answers.empty()) {
      auto [aid, key] = std::move(s.answers.front());
      s.answers.pop_front();
      if (aid == id) {
        out = std::move(key);
        break;
      }
    }
    // Tested after the queue is emptied, so an answer that arrived just before the connection
    // closed still counts.
    if (out || s.bus_closed || g_dbus_connection_is_closed(s.bus.get()) || s.interrupt->set) break;
    g_main_context_iteration(s.context.get(), TRUE);
  }
  g_main_context_pop_thread_default(s.context.get());
  return out;
}

std::function<void()> NotificationClient::interrupter() const {
  return [i = s_->interrupt] {
    // The flag is set before the wakeup: wait then finds it when the blocking iteration returns.
    // The function holds only the shared Interrupt, not the client.
    i->set = true;
    g_main_context_wakeup(i->context.get());
  };
}

void show_and_wait(const DesktopNotification& n, std::chrono::milliseconds call_limit, const Responder& answer,
                   NotificationWaiters* waiters, const std::function<void(const std::string&)>& on_action) {
  auto client = NotificationClient::connect(call_limit);
  if (!client.ok()) return answer(Answer::err_text(client.error()));
  auto id = (*client)->show(n);
  if (!id.ok()) return answer(Answer::err_text(id.error()));
  // The caller is answered as soon as the notification is shown; the user's reaction goes to
  // on_action later.
  answer(Answer::ok(nullptr));
  if (!waiters) return;
  // With `most` at 4 the fifth caller reads 4, takes its count back and leaves. Its notification
  // stays visible, but a click on it is not reported.
  if (waiters->count.fetch_add(1) >= waiters->most) {
    waiters->count.fetch_sub(1);
    return;
  }
  // Gives the place back on every way out, also when on_action throws.
  struct Counted {
    std::atomic<std::size_t>& count;
    ~Counted() { count.fetch_sub(1); }
  } counted{waiters->count};
  std::optional<std::string> action;
  {
    // The hook lives only as long as the wait and is gone before on_action runs.
    qdx::StopHook hook((*client)->interrupter());
    action = (*client)->wait(*id);
  }
  // on_action also gets "__closed"; it is not called when the wait ended without an answer.
  if (action) on_action(*action);
}

}  // namespace qdx::shell
