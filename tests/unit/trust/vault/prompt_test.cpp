// The vault key commands while the keyring shows an unlock prompt that
// never completes: its daemon goes away meanwhile, or the program ends. A
// process of its own, for its own session bus (see no_service_test).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "support/private_bus.h"
#include "trust/vault/commands.h"
#include "unit/trust/command_call.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The prompting keyring on `bus`, in the mode its script takes.
pid_t start_keyring(const qdx::test::PrivateBus& bus, const std::string& mode, const fs::path& shown) {
  pid_t pid = qdx::test::start_child({std::string(QDX_TEST_PEERS) + "/prompting_secrets.py", mode, shown.string()},
                                     {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  for (int i = 0; i < 300 && !bus.has_owner("org.freedesktop.secrets"); ++i) std::this_thread::sleep_for(10ms);
  return pid;
}

bool wait_for(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(file);
}

TEST(VaultUnlockPrompt, EndsWithItsDaemonOrTheProgram) {
  const fs::path root = fs::temp_directory_path() / ("qdx-vault-prompt-" + std::to_string(::getpid()));
  {
    qdx::test::PrivateBus bus(root / "bus");
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    qdx::test::CommandRunner run{qdx::trust::vault::command_rows()};

    // The daemon ends while its prompt is open: an answer, not a wait.
    pid_t dying = start_keyring(bus, "dies", root / "shown-1");
    ASSERT_TRUE(bus.has_owner("org.freedesktop.secrets"));
    EXPECT_EQ(run("vault_key_load", {}, 10s), "err \"Der Schlüsselbund-Dienst wurde während der Anfrage beendet\"");
    EXPECT_TRUE(fs::exists(root / "shown-1")) << "the prompt was shown";
    qdx::test::stop_child(dying);

    // Another one holds its prompt open: the program's end answers.
    pid_t holding = start_keyring(bus, "holds", root / "shown-2");
    ASSERT_TRUE(bus.has_owner("org.freedesktop.secrets"));
    auto pending = std::async(std::launch::async, [&run] { return run("vault_key_delete", {}, 10s); });
    ASSERT_TRUE(wait_for(root / "shown-2"));
    qdx::shared_workers().stop();
    EXPECT_EQ(pending.get(), "err \"das Programm wird beendet\"");
    qdx::test::stop_child(holding);
  }
  fs::remove_all(root);
}

}  // namespace
