/*
 * Files a sent message in a folder over one of the account's IMAP sessions. store_sent_copy checks
 * the account and moves to its entry's loop, where append_copy leases a session, appends and gives
 * the lease back. Failures returned on the way end the work without reaching the caller.
 */
#include "mail/api/sent_copy.h"

#include <utility>

#include "mail/routes/append.h"
#include "runtime/hop.h"

namespace qdx::mail {

namespace {

asio::awaitable<void> append_copy(Sessions& sessions, Account account, std::string path, std::string message,
                                  std::shared_ptr<RegistryEntry> entry) {
  auto lease = co_await acquire_session(sessions, account, std::move(entry));
  if (!lease) co_return;
  auto stored = co_await imap_append(*lease, path, "(\\Seen)", std::move(message), std::nullopt,
                                     "Kopie in „Gesendet“ fehlgeschlagen");
  if (!stored && (stored.error().kind == MailErrorKind::connect || stored.error().kind == MailErrorKind::tls)) {
    // The connection is not to be trusted: closed, not pooled.
    SessionLease dropped = std::move(*lease);
    // The lease is destroyed on leaving this block; errors of other kinds fall through and release
    // the session normally.
    co_return;
  }
  co_await release_session(std::move(*lease));
}

}  // namespace

std::optional<std::string> sent_path(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("sentPath");
  // {"sentPath":"Sent"} yields "Sent"; a missing key, null, a number or "" means no copy.
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string path = it->get<std::string>();
  if (path.empty()) return std::nullopt;
  return path;
}

asio::awaitable<void> store_sent_copy(Sessions& sessions, Account account, std::string path, std::string message) {
  if (!check_account(account)) co_return;
  auto entry = sessions.entry(account);
  // Taken before entry is moved in the call below, whose arguments have no fixed order.
  rt::Executor home = entry->executor;
  co_await rt::run_on(home, append_copy(sessions, std::move(account), std::move(path), std::move(message),
                                        std::move(entry)));
}

}  // namespace qdx::mail
