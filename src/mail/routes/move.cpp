// The routes "move" (one message, with its new UID) and "moveall". With
// MOVE the server moves; without it the messages are copied, marked
// \Deleted and expunged (UID EXPUNGE of just them with UIDPLUS).
#include <span>
#include <utility>

#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "mail/routes/select.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;

constexpr const char* kMoveFailed = "Mail konnte nicht verschoben werden";
constexpr const char* kMoveAllFailed = "Mails konnten nicht verschoben werden";

}  // namespace

asio::awaitable<Result<nlohmann::json, MailError>> route_move(SessionLease& lease, const nlohmann::json& body,
                                                             const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  auto uid = require_uid(body);
  if (!uid) co_return err(std::move(uid.error()));
  auto destination = require_string(body, "destination");
  if (!destination) co_return err(std::move(destination.error()));
  auto mailbox = check_folder_path(*destination);
  if (!mailbox) co_return err(std::move(mailbox.error()));

  auto selected = co_await select_folder(lease, *path, false);
  if (!selected) co_return err(std::move(selected.error()));
  const std::uint32_t one = *uid;
  const std::span<const std::uint32_t> uids(&one, 1);
  const bool move = lease.session.caps.move;
  imap::Command command = move ? imap::Command("UID MOVE") : imap::Command("UID COPY");
  command.uid_set(uids).encoded_mailbox(*mailbox);
  auto answers = co_await run_copyuid_command(lease, std::move(command), kMoveFailed);
  if (!answers) co_return err(std::move(answers.error()));
  if (!move) {
    auto deleted = co_await delete_messages(lease, uids);
    if (!deleted) co_return err(std::move(deleted.error()));
  }
  // No COPYUID (no UIDPLUS), or one that cannot describe a move of one
  // message: the new UID is unknown.
  Json out = Json::object();
  out["uid"] = nullptr;
  if (auto moved = find_copied_uid(*answers, one, 1)) out["uid"] = *moved;
  co_return out;
}

asio::awaitable<Result<nlohmann::json, MailError>> route_moveall(SessionLease& lease, const nlohmann::json& body,
                                                                const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  auto destination = require_string(body, "destination");
  if (!destination) co_return err(std::move(destination.error()));
  if (*path == *destination) co_return ok_count(0);
  auto mailbox = check_folder_path(*destination);
  if (!mailbox) co_return err(std::move(mailbox.error()));

  auto state = co_await select_folder(lease, *path, true);
  if (!state) co_return err(std::move(state.error()));
  if (state->exists == 0) co_return ok_count(0);

  if (lease.session.caps.move) {
    // By message numbers: no search needed, one command however many.
    imap::Command command("MOVE");
    const imap::SequenceSet every{{1, imap::kSeqStar}};
    command.sequence_set(every).encoded_mailbox(*mailbox);
    auto moved = co_await run_copyuid_command(lease, std::move(command), kMoveAllFailed, CommandLimit::silence);
    if (!moved) co_return err(std::move(moved.error()));
    co_return ok_count(state->exists);
  }

  auto uids = co_await uid_search(lease, "ALL");
  if (!uids) co_return err(std::move(uids.error()));
  if (uids->empty()) co_return ok_count(0);
  for (const auto& part : split_uid_sets(*uids)) {
    imap::Command command("UID COPY");
    command.uid_set(part).encoded_mailbox(*mailbox);
    auto copied = co_await run_copyuid_command(lease, std::move(command), kMoveAllFailed, CommandLimit::silence);
    if (!copied) co_return err(std::move(copied.error()));
  }
  // \Deleted on the same set, then UID EXPUNGE of it with UIDPLUS, the
  // plain EXPUNGE without.
  auto deleted = co_await delete_messages(lease, *uids);
  if (!deleted) co_return err(std::move(deleted.error()));
  co_return ok_count(uids->size());
}

}  // namespace qdx::mail
