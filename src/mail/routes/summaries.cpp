/*
 * Turns UIDs into list lines with two rounds of fetches per batch. fetch_summaries first asks for
 * flags, structure and headers, and summarize_fetch makes each answer into a summary and, where
 * the structure offers a text part, a preview job. The jobs are then grouped by part number, and
 * fetch_previews writes into summaries that must already be in the map. take_summaries finally
 * brings the unordered map into the caller's order.
 */
#include "mail/routes/summaries.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "mail/mime/attachments.h"
#include "mail/mime/preview.h"
#include "mail/mime/summary_headers.h"
#include "mail/routes/commands.h"

namespace qdx::mail {

namespace {

using imap::BodyStructure;
using Json = nlohmann::json;

constexpr const char* kNoSubject = "(kein Betreff)";

// The header fields of a list line: what it shows, the thread key, and the
// list, bulk-mail and spam-filter headers the web interface sorts by.
constexpr imap::FixedText kSummaryItems(
    "(UID FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO CC DATE MESSAGE-ID "
    "REFERENCES IN-REPLY-TO LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST LIST-ID PRECEDENCE AUTO-SUBMITTED FEEDBACK-ID "
    "RETURN-PATH X-CSA-COMPLAINTS X-MAILER AUTHENTICATION-RESULTS REPLY-TO X-SPAM-FLAG X-SPAM-STATUS X-SPAM "
    "X-SPAM-SCORE X-MS-EXCHANGE-ORGANIZATION-SCL X-FOREFRONT-ANTISPAM-REPORT X-MICROSOFT-ANTISPAM)])");

// A section without data is passed over, so null means that no header text came. fetch_summaries
// relies on this to tell an answer with only flags from a full one.
const std::string* header_section(const imap::FetchData& f) {
  for (const auto& s : f.sections) {
    bool header = (s.name == "BODY" && s.specifier == "HEADER.FIELDS") || s.name == "RFC822.HEADER";
    if (header && s.data) return &*s.data;
  }
  return nullptr;
}

// "1.2" as {1, 2}; nothing unless every piece is a number from 1.
std::optional<std::vector<std::uint32_t>> part_numbers(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (;;) {
    std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // Ten digits are enough for 4294967295 and too few to overflow the 64-bit v, so the range can
    // be checked after the loop.
    if (piece.empty() || piece.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFu) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(v));
    if (dot == std::string_view::npos) return out;
    // After "1." nothing is left, and the next round refuses the empty piece.
    text.remove_prefix(dot + 1);
  }
}

// The octets of BODY[part] (no HEADER, TEXT or MIME suffix) in an answer.
const std::string* part_octets(const imap::FetchData& f, const std::vector<std::uint32_t>& part) {
  for (const auto& s : f.sections)
    if (s.name == "BODY" && s.specifier.empty() && s.part == part && s.data) return &*s.data;
  return nullptr;
}

// One preview command for the jobs of one part number; its failure leaves
// their previews empty.
asio::awaitable<void> fetch_previews(SessionLease& lease, const std::string& part_number,
                                     const std::unordered_map<std::uint32_t, const mime::TextPartRef*>& jobs,
                                     SummaryMap& map) {
  auto part = part_numbers(part_number);
  // Without a usable part number no command is sent.
  if (!part) co_return;
  std::vector<std::uint32_t> uids;
  uids.reserve(jobs.size());
  for (const auto& [uid, ref] : jobs) uids.push_back(uid);
  auto answers = co_await uid_fetch(lease, uids, [&](imap::Command& c) {
    c.open_list().fixed("UID").body_peek(*part, std::pair(0u, kPreviewOctets)).close_list();
  });
  if (!answers) co_return;
  for (const auto& a : *answers) {
    if (!a.uid) continue;
    auto job = jobs.find(*a.uid);
    auto summary = map.find(*a.uid);
    // Octets can only be decoded with the TextPartRef of their own message, so an answer for a UID
    // outside this group is passed over.
    if (job == jobs.end() || summary == map.end()) continue;
    if (const std::string* octets = part_octets(a, *part)) summary->second.preview = mime::preview_text(*octets, *job->second);
  }
}

}  // namespace

bool has_attachments(const BodyStructure& root) {
  if (root.disposition && iequals_ascii(root.disposition->type, "attachment")) return true;
  // The same list as the route "attachments", so that the mark and the
  // list agree.
  auto list = mime::collect_attachments(&root);
  return std::any_of(list.begin(), list.end(), [](const mime::AttachmentInfo& a) { return !a.is_inline; });
}

std::optional<SummaryAnswer> summarize_fetch(const imap::FetchData& answer) {
  if (!answer.uid) return std::nullopt;
  SummaryAnswer out;
  MessageSummary& s = out.summary;
  s.uid = *answer.uid;
  s.seen = has_flag(answer, "\\Seen");
  s.flagged = has_flag(answer, "\\Flagged");

  // The date comes from the Date header if that can be read, else from INTERNALDATE, else it is
  // instant 0.
  std::int64_t instant = 0;
  if (answer.internal_date) instant = mime::parse_internal_date(*answer.internal_date).value_or(0);

  const std::string* block = header_section(answer);
  // Converted before parsing because nlohmann::json throws when it dumps a string that is not
  // valid UTF-8, and these fields end up in the JSON answer.
  std::string text = block ? utf8_lossy(*block) : std::string();
  mime::SummaryHeaders h = mime::parse_summary_headers(text);
  s.subject = h.subject.value_or(kNoSubject);
  s.message_id = std::move(h.message_id);
  if (h.date) instant = *h.date;
  s.from = std::move(h.from);
  s.to = std::move(h.to);
  s.cc = std::move(h.cc);
  s.date = mime::format_utc_millis(instant);
  // Takes s.message_id because h.message_id has been moved from above.
  s.conversation = mime::conversation_id(text, s.message_id);
  s.bulk = mime::collect_bulk_headers(text);

  // Without a body structure the message counts as having no attachments and gets no preview job.
  if (answer.body_structure) {
    const BodyStructure& root = *answer.body_structure;
    s.has_attachments = has_attachments(root);
    if (auto part = mime::preview_part(root)) out.preview = PreviewJob{s.uid, std::move(*part)};
  }
  return out;
}

asio::awaitable<Result<SummaryMap, MailError>> fetch_summaries(SessionLease& lease,
                                                               std::span<const std::uint32_t> uids) {
  SummaryMap map;
  // 250 UIDs make batches of 100, 100 and 50; an empty list sends nothing and gives an empty map.
  for (std::size_t start = 0; start < uids.size(); start += kSummaryBatch) {
    auto batch = uids.subspan(start, std::min(kSummaryBatch, uids.size() - start));
    auto answers = co_await uid_fetch(lease, batch, kSummaryItems);
    if (!answers) co_return err(std::move(answers.error()));

    // The last answer for a UID decides its summary and its preview part.
    std::vector<std::uint32_t> asked(batch.begin(), batch.end());
    // binary_search needs ascending order, while callers may pass the UIDs in another one; the
    // route "search" passes them highest first.
    std::sort(asked.begin(), asked.end());
    std::unordered_map<std::uint32_t, PreviewJob> jobs;
    std::unordered_set<std::uint32_t> answered;
    for (const auto& a : *answers) {
      // Unsolicited FETCH answers (another client's flag change) may come
      // in the middle: one of a message not asked for is none of ours, and
      // one with nothing but flags only updates them.
      if (!a.uid || !std::binary_search(asked.begin(), asked.end(), *a.uid)) continue;
      // Only a UID that already has a summary is updated in place. A first answer holding nothing
      // but flags still becomes a summary, which a fuller answer later replaces.
      if (answered.count(*a.uid) && !a.body_structure && !header_section(a)) {
        if (a.flags) {
          MessageSummary& known = map[*a.uid];
          known.seen = has_flag(a, "\\Seen");
          known.flagged = has_flag(a, "\\Flagged");
        }
        continue;
      }
      auto made = summarize_fetch(a);
      if (!made) continue;
      std::uint32_t uid = made->summary.uid;
      answered.insert(uid);
      map.insert_or_assign(uid, std::move(made->summary));
      // A summary that is replaced must lose its old job too, or the preview would come from a
      // part the latest answer did not name.
      if (made->preview) jobs.insert_or_assign(uid, std::move(*made->preview));
      else jobs.erase(uid);
    }
    // Part numbers in byte order: "1" before "1.1" before "2".
    std::map<std::string, std::unordered_map<std::uint32_t, const mime::TextPartRef*>> groups;
    // The groups point into jobs, so jobs must not change until the previews are fetched. Ten
    // messages with their text in part "1" and three with it in "1.1" cost two commands.
    for (const auto& [uid, job] : jobs) groups[job.part.part_number].emplace(uid, &job.part);
    for (const auto& [part_number, group] : groups) co_await fetch_previews(lease, part_number, group, map);
  }
  co_return map;
}

// "from" is null when there is no sender, whereas "messageId", "conversation" and "bulk" are left
// out altogether when absent.
Json summary_to_json(const MessageSummary& s) {
  Json o = Json::object();
  o["uid"] = s.uid;
  o["subject"] = s.subject;
  o["from"] = s.from ? address_to_json(*s.from) : Json(nullptr);
  o["to"] = addresses_to_json(s.to);
  o["cc"] = addresses_to_json(s.cc);
  o["date"] = s.date;
  if (s.message_id) o["messageId"] = *s.message_id;
  if (s.conversation) o["conversation"] = *s.conversation;
  o["seen"] = s.seen;
  o["flagged"] = s.flagged;
  o["hasAttachments"] = s.has_attachments;
  o["preview"] = s.preview;
  if (s.bulk) {
    Json bulk = Json::object();
    for (const auto& [name, value] : *s.bulk) bulk[name] = value;
    o["bulk"] = std::move(bulk);
  }
  return o;
}

Json summaries_to_json(std::span<const MessageSummary> list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(summary_to_json(s));
  return out;
}

std::vector<MessageSummary> take_summaries(SummaryMap& map, std::span<const std::uint32_t> uids) {
  std::vector<MessageSummary> out;
  out.reserve(uids.size());
  for (std::uint32_t uid : uids) {
    auto it = map.find(uid);
    if (it == map.end()) continue;
    out.push_back(std::move(it->second));
    // Erased because the summary has been moved out: a UID listed twice gives one line, not a
    // second, hollow one.
    map.erase(it);
  }
  return out;
}

}  // namespace qdx::mail
