#include "trust/vault/commands.h"

#include <exception>
#include <utility>

#include "runtime/runtime.h"
#include "trust/secret_arg.h"
#include "trust/vault/vault.h"

namespace qdx::trust::vault {
namespace {

using shell::Answer;

// Keyring work blocks on D-Bus: it runs on the blocking pool, and the call
// is answered from there. A job that throws answers the exception's text,
// or `on_abnormal` when the command has an answer of its own for that.
template <class Job>
void on_blocking_pool(Call& c, Job job, std::optional<Answer> on_abnormal = std::nullopt) {
  rt::spawn_blocking([respond = c.take_responder(), job = std::move(job), on_abnormal]() mutable {
    Answer answer;
    try {
      answer = job();
    } catch (const std::exception& e) {
      answer = on_abnormal ? *on_abnormal : Answer::err_text(e.what());
    } catch (...) {
      answer = on_abnormal ? *on_abnormal : Answer::err_text("unknown error");
    }
    respond(std::move(answer));
  });
}

Result<std::optional<SecretText>, std::string> read_vault_key() {
  auto entry = open_vault_entry(kVaultService, kVaultUser);
  if (!entry) return err(entry.error());
  return vault_get(*entry);
}

void vault_keystore_available(Call& c) {
  on_blocking_pool(c, [] { return Answer::ok(read_vault_key().ok()); }, Answer::ok(false));
}

void vault_key_load(Call& c) {
  on_blocking_pool(c, [] {
    auto key = read_vault_key();
    if (!key) return Answer::err_text(key.error());
    if (!*key) return Answer::ok(nullptr);
    return Answer::ok(std::string((*key)->view()));
  });
}

void vault_key_store(Call& c) {
  SecretText key = secret_text_arg(c, "key");
  if (!c.ok()) return;
  if (!vault_key_text_ok(key.view())) {
    c.reply(Answer::err_text("Ungültiger Schlüssel"));
    return;
  }
  on_blocking_pool(c, [key = std::move(key)] {
    auto entry = open_vault_entry(kVaultService, kVaultUser);
    if (!entry) return Answer::err_text(entry.error());
    auto stored = vault_set(*entry, key);
    if (!stored) return Answer::err_text(stored.error());
    return Answer::ok(nullptr);
  });
}

void vault_key_delete(Call& c) {
  on_blocking_pool(c, [] {
    auto entry = open_vault_entry(kVaultService, kVaultUser);
    if (!entry) return Answer::err_text(entry.error());
    auto deleted = vault_delete(*entry);
    if (!deleted) return Answer::err_text(deleted.error());
    return Answer::ok(nullptr);
  });
}

constexpr CommandRow kRows[] = {
    {"vault_keystore_available", Run::Async, vault_keystore_available},
    {"vault_key_load", Run::Async, vault_key_load},
    {"vault_key_store", Run::Async, vault_key_store},
    {"vault_key_delete", Run::Async, vault_key_delete},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::vault
