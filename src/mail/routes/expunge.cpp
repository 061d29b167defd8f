// The route "expunge": every message of a folder, or the given UIDs.
#include <utility>
#include <vector>

#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "mail/routes/select.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;

}  // namespace

asio::awaitable<Result<nlohmann::json, MailError>> route_expunge(SessionLease& lease, const nlohmann::json& body,
                                                                const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));

  if (optional_true(body, "all")) {
    auto state = co_await select_folder(lease, *path, true);
    if (!state) co_return err(std::move(state.error()));
    if (state->exists == 0) co_return ok_count(0);
    // By message numbers, then the plain EXPUNGE: the folder is emptied.
    const imap::SequenceSet every{{1, imap::kSeqStar}};
    auto stored = co_await store_flags(lease, every, "+FLAGS.SILENT (\\Deleted)");
    if (!stored) co_return err(std::move(stored.error()));
    auto expunged = co_await expunge_messages(lease, std::nullopt);
    if (!expunged) co_return err(std::move(expunged.error()));
    co_return ok_count(state->exists);
  }

  // Read before the SELECT, like every argument.
  std::vector<std::uint32_t> uids = read_uid_list(body, "uids").value_or(std::vector<std::uint32_t>{});
  auto selected = co_await select_folder(lease, *path, false);
  if (!selected) co_return err(std::move(selected.error()));
  auto deleted = co_await delete_messages(lease, uids);
  if (!deleted) co_return err(std::move(deleted.error()));
  // The UIDs as asked, repeats included, whether or not the server held them.
  co_return ok_count(uids.size());
}

}  // namespace qdx::mail
