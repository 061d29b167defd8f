/*
 * Answers the commands that check for, load, store and delete the vault key in the system keyring.
 * The handlers open the one entry named by kVaultService and kVaultUser, call the matching vault
 * function and turn its result into an answer. Nothing is kept between calls.
 */
#include "trust/vault/commands.h"

#include <utility>

#include "trust/shared/secret_arg.h"
#include "trust/vault/vault.h"

namespace qdx::trust::vault {
namespace {

using shell::Answer;

// Three outcomes: an error, success with an empty optional when no key is stored, or the key.
Result<std::optional<shared::SecretText>, std::string> read_vault_key() {
  auto entry = open_vault_entry(kVaultService, kVaultUser);
  if (!entry) return err(entry.error());
  return vault_get(*entry);
}

// Keyring work blocks on D-Bus: every row runs on the blocking pool.
void vault_keystore_available(Call& c) { c.reply(Answer::ok(read_vault_key().ok())); }

// Whatever went wrong, the keyring is not available.
Answer not_available(std::string) { return Answer::ok(false); }

void vault_key_load(Call& c) {
  auto key = read_vault_key();
  if (!key) return c.reply(Answer::err_text(key.error()));
  // No stored key is a normal state and is answered with null, not with an error.
  if (!*key) return c.reply(Answer::ok(nullptr));
  c.reply(Answer::ok(std::string((*key)->view())));
}

void vault_key_store(Call& c) {
  shared::SecretText key = shared::secret_text_arg(c, "key");
  if (!c.ok()) return;
  // Checked before the keyring is opened, so a malformed key cannot replace a stored one.
  if (!vault_key_text_ok(key.view())) {
    c.reply(Answer::err_text("Ungültiger Schlüssel"));
    return;
  }
  auto entry = open_vault_entry(kVaultService, kVaultUser);
  if (!entry) return c.reply(Answer::err_text(entry.error()));
  auto stored = vault_set(*entry, key);
  if (!stored) return c.reply(Answer::err_text(stored.error()));
  c.reply(Answer::ok(nullptr));
}

void vault_key_delete(Call& c) {
  auto entry = open_vault_entry(kVaultService, kVaultUser);
  if (!entry) return c.reply(Answer::err_text(entry.error()));
  // Succeeds too when there is no entry, so deleting twice is fine.
  auto deleted = vault_delete(*entry);
  if (!deleted) return c.reply(Answer::err_text(deleted.error()));
  c.reply(Answer::ok(nullptr));
}

constexpr CommandRow kRows[] = {
    {"vault_keystore_available", Run::Pool, vault_keystore_available, nullptr, not_available},
    {"vault_key_load", Run::Pool, vault_key_load},
    {"vault_key_store", Run::Pool, vault_key_store},
    {"vault_key_delete", Run::Pool, vault_key_delete},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::vault
