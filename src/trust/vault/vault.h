// The vault key of the web interface in the desktop keyring (Secret
// Service): one item, found by service, user and target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "trust/shared/secret_text.h"

namespace qdx::trust::vault {

inline constexpr const char* kVaultService = "app.quendarimox.desktop";
inline constexpr const char* kVaultUser = "offline-data-key";

// 43 characters of the standard Base64 alphabet and one "=". The pad bits
// of the last character are not looked at.
bool vault_key_text_ok(std::string_view key);

// The item's address. Opening touches no keyring.
struct VaultEntry {
  std::string service;
  std::string user;
  std::string target;  // "default" when none is given
  std::string label;
};
Result<VaultEntry, std::string> open_vault_entry(std::string service, std::string user);

// The calls share one Secret Service session, kept while the same daemon
// owns the keyring; they block, so they run on the blocking pool, and end
// when the pool stops or the daemon goes away (also during an unlock
// prompt). Errors are the keyring client's description texts.
//   no item: nullopt; two matching items or a secret that is not text: error.
Result<std::optional<shared::SecretText>, std::string> vault_get(const VaultEntry& entry);
Result<Unit, std::string> vault_set(const VaultEntry& entry, const shared::SecretText& secret);
// No item is no error.
Result<Unit, std::string> vault_delete(const VaultEntry& entry);

}  // namespace qdx::trust::vault
