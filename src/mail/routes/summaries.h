// The lines of the message list: one MessageSummary per message, fetched
// in batches of 100 UIDs (flags, INTERNALDATE, body structure and a fixed
// set of header fields), then the first 2048 octets of each message's text
// part for its preview, one command per part number and batch. BODY.PEEK
// only: reading a list never sets \Seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mail/imap/response.h"
#include "mail/mime/body_parts.h"
#include "mail/model/wire_address.h"
#include "mail/session/session.h"

namespace qdx::mail {

struct MessageSummary {
  std::uint32_t uid = 0;
  std::string subject;  // "(kein Betreff)" when there is none
  std::optional<WireAddress> from;
  std::vector<WireAddress> to, cc;
  std::string date;  // UTC, "2024-03-05T14:07:09.000Z"
  std::optional<std::string> message_id;
  std::optional<std::string> conversation;
  bool seen = false;
  bool flagged = false;
  bool has_attachments = false;
  std::string preview;
  // Raw list, bulk-mail and spam-filter headers by lower-case name.
  std::optional<std::map<std::string, std::string>> bulk;
};

inline constexpr std::size_t kSummaryBatch = 100;
inline constexpr std::uint32_t kPreviewOctets = 2048;

// The part whose first octets become the preview of a message.
struct PreviewJob {
  std::uint32_t uid = 0;
  mime::TextPartRef part;
};

struct SummaryAnswer {
  MessageSummary summary;
  std::optional<PreviewJob> preview;
};

// One answer of the summary fetch; nothing when it carries no UID.
std::optional<SummaryAnswer> summarize_fetch(const imap::FetchData& answer);

// Whether the message has an attachment a reader would call one: the root
// is disposed as attachment, or some part is an attachment that is not
// shown inline (an image with a Content-ID inside an HTML mail is not).
bool has_attachments(const imap::BodyStructure& root);

using SummaryMap = std::unordered_map<std::uint32_t, MessageSummary>;

// The summaries of the UIDs the server answered, by UID. A failed summary
// fetch ends it with its error; a failed preview fetch only leaves the
// previews of its group empty. Answers for UIDs not asked for are passed
// over, and a later answer holding only flags updates the flags.
asio::awaitable<Result<SummaryMap, MailError>> fetch_summaries(SessionLease& lease,
                                                               std::span<const std::uint32_t> uids);

nlohmann::json summary_to_json(const MessageSummary& s);
nlohmann::json summaries_to_json(std::span<const MessageSummary> list);

// The summaries of `uids` taken out of the map in that order; UIDs without
// one are left out.
std::vector<MessageSummary> take_summaries(SummaryMap& map, std::span<const std::uint32_t> uids);

}  // namespace qdx::mail
