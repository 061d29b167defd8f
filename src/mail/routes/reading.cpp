// The reading routes: one message as its display record (body), its whole
// source (raw), its attachment list (attachments) and one part's content
// (attachment). Every content is fetched with BODY.PEEK, so reading never
// sets \Seen; none of them forces a fresh SELECT.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/mime/attachments.h"
#include "mail/mime/message.h"
#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/reading.h"
#include "mail/routes/routes.h"
#include "mail/routes/select.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;
using RouteResult = Result<Json, MailError>;

MailError server_error(std::string_view message) {
  return MailError{500, MailErrorKind::server, std::string(message), {}};
}

MailError not_found_error() { return server_error("Nachricht nicht gefunden"); }
MailError too_big_error() { return server_error("Nachricht zu groß"); }

// The path and UID every reading route starts with, in that order.
struct Target {
  std::string path;
  std::uint32_t uid = 0;
};

Result<Target, MailError> read_target(const Json& body) {
  auto path = require_string(body, "path");
  if (!path) return err(std::move(path.error()));
  auto uid = require_uid(body);
  if (!uid) return err(std::move(uid.error()));
  return Target{std::move(*path), *uid};
}

// The bytes of BODY[<part>] (the whole message for an empty part), moved
// out of the answer; nothing when the server sent no such section or NIL.
std::optional<std::string> take_section(imap::FetchData& answer, const std::vector<std::uint32_t>& part) {
  for (imap::BodySection& s : answer.sections) {
    if (s.name != "BODY" || !s.specifier.empty() || s.part != part || s.origin) continue;
    if (!s.data) return std::nullopt;
    return std::move(*s.data);
  }
  return std::nullopt;
}

Json content_base64(std::string text) {
  Json out = Json::object();
  out["contentBase64"] = std::move(text);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> parse_part_number(std::string_view part) {
  std::vector<std::uint32_t> groups;
  for (;;) {
    std::size_t dot = part.find('.');
    std::string_view digits = part.substr(0, dot);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      // A group too large for 32 bits names no part: saturate, no server
      // section will match it.
      n = std::min<std::uint64_t>(n * 10 + std::uint64_t(c - '0'), std::uint64_t(1) << 32);
    }
    groups.push_back(n > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(n));
    if (dot == std::string_view::npos) return groups;
    part.remove_prefix(dot + 1);
  }
}

asio::awaitable<RouteResult> route_body(SessionLease& lease, const Json& body, const Account&) {
  auto target = read_target(body);
  if (!target) co_return err(std::move(target.error()));
  auto selected = co_await select_folder(lease, target->path, false);
  if (!selected) co_return err(std::move(selected.error()));
  auto answer = co_await fetch_message(lease, target->uid, "(UID BODY.PEEK[])");
  if (!answer) co_return err(std::move(answer.error()));
  std::optional<std::string> raw;
  if (*answer) raw = take_section(**answer, {});
  if (!raw) co_return err(not_found_error());
  answer->reset();
  co_return mime::message_body_to_json(mime::parse_message(*raw));
}

asio::awaitable<RouteResult> route_raw(SessionLease& lease, const Json& body, const Account&) {
  auto target = read_target(body);
  if (!target) co_return err(std::move(target.error()));
  auto selected = co_await select_folder(lease, target->path, false);
  if (!selected) co_return err(std::move(selected.error()));
  // The size first: a message over the limit is refused before it is
  // downloaded.
  auto size = co_await fetch_message(lease, target->uid, "(UID RFC822.SIZE)");
  if (!size) co_return err(std::move(size.error()));
  if (!*size) co_return err(not_found_error());
  if ((*size)->rfc822_size && *(*size)->rfc822_size > kMaxRawMessageBytes) co_return err(too_big_error());
  auto answer = co_await fetch_message(lease, target->uid, "(UID BODY.PEEK[])");
  if (!answer) co_return err(std::move(answer.error()));
  std::optional<std::string> raw;
  if (*answer) raw = take_section(**answer, {});
  if (!raw) co_return err(not_found_error());
  // The limit holds also when the server reported no size, or a wrong one.
  if (raw->size() > kMaxRawMessageBytes) co_return err(too_big_error());
  answer->reset();
  std::string text = mime::encode_base64_content(*raw);
  std::string().swap(*raw);
  co_return content_base64(std::move(text));
}

asio::awaitable<RouteResult> route_attachments(SessionLease& lease, const Json& body, const Account&) {
  auto target = read_target(body);
  if (!target) co_return err(std::move(target.error()));
  auto selected = co_await select_folder(lease, target->path, false);
  if (!selected) co_return err(std::move(selected.error()));
  auto answer = co_await fetch_message(lease, target->uid, "(UID BODYSTRUCTURE)");
  if (!answer) co_return err(std::move(answer.error()));
  const imap::BodyStructure* structure = nullptr;
  if (*answer && (*answer)->body_structure) structure = &*(*answer)->body_structure;
  co_return mime::attachments_to_json(mime::collect_attachments(structure));
}

asio::awaitable<RouteResult> route_attachment(SessionLease& lease, const Json& body, const Account&) {
  auto target = read_target(body);
  if (!target) co_return err(std::move(target.error()));
  auto part = require_string(body, "part");
  if (!part) co_return err(std::move(part.error()));
  auto groups = parse_part_number(*part);
  if (!groups) co_return err(bad_request_error("Ungültige Teilnummer"));
  // A group of 0, or one past 32 bits, can name no body part (RFC 3501
  // section-part is nz-number): no need to ask the server.
  if (std::find(groups->begin(), groups->end(), 0u) != groups->end())
    co_return err(server_error(kAttachmentMissingText));

  auto selected = co_await select_folder(lease, target->path, false);
  if (!selected) co_return err(std::move(selected.error()));
  const std::string& number = *part;
  const std::vector<std::uint32_t>& section = *groups;
  auto answer = co_await fetch_message(lease, target->uid, [&section](imap::Command& c) {
    c.open_list().fixed("UID BODYSTRUCTURE").body_peek(section).close_list();
  });
  if (!answer) co_return err(std::move(answer.error()));
  if (!*answer) co_return err(not_found_error());
  imap::FetchData& fetched = **answer;

  std::string encoding = "7bit";
  if (fetched.body_structure) {
    // A number outside the structure names nothing: answering empty
    // content would look like an empty file.
    const imap::BodyStructure* node = mime::find_part(*fetched.body_structure, number);
    if (!node) co_return err(server_error(kAttachmentMissingText));
    encoding = mime::part_transfer_encoding(*fetched.body_structure, number).value_or("7bit");
  }
  std::optional<std::string> bytes = take_section(fetched, *groups);
  if (!bytes) co_return err(server_error(kAttachmentMissingText));
  answer->reset();
  bool undecodable = false;
  std::string text = mime::part_content_base64(std::move(*bytes), encoding, undecodable);
  if (undecodable) co_return err(server_error(kAttachmentUnreadableText));
  co_return content_base64(std::move(text));
}

}  // namespace qdx::mail
