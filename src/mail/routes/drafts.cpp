#include "mail/routes/drafts.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "mail/mime/headers.h"
#include "mail/mime/message_ids.h"
#include "mail/routes/append.h"
#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "mail/routes/select.h"
#include "base/ascii.h"
#include "base/unicode_text.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;

const Json& member_or_absent(const Json& body, const char* key) {
  static const Json absent;
  if (!body.is_object()) return absent;
  auto it = body.find(key);
  return it == body.end() ? absent : *it;
}

// Flags are atoms: "\draft" is \Draft.
bool has_flag_any_case(const imap::FetchData& f, std::string_view flag) {
  if (!f.flags) return false;
  return std::any_of(f.flags->begin(), f.flags->end(), [&](const std::string& x) { return iequals_ascii(x, flag); });
}

// The header section of the answer, however the server spelled its name.
const imap::BodySection* message_id_header(const imap::FetchData& f) {
  for (const auto& s : f.sections)
    if (s.name == "BODY" && s.specifier == "HEADER.FIELDS" && s.part.empty()) return &s;
  return nullptr;
}

bool is_copy_of(const imap::FetchData& f, std::string_view id) {
  if (!f.uid || !has_flag_any_case(f, "\\Draft")) return false;
  const imap::BodySection* header = message_id_header(f);
  if (!header || !header->data) return false;
  auto ids = extract_message_ids(unfold_headers(utf8_lossy(*header->data)));
  return !ids.empty() && ids.front() == id;
}

bool counts_as_uid(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Larger numbers name no message; neither does 0, which no server gives as
// a UID (sending it would only fail the clean-up after the draft was stored).
std::optional<std::uint32_t> replace_uid(const Json& v) {
  if (!counts_as_uid(v)) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n < 1 || n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Result<std::string, MailError> draft_message_id(const Json& body, OutgoingMail& mail) {
  auto read = read_outgoing_mail(member_or_absent(body, "mail"));
  if (!read) return err(bad_request_error("Entwurf unvollständig"));
  mail = std::move(read).value();
  std::string id = mail.message_id.value_or("");
  if (!check_message_id(id)) return err(bad_request_error("Ungültige Message-ID"));
  return id;
}

// Whether the message is still a draft: the web interface may name one
// that was sent, moved in by hand or had \Draft taken off meanwhile, and
// that message must survive.
asio::awaitable<Result<bool, MailError>> still_a_draft(SessionLease& lease, std::uint32_t uid) {
  auto answer = co_await fetch_message(lease, uid, "(UID FLAGS)");
  if (!answer) co_return err(std::move(answer.error()));
  co_return answer->has_value() && has_flag_any_case(**answer, "\\Draft");
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint32_t>, MailError>> find_drafts_by_message_id(SessionLease& lease,
                                                                                         std::string_view id) {
  std::string wanted(id);
  auto found = co_await uid_search(lease, [&](imap::Command& c) { c.fixed("HEADER Message-ID").quoted(wanted); });
  if (!found) co_return err(std::move(found.error()));
  if (found->empty()) co_return std::vector<std::uint32_t>{};
  auto answers = co_await uid_fetch(lease, *found, "(UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
  if (!answers) co_return err(std::move(answers.error()));
  std::vector<std::uint32_t> out;
  for (const auto& f : *answers)
    if (is_copy_of(f, wanted)) out.push_back(*f.uid);
  co_return out;
}

asio::awaitable<Result<nlohmann::json, MailError>> save_draft(SessionLease& lease, const nlohmann::json& body,
                                                             const Account& account, DraftBuilder build) {
  OutgoingMail mail;
  auto id = draft_message_id(body, mail);
  if (!id) co_return err(std::move(id.error()));
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  const Json& replace = member_or_absent(body, "replaceUid");
  auto replace_path = optional_string(body, "replacePath");
  std::optional<std::uint32_t> replaced;
  if (counts_as_uid(replace) && replace_path) {
    if (*replace_path != *path) co_return err(bad_request_error("Entwurf liegt nicht im Ordner „Entwürfe“"));
    replaced = replace_uid(replace);
  }

  auto message = build(account, mail);
  if (!message) co_return err(std::move(message.error()));
  auto appended = co_await imap_append(lease, *path, "(\\Draft \\Seen)", std::move(*message), std::nullopt,
                                       "Entwurf konnte nicht gespeichert werden");
  if (!appended) co_return err(std::move(appended.error()));

  auto selected = co_await select_folder(lease, *path, true);
  if (!selected) co_return err(std::move(selected.error()));
  auto copies = co_await find_drafts_by_message_id(lease, *id);
  if (!copies) co_return err(std::move(copies.error()));
  // Not found again (a server that rewrote the header, a search index that
  // lags): nothing is removed, the older copies stay.
  if (copies->empty()) co_return Json{{"uid", nullptr}};
  // The highest copy is the new one, unless the server named the new one
  // (APPENDUID) and it is not among them: then only older copies were
  // found, and removing anything could leave the draft in an old state.
  std::uint32_t newest = *std::max_element(copies->begin(), copies->end());
  if (*appended) {
    if (std::find(copies->begin(), copies->end(), **appended) == copies->end()) co_return Json{{"uid", nullptr}};
    newest = **appended;
  }
  std::vector<std::uint32_t> remove;
  for (std::uint32_t u : *copies)
    if (u != newest) remove.push_back(u);
  if (replaced && *replaced != newest &&
      std::find(copies->begin(), copies->end(), *replaced) == copies->end()) {
    auto draft = co_await still_a_draft(lease, *replaced);
    if (!draft) co_return err(std::move(draft.error()));
    if (*draft) remove.push_back(*replaced);
  }
  auto deleted = co_await delete_messages(lease, remove);
  if (!deleted) co_return err(std::move(deleted.error()));
  co_return Json{{"uid", newest}};
}

asio::awaitable<Result<nlohmann::json, MailError>> route_deletedraft(SessionLease& lease, const nlohmann::json& body,
                                                                    const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  const Json& id_value = member_or_absent(body, "messageId");
  std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  if (!check_message_id(id)) co_return err(bad_request_error("Ungültige Message-ID"));

  auto selected = co_await select_folder(lease, *path, false);
  if (!selected) co_return err(std::move(selected.error()));
  auto copies = co_await find_drafts_by_message_id(lease, id);
  if (!copies) co_return err(std::move(copies.error()));
  auto deleted = co_await delete_messages(lease, *copies);
  if (!deleted) co_return err(std::move(deleted.error()));
  co_return Json{{"ok", true}};
}

}  // namespace qdx::mail
