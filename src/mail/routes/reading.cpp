// The reading routes: one message as its display record (body), its whole
// source (raw), its attachment list (attachments) and one part's content
// (attachment). Every content is fetched with BODY.PEEK, so reading never
// sets \Seen; none of them forces a fresh SELECT.
#include <algorithm>
#include <exception>
#include <system_error>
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

Json content_base64(std::string text) {
  Json out = Json::object();
  out["contentBase64"] = std::move(text);
  return out;
}

bool is_wanted(const imap::SinkSection& s, std::uint32_t uid, std::string_view section) {
  return s.name == "BODY" && s.section == section && !s.origin && (!s.uid || *s.uid == uid);
}

// Makes room for a literal as announced; an announcement past what memory
// holds ends the command instead of the program.
std::error_code reserve_for(std::string& out, std::uint64_t bytes) {
  try {
    out.reserve(static_cast<std::size_t>(bytes));
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

// The one body section a reading route asked for, straight from the
// connection into one buffer of its announced size: a message far larger
// than any literal the decoder holds, held once.
struct SectionInto {
  std::uint32_t uid = 0;
  std::string section;  // bracket text: "" for the whole message, "1.2"
  std::optional<std::uint32_t> seq;  // of the answer whose literal came
  bool taking = false;                // the literal being sunk is that one
  std::string bytes;

  imap::BodySink sink() {
    return imap::BodySink{[this](const imap::SinkSection& s, std::uint64_t offset, std::string_view b) {
      if (offset == 0) {
        taking = !seq && is_wanted(s, uid, section);
        if (!taking) return std::error_code{};
        seq = s.seq;
        if (auto e = reserve_for(bytes, s.size)) return e;
      }
      if (taking) bytes.append(b);
      return std::error_code{};
    }};
  }

  // The section's bytes, held in the answer or sunk here.
  std::optional<std::string> take(imap::FetchData& answer, const std::vector<std::uint32_t>& part) {
    for (imap::BodySection& s : answer.sections) {
      if (s.name != "BODY" || !s.specifier.empty() || s.part != part || s.origin) continue;
      if (s.data) return std::move(*s.data);
      if (s.sink_bytes > 0 && seq && *seq == answer.seq) return std::move(bytes);
      return std::nullopt;
    }
    return std::nullopt;
  }
};

// The whole message as base64 text, encoded as the literal arrives: the
// raw bytes are never held beside their text. A literal over the limit is
// read past, not kept.
struct Base64Into {
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> seq;
  bool taking = false;
  bool too_big = false;
  std::string text;
  unsigned char carry[3] = {};
  std::size_t carried = 0;

  imap::BodySink sink() {
    return imap::BodySink{[this](const imap::SinkSection& s, std::uint64_t offset, std::string_view b) {
      if (offset == 0) {
        taking = !seq && is_wanted(s, uid, "");
        if (!taking) return std::error_code{};
        seq = s.seq;
        too_big = s.size > kMaxRawMessageBytes;
        taking = !too_big;
        // Room for the JSON text around it, so that it can be written in place.
        if (taking)
          if (auto e = reserve_for(text, (s.size + 2) / 3 * 4 + 64)) return e;
      }
      if (taking) encode(b, offset + b.size() == s.size);
      return std::error_code{};
    }};
  }

  void encode(std::string_view b, bool last) {
    while (carried > 0 && carried < 3 && !b.empty()) {
      carry[carried++] = static_cast<unsigned char>(b.front());
      b.remove_prefix(1);
    }
    if (carried == 3) {
      text += mime::encode_base64_content(std::string_view(reinterpret_cast<const char*>(carry), 3));
      carried = 0;
    }
    std::size_t whole = b.size() / 3 * 3;
    if (whole > 0) mime::append_base64_content(text, b.substr(0, whole));
    b.remove_prefix(whole);
    for (char c : b) carry[carried++] = static_cast<unsigned char>(c);
    if (last && carried > 0) {
      text += mime::encode_base64_content(std::string_view(reinterpret_cast<const char*>(carry), carried));
      carried = 0;
    }
  }
};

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
  SectionInto into{target->uid, ""};
  auto answer = co_await fetch_message(
      lease, target->uid, [](imap::Command& c) { c.fixed("(UID BODY.PEEK[])"); }, into.sink());
  if (!answer) co_return err(std::move(answer.error()));
  std::optional<std::string> raw;
  if (*answer) raw = into.take(**answer, {});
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
  Base64Into into{target->uid};
  auto answer = co_await fetch_message(
      lease, target->uid, [](imap::Command& c) { c.fixed("(UID BODY.PEEK[])"); }, into.sink());
  if (!answer) co_return err(std::move(answer.error()));
  if (!*answer) co_return err(not_found_error());
  for (imap::BodySection& s : (*answer)->sections) {
    if (s.name != "BODY" || !s.specifier.empty() || !s.part.empty() || s.origin) continue;
    // The limit holds also when the server reported no size, or a wrong one.
    if (s.data) {
      if (s.data->size() > kMaxRawMessageBytes) co_return err(too_big_error());
      co_return content_base64(mime::encode_base64_content(*s.data));
    }
    if (s.sink_bytes == 0 || !into.seq || *into.seq != (*answer)->seq) break;
    if (into.too_big) co_return err(too_big_error());
    co_return content_base64(std::move(into.text));
  }
  co_return err(not_found_error());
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
  // Missing, empty or no text is a part number like any other bad one.
  std::optional<std::string> part = optional_string(body, "part");
  std::optional<std::vector<std::uint32_t>> groups;
  if (part) groups = parse_part_number(*part);
  if (!groups) co_return err(bad_request_error("Ungültige Teilnummer"));
  // A group of 0, or one past 32 bits, can name no body part (RFC 3501
  // section-part is nz-number): no need to ask the server.
  if (std::find(groups->begin(), groups->end(), 0u) != groups->end())
    co_return err(server_error(kAttachmentMissingText));

  auto selected = co_await select_folder(lease, target->path, false);
  if (!selected) co_return err(std::move(selected.error()));
  const std::string& number = *part;
  const std::vector<std::uint32_t>& section = *groups;
  std::string wanted;  // as the server names the section: "01.2" was sent as 1.2
  for (std::uint32_t g : section) wanted += (wanted.empty() ? "" : ".") + std::to_string(g);
  SectionInto into{target->uid, std::move(wanted)};
  auto answer = co_await fetch_message(
      lease, target->uid,
      [&section](imap::Command& c) { c.open_list().fixed("UID BODYSTRUCTURE").body_peek(section).close_list(); },
      into.sink());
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
  std::optional<std::string> bytes = into.take(fetched, *groups);
  if (!bytes) co_return err(server_error(kAttachmentMissingText));
  answer->reset();
  bool undecodable = false;
  std::string text = mime::part_content_base64(std::move(*bytes), encoding, undecodable);
  if (undecodable) co_return err(server_error(kAttachmentUnreadableText));
  co_return content_base64(std::move(text));
}

}  // namespace qdx::mail
