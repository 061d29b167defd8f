// Which window may call which module command. Fixed tables built once with
// the application context; the shell checks every call against them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qdx::config {

// A label pattern: "*" matches any run of characters; everything else
// matches itself, case-sensitively, over the whole label.
class LabelPattern {
 public:
  explicit LabelPattern(std::string source);
  const std::string& source() const { return source_; }
  bool matches(std::string_view label) const;

 private:
  std::string source_;
  std::vector<std::string> pieces_;  // literal runs between the stars
};

// Where the calling page comes from.
struct PageOrigin {
  bool local = true;  // a page of the embedded web interface
  std::string url;    // the page's URL (for remote grants)
};

struct GrantOrigin {
  bool local = true;
  std::string url_pattern;  // for remote grants
  bool matches(const PageOrigin& page) const;
};

struct CommandGrant {
  std::optional<std::uint64_t> scope;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  GrantOrigin origin;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct ScopeRecord {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Manifest model.
struct ScopeLists {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
};
struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  ScopeLists scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};
struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
  const Permission* permission(std::string_view id) const;
};
using ManifestMap = std::map<std::string, Manifest, std::less<>>;

// A converted form of a scope kept by the module that serves it.
struct ScopeCache {
  std::mutex mu;
  std::shared_ptr<void> value;
};

struct PermissionGate {
  ManifestMap manifests;
  GrantTable allowed;
  GrantTable denied;
  std::map<std::uint64_t, ScopeRecord> command_scopes;
  std::map<std::string, ScopeRecord, std::less<>> global_scopes;
  std::map<std::uint64_t, std::unique_ptr<ScopeCache>> scope_caches;
  std::unique_ptr<ScopeCache> global_cache = std::make_unique<ScopeCache>();
  bool check_own_commands = false;

  // Nothing means no access.
  std::optional<std::vector<CommandGrant>> grants_for_call(std::string_view name,
                                                           std::string_view window,
                                                           std::string_view webview,
                                                           const PageOrigin& origin) const;
  const ScopeRecord* scope(std::uint64_t id) const;
};

// Builds the gate of this program: the allowed table, the scopes and the
// manifests it carries.
PermissionGate build_permission_gate();

// The shell's internal command that hands channel data to a page; every page
// needs it to receive answers, so it passes without a check.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__TESSEL_CHANNEL__|fetch";

// The shell's check of one call, before any module or the dispatcher runs.
struct CallRoute {
  enum class Kind { Own, Module, Refused };
  Kind kind = Kind::Refused;
  std::string module;   // for Module
  std::string command;  // for Module
  std::vector<CommandGrant> grants;
  std::string error;    // for Refused: "Command {} not allowed by ACL"
};
CallRoute check_call(const PermissionGate& gate, std::string_view name, std::string_view window,
                     std::string_view webview, const PageOrigin& origin);

}  // namespace qdx::config
