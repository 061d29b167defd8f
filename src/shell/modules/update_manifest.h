// The update manifest ("update.json") and the versions it compares: what
// the updater module makes of the manifest's text, without the download.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qdx::shell::modules {

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 text of the .minisig file, as given
  Json raw;
};

// Semantic versions with an optional "v" and pre-release; nothing when not
// one. Build metadata is ignored.
std::optional<int> compare_semver(std::string_view a, std::string_view b);

// Which entry of "platforms" belongs to this program.
struct UpdatePlatform {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "deb";
};

// The offer of a manifest's text: nothing when it offers no newer version
// than current_version; the updater's texts when it cannot be used.
qdx::Result<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view text,
                                                                          const std::string& current_version,
                                                                          const UpdatePlatform& platform);

}  // namespace qdx::shell::modules
