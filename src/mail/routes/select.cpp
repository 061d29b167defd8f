/*
 * Keeps the session's remembered folder in step with the one the server has selected.
 * select_folder clears the memory before it sends and fills it again only after an OK, so after a
 * failure in between the next call sends SELECT again. close_folder likewise forgets first and
 * sends afterwards.
 */
#include "mail/routes/select.h"

#include <utility>

#include <fmt/format.h>

#include "mail/routes/frame.h"

namespace qdx::mail {

asio::awaitable<Result<imap::MailboxState, MailError>> select_folder(SessionLease& lease, std::string_view path,
                                                              bool force) {
  std::optional<std::string>& selected = lease.session.selected;
  if (!force && selected && *selected == path) co_return imap::MailboxState{};
  auto mailbox = check_folder_path(path);
  if (!mailbox) co_return err(std::move(mailbox.error()));

  // Cleared before the command: a SELECT that fails leaves the server with
  // no folder selected.
  selected.reset();
  std::string context = fmt::format("Ordner {} konnte nicht geöffnet werden", path);
  auto r = co_await with_command_deadline(lease, imap::select_command(*mailbox, lease.session.caps.condstore));
  // The text with the folder's name is used only for errors of kind server; a timeout or a closed
  // connection keeps its own message.
  if (!r) co_return err(imap_error_with_context(r.error(), std::move(context)));
  if (!r->ok()) co_return err(imap_error_with_context(imap::refusal(r->done), std::move(context)));

  selected = std::string(path);
  co_return imap::mailbox_state(r->responses, &r->done);
}

asio::awaitable<Result<Unit, MailError>> close_folder(SessionLease& lease) {
  if (!lease.session.selected) co_return Unit{};
  lease.session.selected.reset();
  if (!lease.session.extensions.unselect) co_return Unit{};
  auto r = co_await with_command_deadline(lease, "UNSELECT");
  if (!r) co_return err(imap_error_to_mail_error(r.error()));
  if (!r->ok()) co_return err(imap_error_to_mail_error(imap::refusal(r->done)));
  co_return Unit{};
}

}  // namespace qdx::mail
