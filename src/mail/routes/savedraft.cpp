/*
 * Builds the MIME message of a draft, serializes it to text and passes this step as a function to
 * the shared draft saving, which does the rest of the route.
 */
#include "mail/mime/builder.h"
#include "mail/routes/drafts.h"
#include "mail/routes/routes.h"

namespace qdx::mail {

Result<std::string, MailError> build_draft_message(const Account& account, const OutgoingMail& mail) {
  auto built = build_mime_message(mail, account, true);
  // A build error is handed on as it is, before anything is serialized.
  if (!built) return err(std::move(built.error()));
  return serialize_message(*built);
}

asio::awaitable<Result<nlohmann::json, MailError>> route_savedraft(SessionLease& lease, const nlohmann::json& body,
                                                                  const Account& account) {
  co_return co_await save_draft(lease, body, account, build_draft_message);
}

}  // namespace qdx::mail
