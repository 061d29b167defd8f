// Drafts: finding the copies of one draft by its Message-ID, saving a new
// copy in place of the older ones, and deleting a draft.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/model/outgoing_mail.h"
#include "mail/session/session.h"

namespace qdx::mail {

// The UIDs, in the server's order, of the messages of the selected folder
// that carry \Draft and whose Message-ID header's first identifier is `id`
// byte for byte. The server's HEADER search matches substrings; the fetch
// of the header and the exact comparison keep only real copies.
asio::awaitable<Result<std::vector<std::uint32_t>, MailError>> find_drafts_by_message_id(SessionLease& lease,
                                                                                         std::string_view id);

// The draft's complete message (with its Bcc header) built from the
// account and the record, or the builder's MailError.
using DraftBuilder = std::function<Result<std::string, MailError>(const Account&, const OutgoingMail&)>;

// The route's builder: build_mime_message with the draft flag, serialised.
Result<std::string, MailError> build_draft_message(const Account& account, const OutgoingMail& mail);

// The route "savedraft" with its message builder: APPEND with \Draft \Seen,
// the copies of the Message-ID found again, the highest kept as the new
// draft and the others removed, together with "replaceUid" while that
// message is still a draft. Answers {"uid": new UID or null}.
asio::awaitable<Result<nlohmann::json, MailError>> save_draft(SessionLease& lease, const nlohmann::json& body,
                                                             const Account& account, DraftBuilder build);

}  // namespace qdx::mail
