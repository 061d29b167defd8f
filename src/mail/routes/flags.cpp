// The routes "flag" (\Seen or \Flagged on one message) and "markallread".
#include <span>
#include <utility>

#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "mail/routes/select.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;

enum class FlagWord { seen, flagged };

std::optional<FlagWord> read_flag_word(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("flag");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  const auto& w = it->get_ref<const std::string&>();
  if (w == "seen") return FlagWord::seen;
  if (w == "flagged") return FlagWord::flagged;
  return std::nullopt;
}

// The silent forms: the server answers without one FETCH line per message.
imap::FixedText store_item(FlagWord word, bool on) {
  if (word == FlagWord::seen) {
    if (on) return "+FLAGS.SILENT (\\Seen)";
    return "-FLAGS.SILENT (\\Seen)";
  }
  if (on) return "+FLAGS.SILENT (\\Flagged)";
  return "-FLAGS.SILENT (\\Flagged)";
}

}  // namespace

asio::awaitable<Result<nlohmann::json, MailError>> route_flag(SessionLease& lease, const nlohmann::json& body,
                                                             const Account&) {
  // The word is checked before anything else, also before path and uid.
  auto word = read_flag_word(body);
  if (!word) co_return err(bad_request_error("Unbekannte Markierung"));
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  auto uid = require_uid(body);
  if (!uid) co_return err(std::move(uid.error()));
  // Only the JSON value true adds the flag.
  bool on = optional_true(body, "on");

  auto selected = co_await select_folder(lease, *path, false);
  if (!selected) co_return err(std::move(selected.error()));
  std::uint32_t one = *uid;
  auto stored = co_await store_flags(lease, std::span(&one, 1), store_item(*word, on));
  if (!stored) co_return err(std::move(stored.error()));
  co_return Json{{"ok", true}};
}

asio::awaitable<Result<nlohmann::json, MailError>> route_markallread(SessionLease& lease, const nlohmann::json& body,
                                                                    const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  // Forced: the message count must be current.
  auto state = co_await select_folder(lease, *path, true);
  if (!state) co_return err(std::move(state.error()));
  if (state->exists == 0) co_return ok_count(0);

  auto unseen = co_await uid_search(lease, "UNSEEN");
  if (!unseen) co_return err(std::move(unseen.error()));
  if (unseen->empty()) co_return ok_count(0);
  // One STORE for all of them, unless the set is too long for one line.
  auto stored = co_await store_flags(lease, *unseen, "+FLAGS.SILENT (\\Seen)");
  if (!stored) co_return err(std::move(stored.error()));
  co_return ok_count(unseen->size());
}

}  // namespace qdx::mail
