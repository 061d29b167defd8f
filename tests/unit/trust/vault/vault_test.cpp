// The vault key commands against gnome-keyring-daemon on a private bus, and
// against a bus where no Secret Service runs.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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

const std::string kKey = "q83vEjRWeJq8AAECAwQFBgcICQoLDA0ODxAREhMUFRY=";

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
  for (const auto& r : rows) EXPECT_EQ(qdx::trust::vault_key_text_ok(r.key), r.ok) << r.what;
}

class Vault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("qdx-vault-" + std::to_string(::getpid())));
    bus_ = new PrivateBus(*root_ / "bus");
    keyring_ = new KeyringDaemon(*bus_, *root_ / "keyring");
    bare_ = new PrivateBus(*root_ / "bare");
  }
  static void TearDownTestSuite() {
    delete keyring_;
    delete bus_;
    delete bare_;
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    ASSERT_TRUE(bus_->ok() && bare_->ok()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring_->ok()) << "gnome-keyring-daemon did not start";
    use(*bus_);
    ASSERT_EQ(run("vault_key_delete"), "ok null");
  }
  static void use(const PrivateBus& bus) { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
  // An item with the same service, user and target, made by another tool.
  static int secret_tool_store(const std::string& secret) {
    return qdx::test::run_child({"secret-tool", "store", "--label=other tool", "service",
                                 qdx::trust::kVaultService, "username", qdx::trust::kVaultUser, "target", "default"},
                                keyring_->env(), secret);
  }

  CommandRunner run{qdx::trust::vault::command_rows()};
  static fs::path* root_;
  static PrivateBus* bus_;
  static PrivateBus* bare_;
  static KeyringDaemon* keyring_;
};
fs::path* Vault::root_;
PrivateBus* Vault::bus_;
PrivateBus* Vault::bare_;
KeyringDaemon* Vault::keyring_;

TEST_F(Vault, NoItem) {
  EXPECT_EQ(run("vault_key_load"), "ok null");
  EXPECT_EQ(run("vault_key_delete"), "ok null");
  EXPECT_EQ(run("vault_keystore_available"), "ok true");
}

TEST_F(Vault, StoreLoadReplaceDelete) {
  EXPECT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
  const std::string second = std::string(42, 'A') + "B=";
  EXPECT_EQ(run("vault_key_store", {{"key", second}}), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok \"" + second + "\"") << "one item, not two";
  EXPECT_EQ(run("vault_keystore_available"), "ok true");
  EXPECT_EQ(run("vault_key_delete"), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok null");
}

TEST_F(Vault, RefusedKeyLeavesItemAlone) {
  ASSERT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  for (std::string bad : {std::string(42, 'A') + "==", kKey + "\n", kKey.substr(0, 43) + "_"})
    EXPECT_EQ(run("vault_key_store", {{"key", bad}}), "err \"Ungültiger Schlüssel\"") << bad;
  EXPECT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
}

TEST_F(Vault, ArgumentErrors) {
  EXPECT_NE(run("vault_key_store", Json::object()).find("missing required key key"), std::string::npos);
  EXPECT_EQ(run("vault_key_store", {{"key", 5}}).rfind("err \"invalid args `key` for command `vault_key_store`", 0),
            0u);
}

TEST_F(Vault, TwoMatchingItems) {
  // In this order: the tool's store would replace ours, whose attributes
  // include all of its own.
  ASSERT_EQ(secret_tool_store("other"), 0);
  ASSERT_EQ(run("vault_key_store", {{"key", kKey}}), "ok null");
  EXPECT_EQ(run("vault_key_load"), "err \"Mehrere passende Einträge im Schlüsselbund\"");
  EXPECT_EQ(run("vault_key_delete"), "err \"Mehrere passende Einträge im Schlüsselbund\"");
  EXPECT_EQ(run("vault_keystore_available"), "ok false");
  // Clean up through the other tool's own attributes.
  EXPECT_EQ(qdx::test::run_child({"secret-tool", "clear", "service", qdx::trust::kVaultService, "username",
                                  qdx::trust::kVaultUser, "target", "default"},
                                 keyring_->env()),
            0);
}

TEST_F(Vault, ItemOfAnotherToolIsFound) {
  ASSERT_EQ(secret_tool_store(kKey), 0);
  EXPECT_EQ(run("vault_key_load"), "ok \"" + kKey + "\"");
  EXPECT_EQ(run("vault_key_delete"), "ok null");
  EXPECT_EQ(run("vault_key_load"), "ok null");
}

TEST_F(Vault, SecretThatIsNotText) {
  ASSERT_EQ(secret_tool_store("\xff\xfe"), 0);
  EXPECT_EQ(run("vault_key_load"), "err \"Das gespeicherte Geheimnis ist kein gültiger UTF-8-Text\"");
  EXPECT_EQ(run("vault_keystore_available"), "ok false");
  EXPECT_EQ(run("vault_key_delete"), "ok null");
}

TEST_F(Vault, NoSecretService) {
  use(*bare_);
  EXPECT_EQ(run("vault_keystore_available"), "ok false");
  std::string load = run("vault_key_load");
  EXPECT_EQ(load.rfind("err \"", 0), 0u) << load;
  EXPECT_NE(load.find("org.freedesktop.secrets"), std::string::npos) << load;
  EXPECT_EQ(run("vault_key_store", {{"key", kKey}}).rfind("err \"", 0), 0u);
  EXPECT_EQ(run("vault_key_delete").rfind("err \"", 0), 0u);
  use(*bus_);
  EXPECT_EQ(run("vault_key_load"), "ok null") << "nothing reached the real keyring";
}

}  // namespace
