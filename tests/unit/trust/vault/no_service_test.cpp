// The vault key commands on a bus where no Secret Service runs. A process
// of its own: GLib keeps the first session bus it opened for as long as
// anything holds it, so a test that switched buses in mid-process could
// still reach the keyring of the test before.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/private_bus.h"
#include "trust/vault/commands.h"
#include "unit/trust/command_call.h"

namespace {

namespace fs = std::filesystem;

TEST(VaultWithoutSecretService, EveryCallFails) {
  const fs::path root = fs::temp_directory_path() / ("qdx-vault-bare-" + std::to_string(::getpid()));
  {
    qdx::test::PrivateBus bare(root / "bus");
    ASSERT_TRUE(bare.ok()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bare.address().c_str(), 1);
    qdx::test::CommandRunner run{qdx::trust::vault::command_rows()};
    EXPECT_EQ(run("vault_keystore_available"), "ok false");
    std::string load = run("vault_key_load");
    EXPECT_EQ(load.rfind("err \"", 0), 0u) << load;
    EXPECT_NE(load.find("org.freedesktop.secrets"), std::string::npos) << load;
    EXPECT_EQ(run("vault_key_store", {{"key", "q83vEjRWeJq8AAECAwQFBgcICQoLDA0ODxAREhMUFRY="}}).rfind("err \"", 0), 0u);
    EXPECT_EQ(run("vault_key_delete").rfind("err \"", 0), 0u);
  }
  fs::remove_all(root);
}

}  // namespace
