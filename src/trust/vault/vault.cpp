#include "trust/vault/vault.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/gdbus.h"
#include "base/glib_owner.h"
#include "base/unicode_text.h"
#include "base/worker_pool.h"

namespace qdx::trust::vault {
namespace {

constexpr const char* kTarget = "default";
// Names this client in the item's attributes, as other keyring clients do.
constexpr const char* kApplication = "libsecret";

// For lookups only. Items made by other tools carry no schema name and
// must match too; ours carry none either (see vault_set).
const SecretSchema* vault_schema() {
  static const SecretSchema schema = {
      "app.quendarimox.desktop.VaultKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

using HashTable = GOwned<GHashTable, g_hash_table_unref>;
using ValueOwner = GOwned<SecretValue, secret_value_unref>;

std::string keyring_error_text(const GErrorOwner& e) {
  return platform::dbus_error_text(e, "Unbekannter Fehler des Schlüsselbunds");
}

// Looked up by these three; "application" only names the writer.
HashTable search_attributes(const VaultEntry& entry) {
  HashTable t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(t.get(), g_strdup("service"), g_strdup(entry.service.c_str()));
  g_hash_table_insert(t.get(), g_strdup("username"), g_strdup(entry.user.c_str()));
  g_hash_table_insert(t.get(), g_strdup("target"), g_strdup(entry.target.c_str()));
  return t;
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
// Bus calls that ask the daemon to do no more than look something up.
constexpr int kCallLimitMs = 25'000;

// One keyring command's calls: cancelled when the program ends, so that a
// keyring that never answers (or an unlock prompt nobody answers) does not
// hold the end.
class Cancel {
 public:
  GCancellable* get() const { return c_.get(); }
  bool cancelled() const { return g_cancellable_is_cancelled(get()); }
  // The text of a failed call.
  std::string text(const GErrorOwner& error) const {
    return cancelled() ? std::string(kPoolStoppedText) : keyring_error_text(error);
  }

 private:
  GObjectRef<GCancellable> c_ = GObjectRef<GCancellable>::adopt(g_cancellable_new());
  StopHook hook_{[c = c_] { g_cancellable_cancel(c.get()); }};
};

// The unique name that owns the keyring now; empty when none does (or the
// bus does not answer).
std::string secrets_owner(GDBusConnection* bus, const Cancel& cancel) {
  auto r = GVariantRef::adopt(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, cancel.get(),
      GErrorOwner().out()));
  if (!r) return {};
  const gchar* owner = nullptr;
  g_variant_get(r.get(), "(&s)", &owner);
  return owner ? owner : "";
}

struct OpenService {
  GObjectRef<SecretService> service;
  std::string owner;
};

// One service object with its session for the program's life: a session
// per call would pile up in the daemon, which keeps them while the shared
// bus connection lives. Made again when another process owns the keyring
// (a restart) or the connection closed.
class KeptService {
 public:
  Result<OpenService, std::string> get(const Cancel& cancel) {
    GObjectRef<GDBusConnection> bus =
        GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, cancel.get(), nullptr));
    const std::string owner = bus ? secrets_owner(bus.get(), cancel) : std::string();
    {
      std::lock_guard lock(mu_);
      if (kept_.service && !owner.empty() && owner == kept_.owner &&
          g_dbus_proxy_get_connection(G_DBUS_PROXY(kept_.service.get())) == bus.get() &&
          !g_dbus_connection_is_closed(bus.get()))
        return kept_;
    }
    GErrorOwner error;
    // The session encrypts the secret on its way over the bus.
    SecretService* made = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                   cancel.get(), error.out());
    if (!made) return err(cancel.text(error));
    OpenService fresh{GObjectRef<SecretService>::adopt(made), {}};
    // Asked again: opening may have started the daemon.
    fresh.owner = secrets_owner(g_dbus_proxy_get_connection(G_DBUS_PROXY(made)), cancel);
    std::lock_guard lock(mu_);
    kept_ = fresh;
    return fresh;
  }

 private:
  std::mutex mu_;
  OpenService kept_;
};

Result<OpenService, std::string> open_service(const Cancel& cancel) {
  // Never destroyed: a job may still use it while the process ends.
  static KeptService* kept = new KeptService();
  return kept->get(cancel);
}

// Bus calls and a prompt driven on a context of the calling job's own,
// watching the keyring's owner and the command's cancel: libsecret's own
// prompt wait ends only with the prompt's "Completed", which a daemon that
// went away never sends.
class PromptDriver {
 public:
  PromptDriver(GDBusConnection* bus, std::string owner, const Cancel& cancel)
      : bus_(bus), owner_(std::move(owner)), cancel_(cancel), ctx_(g_main_context_new()) {
    g_main_context_push_thread_default(ctx_);
    owner_watch_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kSecretsName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, hold(), release);
    completed_watch_ = g_dbus_connection_signal_subscribe(bus_, owner_.c_str(), kPromptIface, "Completed", nullptr,
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_completed, hold(),
                                                          release);
    cancel_source_ = g_cancellable_source_new(cancel_.get());
    // Only to wake the loop; its own loop condition sees the cancel.
    gboolean (*woken)(GCancellable*, gpointer) = [](GCancellable*, gpointer) -> gboolean { return G_SOURCE_REMOVE; };
    g_source_set_callback(cancel_source_, G_SOURCE_FUNC(woken), nullptr, nullptr);
    g_source_attach(cancel_source_, ctx_);
    // The daemon may have gone before the watch was made.
    if (secrets_owner(bus_, cancel_) != owner_) state_->gone = true;
  }
  ~PromptDriver() {
    g_dbus_connection_signal_unsubscribe(bus_, owner_watch_);
    g_dbus_connection_signal_unsubscribe(bus_, completed_watch_);
    g_source_destroy(cancel_source_);
    g_source_unref(cancel_source_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  PromptDriver(const PromptDriver&) = delete;
  PromptDriver& operator=(const PromptDriver&) = delete;

  // A method of the keyring's object, answered or given up.
  Result<GVariantRef, std::string> call(const char* path, const char* iface, const char* method, GVariant* args,
                                        const GVariantType* reply_type) {
    auto pending = std::make_shared<Reply>();
    g_dbus_connection_call(bus_, owner_.c_str(), path, iface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE,
                           G_MAXINT, cancel_.get(), on_reply, new std::shared_ptr<Reply>(pending));
    while (!pending->done && !stopped()) g_main_context_iteration(ctx_, TRUE);
    if (auto e = ended()) return err(*e);
    if (!pending->value) return err(keyring_error_text(pending->error));
    return std::move(pending->value);
  }

  // Unlocks the objects, with the prompt the keyring may show for it.
  Result<Unit, std::string> unlock(const std::vector<std::string>& paths) {
    if (paths.empty()) return Unit{};
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    for (const auto& p : paths) g_variant_builder_add(&objects, "o", p.c_str());
    auto r = call(kServicePath, kServiceIface, "Unlock", g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"));
    if (!r) return err(r.error());
    const gchar* prompt = nullptr;
    g_variant_get(r->get(), "(@ao&o)", nullptr, &prompt);
    if (!prompt || std::string_view(prompt) == "/") return Unit{};
    state_->prompt = prompt;
    auto shown = call(prompt, kPromptIface, "Prompt", g_variant_new("(s)", ""), nullptr);
    if (!shown) return err(shown.error());
    while (!state_->completed && !stopped()) g_main_context_iteration(ctx_, TRUE);
    if (auto e = ended()) {
      // Nobody is left to answer a prompt of a daemon that is gone.
      if (!state_->gone)
        g_dbus_connection_call(bus_, owner_.c_str(), prompt, kPromptIface, "Dismiss", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, nullptr, nullptr);
      return err(*e);
    }
    if (state_->dismissed) return err(std::string("Das Entsperren des Schlüsselbunds wurde abgelehnt"));
    return Unit{};
  }

 private:
  struct State {
    bool gone = false;
    bool completed = false;
    bool dismissed = false;
    std::string prompt;
  };
  struct Reply {
    bool done = false;
    GVariantRef value;
    GErrorOwner error;
  };

  bool stopped() const { return state_->gone || cancel_.cancelled(); }
  std::optional<std::string> ended() const {
    if (cancel_.cancelled()) return std::string(kPoolStoppedText);
    if (state_->gone) return std::string("Der Schlüsselbund-Dienst wurde während der Anfrage beendet");
    return std::nullopt;
  }

  gpointer hold() { return new std::shared_ptr<State>(state_); }
  static void release(gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); }
  static State& state_of(gpointer p) { return **static_cast<std::shared_ptr<State>*>(p); }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* args, gpointer p) {
    const gchar* name = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(args, "(&s&s&s)", &name, nullptr, &new_owner);
    (void)new_owner;
    // Any change: the daemon that showed the prompt is not the owner any more.
    state_of(p).gone = true;
  }
  static void on_completed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* args, gpointer p) {
    State& s = state_of(p);
    if (s.prompt.empty() || s.prompt != path || !g_variant_is_of_type(args, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    g_variant_get(args, "(bv)", &dismissed, nullptr);
    s.dismissed = dismissed;
    s.completed = true;
  }
  static void on_reply(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<std::shared_ptr<Reply>> holder(static_cast<std::shared_ptr<Reply>*>(p));
    Reply& r = **holder;
    r.value = GVariantRef::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, r.error.out()));
    r.done = true;
  }

  GDBusConnection* bus_;
  std::string owner_;
  const Cancel& cancel_;
  GMainContext* ctx_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  guint owner_watch_ = 0;
  guint completed_watch_ = 0;
  GSource* cancel_source_ = nullptr;
};

// Unlocks what a command is about to use, by our own prompt driver.
Result<Unit, std::string> unlock_paths(const OpenService& open, const std::vector<std::string>& paths,
                                       const Cancel& cancel) {
  if (paths.empty()) return Unit{};
  if (open.owner.empty()) return err(std::string("Der Schlüsselbund-Dienst wurde während der Anfrage beendet"));
  PromptDriver driver(g_dbus_proxy_get_connection(G_DBUS_PROXY(open.service.get())), open.owner, cancel);
  return driver.unlock(paths);
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  std::size_t size() const { return g_list_length(items); }
  SecretItem* first() const { return static_cast<SecretItem*>(items->data); }
};

Result<std::unique_ptr<ItemList>, std::string> search_once(SecretService* service, const VaultEntry& entry,
                                                           bool load_secrets, const Cancel& cancel) {
  GErrorOwner error;
  HashTable attributes = search_attributes(entry);
  int flags = SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  auto list = std::make_unique<ItemList>();
  list->items = secret_service_search_sync(service, vault_schema(), attributes.get(),
                                           static_cast<SecretSearchFlags>(flags), cancel.get(), error.out());
  if (error) return err(cancel.text(error));
  if (list->size() > 1) return err(std::string("Mehrere passende Einträge im Schlüsselbund"));
  return list;
}

// The matching items, unlocked (asking the user when the keyring wants
// it); their secrets loaded when asked for.
Result<std::unique_ptr<ItemList>, std::string> find_items(const OpenService& open, const VaultEntry& entry,
                                                          bool load_secrets, const Cancel& cancel) {
  auto found = search_once(open.service.get(), entry, load_secrets, cancel);
  if (!found) return found;
  std::vector<std::string> locked;
  for (GList* l = (*found)->items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
  }
  if (locked.empty()) return found;
  if (auto unlocked = unlock_paths(open, locked, cancel); !unlocked) return err(unlocked.error());
  return search_once(open.service.get(), entry, load_secrets, cancel);
}

// The collection a new item goes to, unlocked first.
Result<Unit, std::string> unlock_default_collection(const OpenService& open, const Cancel& cancel) {
  GErrorOwner error;
  auto r = GVariantRef::adopt(g_dbus_proxy_call_sync(G_DBUS_PROXY(open.service.get()), "ReadAlias",
                                                     g_variant_new("(s)", "default"), G_DBUS_CALL_FLAGS_NONE,
                                                     kCallLimitMs, cancel.get(), error.out()));
  if (!r) return err(cancel.text(error));
  const gchar* path = nullptr;
  g_variant_get(r.get(), "(&o)", &path);
  // No default collection yet: the keyring makes one (and asks) on storing.
  if (!path || std::string_view(path) == "/") return Unit{};
  return unlock_paths(open, {path}, cancel);
}

}  // namespace

bool vault_key_text_ok(std::string_view key) {
  if (key.size() != 44 || key[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

Result<VaultEntry, std::string> open_vault_entry(std::string service, std::string user) {
  if (service.empty() || user.empty()) return err(std::string("Kein Eintrag im Schlüsselbund angegeben"));
  VaultEntry e{std::move(service), std::move(user), kTarget, {}};
  e.label = fmt::format("{}@{}:{} (libsecret v{}.{}.{})", e.user, e.service, e.target, SECRET_MAJOR_VERSION,
                        SECRET_MINOR_VERSION, SECRET_MICRO_VERSION);
  return e;
}

Result<std::optional<shared::SecretText>, std::string> vault_get(const VaultEntry& entry) {
  Cancel cancel;
  auto service = open_service(cancel);
  if (!service) return err(service.error());
  auto found = find_items(*service, entry, true, cancel);
  if (!found) return err(found.error());
  const ItemList& list = **found;
  if (list.size() == 0) return std::optional<shared::SecretText>();
  ValueOwner value(secret_item_get_secret(list.first()));
  if (!value) return err(std::string("Der Schlüsselbund gab das Geheimnis nicht heraus"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // By its length: a NUL byte is valid UTF-8, which GLib's check refuses.
  std::string text(bytes, length);
  if (!is_valid_utf8(text)) {
    shared::wipe(text);
    return err(std::string("Das gespeicherte Geheimnis ist kein gültiger UTF-8-Text"));
  }
  return std::optional<shared::SecretText>(shared::SecretText(text));
}

Result<Unit, std::string> vault_set(const VaultEntry& entry, const shared::SecretText& secret) {
  Cancel cancel;
  auto service = open_service(cancel);
  if (!service) return err(service.error());
  if (auto unlocked = unlock_default_collection(*service, cancel); !unlocked) return err(unlocked.error());
  HashTable attributes = search_attributes(entry);
  g_hash_table_insert(attributes.get(), g_strdup("application"), g_strdup(kApplication));
  ValueOwner value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GErrorOwner error;
  // Replaces the item with the same attributes, so storing twice leaves one.
  // Without a schema: a schema would add its name as a fifth attribute.
  if (!secret_service_store_sync(service->service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 entry.label.c_str(), value.get(), cancel.get(), error.out()))
    return err(cancel.text(error));
  return Unit{};
}

Result<Unit, std::string> vault_delete(const VaultEntry& entry) {
  Cancel cancel;
  auto service = open_service(cancel);
  if (!service) return err(service.error());
  auto found = find_items(*service, entry, false, cancel);
  if (!found) return err(found.error());
  if ((*found)->size() == 0) return Unit{};
  GErrorOwner error;
  if (!secret_item_delete_sync((*found)->first(), cancel.get(), error.out())) return err(cancel.text(error));
  return Unit{};
}

}  // namespace qdx::trust::vault
