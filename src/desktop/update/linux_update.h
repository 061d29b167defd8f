// The privileged update installation: started by pkexec as root with
// "--qdx-install-update" and the path of a staged, signed package.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/deployment.h"
#include "base/result.h"

namespace qdx::desktop::update {

inline constexpr const char* kInstallUpdateSwitch = "--qdx-install-update";
inline constexpr const char* kInstallWorkDir = "/var/cache/quendarimox-update";
// A package larger than the updater downloads, or a signature text larger
// than a minisign file with a long trusted comment, is none of ours.
inline constexpr std::size_t kMaxUpdatePackage = std::size_t{512} << 20;
inline constexpr std::size_t kMaxUpdateSignature = 4096;

// The process's user of the invoking side, from PKEXEC_UID or SUDO_UID.
// A variable that is set but unreadable yields an id no file can carry, so
// the owner test refuses instead of being skipped.
std::optional<uid_t> invoking_uid_from_environment();

struct UpdateEnv {
  uid_t euid = 0;
  std::filesystem::path work_dir = kInstallWorkDir;
  std::string public_key = config::deployment::kUpdaterPublicKey;
  // When set, the package and its signature must belong to this user.
  std::optional<uid_t> owner_uid;
  std::ostream* messages = nullptr;  // standard error when null

  // The values of this process: its effective uid and the invoking user.
  static UpdateEnv from_process();
};

// Ends the process: 0 after a successful installation, 1 otherwise.
[[noreturn]] void update_install_mode(int argc, char** argv);
// The whole mode on an argument list (program path, switch, package, ...);
// answers the exit status.
int run_update_install(const std::vector<std::string>& args, const UpdateEnv& env);

Result<Unit, std::string> verify_update_signature(
    std::string_view bytes, std::string_view sig_text,
    std::string_view pubkey_b64 = config::deployment::kUpdaterPublicKey);
Result<std::string, std::string> decode_base64_text(std::string_view text);

Result<Unit, std::string> install_update_package(bool rpm, const std::filesystem::path& file);

// Standard output of a successful run, lossily UTF-8 and trimmed; nothing
// when the program cannot start or exits with another status. With a
// limit, a run that overstays it is killed with its group and counts as
// failed.
std::optional<std::string> run_capture_stdout(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::optional<std::chrono::milliseconds> limit = std::nullopt);
bool command_exists(const std::string& name, std::optional<std::chrono::milliseconds> limit = std::nullopt);
// Inherits standard streams; DEBIAN_FRONTEND=noninteractive is added.
bool run_noninteractive(const std::string& program, const std::vector<std::string>& args);

std::vector<std::uint64_t> parse_package_version(std::string_view text);
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace qdx::desktop::update
