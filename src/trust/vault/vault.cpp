#include "trust/vault/vault.h"

#include <libsecret/secret.h>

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
  return dbus_error_text(e, "Unbekannter Fehler des Schlüsselbunds");
}

// Looked up by these three; "application" only names the writer.
HashTable search_attributes(const VaultEntry& entry) {
  HashTable t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(t.get(), g_strdup("service"), g_strdup(entry.service.c_str()));
  g_hash_table_insert(t.get(), g_strdup("username"), g_strdup(entry.user.c_str()));
  g_hash_table_insert(t.get(), g_strdup("target"), g_strdup(entry.target.c_str()));
  return t;
}

// One keyring command's calls: cancelled when the program ends, so that a
// keyring that never answers (or an unlock prompt nobody answers) does not
// hold the end.
class Cancel {
 public:
  GCancellable* get() const { return c_.get(); }
  // The text of a failed call.
  std::string text(const GErrorOwner& error) const {
    return g_cancellable_is_cancelled(get()) ? std::string(kPoolStoppedText) : keyring_error_text(error);
  }

 private:
  GObjectRef<GCancellable> c_ = GObjectRef<GCancellable>::adopt(g_cancellable_new());
  StopHook hook_{[c = c_] { g_cancellable_cancel(c.get()); }};
};

// A new service object each time, nothing kept between calls. The bus
// connection is GLib's shared one for as long as something holds it.
Result<GObjectRef<SecretService>, std::string> open_service(const Cancel& cancel) {
  GErrorOwner error;
  // The session encrypts the secret on its way over the bus.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                    cancel.get(), error.out());
  if (!service) return err(cancel.text(error));
  return GObjectRef<SecretService>::adopt(service);
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  std::size_t size() const { return g_list_length(items); }
  SecretItem* first() const { return static_cast<SecretItem*>(items->data); }
};

Result<std::unique_ptr<ItemList>, std::string> find_items(SecretService* service, const VaultEntry& entry,
                                                          bool load_secrets, const Cancel& cancel) {
  GErrorOwner error;
  HashTable attributes = search_attributes(entry);
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  auto list = std::make_unique<ItemList>();
  list->items = secret_service_search_sync(service, vault_schema(), attributes.get(),
                                           static_cast<SecretSearchFlags>(flags), cancel.get(), error.out());
  if (error) return err(cancel.text(error));
  if (list->size() > 1) return err(std::string("Mehrere passende Einträge im Schlüsselbund"));
  return list;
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
  auto found = find_items(service->get(), entry, true, cancel);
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
  HashTable attributes = search_attributes(entry);
  g_hash_table_insert(attributes.get(), g_strdup("application"), g_strdup(kApplication));
  ValueOwner value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GErrorOwner error;
  // Replaces the item with the same attributes, so storing twice leaves one.
  // Without a schema: a schema would add its name as a fifth attribute.
  if (!secret_service_store_sync(service->get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 entry.label.c_str(), value.get(), cancel.get(), error.out()))
    return err(cancel.text(error));
  return Unit{};
}

Result<Unit, std::string> vault_delete(const VaultEntry& entry) {
  Cancel cancel;
  auto service = open_service(cancel);
  if (!service) return err(service.error());
  auto found = find_items(service->get(), entry, false, cancel);
  if (!found) return err(found.error());
  if ((*found)->size() == 0) return Unit{};
  GErrorOwner error;
  if (!secret_item_delete_sync((*found)->first(), cancel.get(), error.out())) return err(cancel.text(error));
  return Unit{};
}

}  // namespace qdx::trust::vault
