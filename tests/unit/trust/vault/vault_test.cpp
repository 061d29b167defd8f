// The vault key commands against gnome-keyring-daemon on a private bus.
#include <libsecret/secret.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/glib_owner.h"
#include "support/private_bus.h"
#include "trust/vault/commands.h"
#include "trust/vault/vault.h"
#include "unit/trust/command_call.h"

namespace {

namespace shell = qdx::shell;

namespace fs = std::filesystem;
using qdx::test::CommandRunner;
using qdx::test::KeyringDaemon;
using qdx::test::PrivateBus;
using shell::Json;
using Attributes = std::map<std::string, std::string>;

// The text is 44 characters, 43 signs and one "=", which is base64 for 32 bytes.
const std::string kKey = "q83vEjRWeJq8AAECAwQFBgcICQoLDA0ODxAREhMUFRY=";

// Several refused rows still have 44 bytes, such as 42 + "==" or 41 + the two bytes of "ä" + "=",
// so a check of the length alone would not pass this table. The "B=" row is accepted although B
// leaves a bit set that decoding drops.
TEST(VaultKeyText, Check) {
  struct Row {
    const char* what;
    std::string key;
    bool ok;
  } rows[] = {
      {"canonical", kKey, true},
      {"non-zero pad bits before the =", std::string(42, 'A') + "B=", true},
      {"all alphabet signs", "+/09azAZ" + std::string(35, 'x') + "=", true},
      {"two = at the end", std::string(42, 'A') + "==", false},
      {"URL-safe minus", "-" + std::string(42, 'A') + "=", false},
      {"URL-safe underscore", std::string(42, 'A') + "_=", false},
      {"trailing newline", kKey + "\n", false},
      {"blank inside", std::string(20, 'A') + " " + std::string(22, 'A') + "=", false},
      {"no padding", std::string(44, 'A'), false},
      {"43 characters", std::string(42, 'A') + "=", false},
      {"45 characters", std::string(44, 'A') + "=", false},
      {"empty", "", false},
      {"non-ASCII", std::string(41, 'A') + "\xc3\xa4=", false},
  };
  for (const auto& r : rows) EXPECT_EQ(qdx::trust::vault::vault_key_text_ok(r.key), r.ok) << r.what;
}

// Another client of the keyring: libsecret alone, without our code.
qdx::GObjectRef<SecretService> open_keyring() {
  // adopt takes over the reference that libsecret returns. The error goes into a temporary and is
  // dropped with it, so a failed open shows up as an empty reference, which callers have to test.
  return qdx::GObjectRef<SecretService>::adopt(secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, qdx::GErrorOwner().out()));
}

// The table borrows the character pointers of `attributes` and frees none of them, so the map must
// outlive the table. A map written inline in a call lives until the end of that full expression,
// which covers the synchronous libsecret calls below.
qdx::GOwned<GHashTable, g_hash_table_unref> hash_table(const Attributes& attributes) {
  qdx::GOwned<GHashTable, g_hash_table_unref> t(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [k, v] : attributes)
    g_hash_table_insert(t.get(), const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  return t;
}

bool store_item(const Attributes& attributes, std::string_view secret, const SecretSchema* schema = nullptr) {
  auto service = open_keyring();
  // The explicit length lets a secret contain NUL bytes; libsecret would otherwise measure it as a
  // C string.
  qdx::GOwned<SecretValue, secret_value_unref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // Yields false both when the keyring could not be opened and when the store failed. A null
  // schema stores the attributes without a schema name.
  return service && secret_service_store_sync(service.get(), schema, hash_table(attributes).get(),
                                              SECRET_COLLECTION_DEFAULT, "other tool", value.get(), nullptr,
                                              qdx::GErrorOwner().out());
}

// The attributes of every item of the vault key's service and user.
std::vector<Attributes> vault_items() {
  std::vector<Attributes> out;
  auto service = open_keyring();
  // A keyring that can't be opened looks like one without items, so callers should expect a
  // definite, non-empty result.
  if (!service) return out;
  // Without SECRET_SEARCH_ALL libsecret returns one match at most, and a duplicate item would go
  // unnoticed.
  GList* items = secret_service_search_sync(
      service.get(), nullptr,
      hash_table({{"service", qdx::trust::vault::kVaultService}, {"username", qdx::trust::vault::kVaultUser}}).get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, qdx::GErrorOwner().out());
  for (GList* l = items; l; l = l->next) {
    // The call hands over a reference to the table, released at the end of the pass; the strings
    // are copied into `a` before that.
    qdx::GOwned<GHashTable, g_hash_table_unref> table(secret_item_get_attributes(static_cast<SecretItem*>(l->data)));
    Attributes a;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, table.get());
    while (g_hash_table_iter_next(&it, &k, &v)) a[static_cast<char*>(k)] = static_cast<char*>(v);
    out.push_back(std::move(a));
  }
  // Frees the list together with the reference it holds on each item.
  g_list_free_full(items, g_object_unref);
  return out;
}

// One bus and one keyring daemon serve the whole suite, and SetUp deletes the vault key so that a
// test starts without one. That delete fails when two items match, so a test that creates a second
// item has to remove it itself.
class Vault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    root_ = new fs::path(fs::temp_directory_path() / ("qdx-vault-" + std::to_string(::getpid())));
    // The bus comes first because the daemon is started on it; TearDownTestSuite goes the opposite
    // way and removes the directory once both are gone.
    bus_ = new PrivateBus(*root_ / "bus");
    keyring_ = new KeyringDaemon(*bus_, *root_ / "keyring");
  }
  static void TearDownTestSuite() {
    delete keyring_;
    delete bus_;
    fs::remove_all(*root_);
    delete root_;
  }
  // A failed ASSERT here makes googletest skip the test body, so no command runs against a missing
  // daemon.
  void SetUp() override {
    ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring_->ok()) << "gnome-keyring-daemon did not start";
    // Must come before the first command, which would otherwise go to the session bus of whoever
    // runs the tests.
    use(*bus_);
    ASSERT_EQ(run("vault_key_delete"), "ok null");
  }
  static void use(const PrivateBus& bus) { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
  // An item with the same service, user and target, made by another tool.
  static int secret_tool_store(const std::string& secret) {
    // These are three attributes, without the "application" that our own items carry. The secret
    // is passed apart from the arguments because secret-tool does not take it on its command line.
    return qdx::test::run_child({"secret-tool", "store", "--label=other tool", "service",
                                 qdx::trust::vault::kVaultService, "username", qdx::trust::vault::kVaultUser, "target", "default"},
                                keyring_->env(), secret);
  }

  CommandRunner run{qdx::trust::vault::command_rows()};
  static fs::path* root_;
  static PrivateBus* bus_;
  static KeyringDaemon* keyring_;
};
fs::path* Vault::root_;
PrivateBus* Vault::bus_;
KeyringDaemon* Vault::keyring_;

// A missing item is no error: load and delete both answer null, and the keystore still counts as
// available.
TEST_F(Vault, NoItem) {
  EXPECT_EQ(run("vault_key_load"), "ok null");
  EXPECT_EQ(run("vault_key_delete"), "ok null");
  EXPECT_EQ(run("vault_keystore_available"), "ok true");
}

TEST_F(Vault, StoreLoadReplaceDelete) {
  EXPECT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
  // Decoding and encoding this key again would turn "B=" into "A=", so the load below also shows
  // that the text comes back exactly as stored.
  const std::string second = std::string(42, 'A') + "B=";
  EXPECT_EQ(run("vault_key_store", {{"key", second}}), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok \"" + second + "\"") << "one item, not two";
  EXPECT_EQ(run("vault_keystore_available"), "ok true");
  EXPECT_EQ(run("vault_key_delete"), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok null");
}

TEST_F(Vault, RefusedKeyLeavesItemAlone) {
  ASSERT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  // The three have 44, 45 and 44 characters; the last one puts "_" where the "=" was.
  for (std::string bad : {std::string(42, 'A') + "==", kKey + "\n", kKey.substr(0, 43) + "_"})
    EXPECT_EQ(run("vault_key_store", {{"key", bad}}), "err \"Ungültiger Schlüssel\"") << bad;
  EXPECT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
}

TEST_F(Vault, ArgumentErrors) {
  EXPECT_NE(run("vault_key_store", Json::object()).find("missing required key key"), std::string::npos);
  // Only the start of the message is compared; what follows the command name is left open.
  EXPECT_EQ(run("vault_key_store", {{"key", 5}}).rfind("err \"invalid args `key` for command `vault_key_store`", 0),
            0u);
}

TEST_F(Vault, TwoMatchingItems) {
  // In this order: the tool's store would replace ours, whose attributes
  // include all of its own.
  ASSERT_EQ(secret_tool_store("other"), 0);
  // The tool's item lacks "application", so it does not match our four attributes and the store
  // adds a second item instead of replacing it.
  ASSERT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  EXPECT_EQ(run("vault_key_load"), "err \"Mehrere passende Einträge im Schlüsselbund\"");
  EXPECT_EQ(run("vault_key_delete"), "err \"Mehrere passende Einträge im Schlüsselbund\"");
  // The daemon is running, yet a lookup that can't settle on one item makes the keystore
  // unavailable.
  EXPECT_EQ(run("vault_keystore_available"), "ok false");
  // Clean up through the other tool's own attributes.
  EXPECT_EQ(qdx::test::run_child({"secret-tool", "clear", "service", qdx::trust::vault::kVaultService, "username",
                                  qdx::trust::vault::kVaultUser, "target", "default"},
                                 keyring_->env()),
            0);
}

// Load and delete must find an item by service, username and target, without asking for
// "application".
TEST_F(Vault, ItemOfAnotherToolIsFound) {
  ASSERT_EQ(secret_tool_store(kKey), 0);
  EXPECT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
  EXPECT_EQ(run("vault_key_delete"), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok null");
}

TEST_F(Vault, SecretThatIsNotText) {
  // The bytes 0xff and 0xfe can't occur in UTF-8.
  ASSERT_EQ(secret_tool_store("\xff\xfe"), 0);
  EXPECT_EQ(run("vault_key_load"), "err \"Das gespeicherte Geheimnis ist kein gültiger UTF-8-Text\"");
  EXPECT_EQ(run("vault_keystore_available"), "ok false");
  // Delete has to work without a readable secret, or such an item could not be cleared through the
  // commands.
  EXPECT_EQ(run("vault_key_delete"), "ok null");
}

TEST_F(Vault, SecretWithNulByteIsText) {
  // The length 5 is needed: built from the literal alone, the view would end at the NUL after
  // "ab". The load then returns the text although it is no valid key, since the key check applies
  // to storing.
  ASSERT_TRUE(store_item({{"service", qdx::trust::vault::kVaultService},
                          {"username", qdx::trust::vault::kVaultUser},
                          {"target", "default"}},
                         std::string_view("ab\0cd", 5)));
  EXPECT_EQ(run("vault_key_load"), "ok \"ab\\u0000cd\"");
  EXPECT_EQ(run("vault_keystore_available"), "ok true");
}

const Attributes kFourAttributes = {{"service", qdx::trust::vault::kVaultService},
                                    {"username", qdx::trust::vault::kVaultUser},
                                    {"target", "default"},
                                    {"application", "libsecret"}};

// gnome-keyring gives every item it has written to its file and read back
// the schema name of its generic type (its file keeps a type per item), at
// a moment of its own choosing. That name is the keyring's, never ours.
std::vector<Attributes> without_keyring_type(std::vector<Attributes> items) {
  // Just this one value is removed; another schema name stays in the map and makes the comparison
  // fail.
  for (auto& a : items)
    if (auto it = a.find("xdg:schema"); it != a.end() && it->second == "org.freedesktop.Secret.Generic") a.erase(it);
  return items;
}

TEST_F(Vault, StoredItemCarriesTheFourAttributes) {
  ASSERT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  // Comparing whole lists checks two things at once: there is exactly one item, and it has no
  // attribute beyond the four.
  EXPECT_EQ(without_keyring_type(vault_items()), std::vector<Attributes>{kFourAttributes});
}

// Earlier versions stored the item with a schema name beside the four
// attributes. A store still replaces that item rather than adding a second
// one beside it; the keyring keeps the item's schema name.
TEST_F(Vault, StoreReplacesAnItemWithSchemaName) {
  // The entry with the null name ends the attribute list. With SECRET_SCHEMA_NONE libsecret stores
  // the schema's name as the attribute xdg:schema.
  static const SecretSchema named = {
      "app.quendarimox.desktop.VaultKey",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  ASSERT_TRUE(store_item(kFourAttributes, "old", &named));
  ASSERT_EQ(vault_items().size(), 1u);
  // Makes sure the starting point is real: without the schema name on the old item, the rest would
  // repeat the plain replace test.
  ASSERT_EQ(vault_items()[0].count("xdg:schema"), 1u);
  EXPECT_EQ(run("vault_key_load"), "ok \"old\"");
  ASSERT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
  EXPECT_EQ(vault_items().size(), 1u);
}

// Counts the sessions clients open with the keyring, from a monitor of
// the test's bus.
class SessionOpenings {
 public:
  explicit SessionOpenings(const std::string& address) {
    // A connection of its own, because one that has become a monitor can no longer be used for
    // ordinary calls.
    bus_ = qdx::GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!bus_) return;
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    // Added before BecomeMonitor so that no early call slips past. GDBus runs filters on its
    // worker thread, hence the atomic counter.
    g_dbus_connection_add_filter(bus_.get(), count, &count_, nullptr);
    const char* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Service',member='OpenSession'",
                           nullptr};
    // "^as" takes the null-terminated array of rules, and 0 is the flags argument. Once the bus
    // has answered, OpenSession calls are reported here, so a caller should check ok() before
    // relying on a count.
    qdx::GVariantRef r = qdx::GVariantRef::adopt(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr));
    ok_ = static_cast<bool>(r);
  }
  ~SessionOpenings() {
    if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  int count() const { return count_.load(); }

 private:
  // The calls seen are dropped: answering one (GDBus answers calls no
  // object takes) would end the monitor.
  static GDBusMessage* count(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer p) {
    // Replies must pass through, among them the one BecomeMonitor is waiting for.
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
    if (g_strcmp0(g_dbus_message_get_member(m), "OpenSession") == 0) ++*static_cast<std::atomic<int>*>(p);
    // A filter owns the message it is given; returning null means it was consumed, so it has to be
    // released here.
    g_object_unref(m);
    return nullptr;
  }
  qdx::GObjectRef<GDBusConnection> bus_;
  std::atomic<int> count_{0};
  bool ok_ = false;
};

// Waits up to 100 × 10 ms for the expected number, then 50 ms more so that a surplus call can
// still arrive. With `at_least` 0 the loop is skipped and just the 50 ms remain.
int eventually(const SessionOpenings& o, int at_least) {
  for (int i = 0; i < 100 && o.count() < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return o.count();
}

TEST_F(Vault, OneSessionForManyCallsAndANewOneAfterARestart) {
  // Opens the session before the monitor starts, so the eleven calls that follow should add
  // nothing to the count.
  ASSERT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  {
    SessionOpenings openings(bus_->address());
    ASSERT_TRUE(openings.ok());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
    EXPECT_EQ(run("vault_key_delete"), "ok null");
    EXPECT_EQ(eventually(openings, 0), 0) << "the calls share the session opened before";
  }
  // Another daemon takes the name: a session is opened with it, once.
  delete keyring_;
  // Goes back into the shared pointer, so that later tests and TearDownTestSuite deal with the new
  // daemon.
  keyring_ = new KeyringDaemon(*bus_, *root_ / "keyring");
  ASSERT_TRUE(keyring_->ok());
  // Created after the restart and before the next command, so the first store's OpenSession is
  // counted.
  SessionOpenings openings(bus_->address());
  ASSERT_TRUE(openings.ok());
  EXPECT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
  // 0 would mean no new session was seen, 2 that the load did not reuse the one the store had
  // opened.
  EXPECT_EQ(eventually(openings, 1), 1);
}

}  // namespace
