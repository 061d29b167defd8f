// The updater module: looks for a newer release in the update manifest at
// the configured endpoint, downloads its package with progress, checks the
// package's minisign signature with the key built into the program before
// anything is kept, and hands the verified package to the privileged
// install mode through pkexec.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_scale.h"
#include "config/app_context.h"
#include "shell/modules/update_manifest.h"
#include "shell/shell.h"

namespace qdx::shell::modules {

struct UpdaterLimits {
  std::chrono::milliseconds connect{30'000};
  // No byte for this long ends a check or a download.
  std::chrono::milliseconds stall{60'000};
  // A manifest is a few hundred bytes; anything near this is not one.
  std::size_t max_manifest = std::size_t{1} << 20;
  // Packages of the program are about 20 MiB.
  std::size_t max_package = std::size_t{512} << 20;

  static UpdaterLimits standard(double factor = qdx::time_scale()) {
    UpdaterLimits l;
    l.connect = qdx::scale_duration(l.connect, factor);
    l.stall = qdx::scale_duration(l.stall, factor);
    return l;
  }
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "deb";  // "deb" or "rpm"; from_config takes the build's kind
  // The staging folder for the hand-over ("update" in the application's
  // cache folder).
  std::filesystem::path staging_dir;
  // Why there is none: the path service's text.
  std::string staging_error;
  // The hand-over: this program and arguments, then the staged package.
  std::string install_program = "pkexec";
  std::vector<std::string> install_args = {"/usr/bin/torvik-mail", "--qdx-install-update"};
  UpdaterLimits limits = UpdaterLimits::standard();

  // From the configuration's "updater" entry and the program's version.
  // QDX_UPDATER_ENDPOINT replaces the endpoints for tests, and only with an
  // https URL on a loopback host; the key always comes from the program.
  static UpdaterSettings from_config(const config::AppConfig& cfg);
};

// Verifies a minisign signature (base64 text of the .minisig file) over
// bytes with a public key (base64 text of the .pub file): key id, the
// signature over the BLAKE2b-512 of the bytes (or the bytes for a legacy
// signature) and the signature over the trusted comment.
qdx::Result<qdx::Unit, std::string> verify_minisign(std::string_view bytes, std::string_view signature_b64,
                                                    std::string_view pubkey_b64);

class Updater {
 public:
  explicit Updater(UpdaterSettings s) : s_(std::move(s)) {}
  const UpdaterSettings& settings() const { return s_; }

  // Nothing when the manifest offers no newer version.
  qdx::Result<std::optional<UpdateOffer>, std::string> check() const;
  // The package's bytes, verified. progress gets (bytes so far, announced
  // length or 0) after each piece.
  qdx::Result<std::string, std::string> download(
      const UpdateOffer& offer, const std::function<void(std::size_t, std::size_t)>& progress = {}) const;
  // Stages the verified package and its signature and runs the hand-over;
  // the staging folder is removed once the hand-over has ended.
  qdx::Result<qdx::Unit, std::string> install(const UpdateOffer& offer, const std::string& bytes) const;

 private:
  UpdaterSettings s_;
};

ModuleHandler make_updater_module(UpdaterSettings settings);

}  // namespace qdx::shell::modules
