/*
 * Answers the smart-card commands: listing certificates, signing a digest and decrypting data. The
 * sign and decrypt handlers read their arguments, check and decode them, and only then call into
 * card_key, so bad input is refused before a module is loaded or a PIN is used. Binary data goes
 * in and out as base64, and failures become error texts. command_rows hands the table of handlers
 * to the dispatcher.
 */
#include "trust/smart_card/commands.h"

#include <utility>

#include "base/base64.h"
#include "trust/shared/secret_arg.h"
#include "trust/smart_card/card_key.h"
#include "trust/smart_card/module.h"

namespace qdx::trust::smart_card {
namespace {

using shell::Answer;

Answer base64_answer(Result<std::string, std::string> r) {
  return r ? Answer::ok(base64_encode(*r)) : Answer::err_text(r.error());
}

// Card work blocks for as long as the card takes (a keypad PIN entry
// included): every row runs on the blocking pool, not on a loop of the
// runtime.
void smime_store_list(Call& c) {
  auto module = load_pkcs11_module();
  Json entries = Json::array();
  // Without a usable module the answer is an empty list, not an error.
  if (!module) return c.reply(Answer::ok(std::move(entries)));
  for (const CardCertificate& cert : list_card_certificates(*module)) {
    // "der" before "thumbprint": the answer's key order is also the sorted one.
    entries.push_back({{"der", base64_encode(cert.der)}, {"thumbprint", certificate_thumbprint(cert.der)}});
  }
  c.reply(Answer::ok(std::move(entries)));
}

void smime_store_sign(Call& c) {
  std::string thumbprint_text = c.text("thumbprint");
  std::string digest_text = c.text("digest");
  std::optional<shared::SecretText> pin = shared::opt_secret_text_arg(c, "pin");
  // Checked once after the arguments are read; on failure the handler leaves without a reply of
  // its own.
  if (!c.ok()) return;
  auto thumbprint = thumbprint_arg(thumbprint_text);
  if (!thumbprint) return c.reply(Answer::err_text("Ungültiges Zertifikat"));
  auto digest = base64_decode(digest_text);
  // card_sign relies on this length: it appends the digest to a prefix made for 32 bytes.
  if (!digest || digest->size() != 32) return c.reply(Answer::err_text("Daten beschädigt"));
  c.reply(base64_answer(card_sign(*thumbprint, *digest, std::move(pin))));
}

void smime_store_decrypt(Call& c) {
  std::string thumbprint_text = c.text("thumbprint");
  std::string data_text = c.text("data");
  std::string padding = c.text("padding");
  std::optional<shared::SecretText> pin = shared::opt_secret_text_arg(c, "pin");
  if (!c.ok()) return;
  auto thumbprint = thumbprint_arg(thumbprint_text);
  if (!thumbprint) return c.reply(Answer::err_text("Ungültiges Zertifikat"));
  auto mechanism = decrypt_mechanism(padding);
  if (!mechanism) return c.reply(Answer::err_text("Verfahren wird nicht unterstützt"));
  auto data = base64_decode(data_text);
  // The range 1 to 1024 is enforced here, as card_decrypt passes the data on unchecked.
  if (!data || data->empty() || data->size() > 1024) return c.reply(Answer::err_text("Daten beschädigt"));
  c.reply(base64_answer(card_decrypt(*thumbprint, *mechanism, *data, std::move(pin))));
}

constexpr CommandRow kRows[] = {
    {"smime_store_list", Run::Pool, smime_store_list},
    {"smime_store_sign", Run::Pool, smime_store_sign},
    {"smime_store_decrypt", Run::Pool, smime_store_decrypt},
};

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::smart_card
