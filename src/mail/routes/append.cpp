/*
 * Takes a base64 message from a JSON request, through decoding and the conversion of flags and
 * date, to one IMAP APPEND on a leased session. The route checks that the path is present, then
 * the content, then the form of the path, and sends last, so a rejected request costs no command.
 * imap_append is the shared lower half and checks the folder itself, because other callers reach
 * it directly.
 */
#include "mail/routes/append.h"

#include <utility>
#include <vector>

#include "mail/routes/arguments.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "base/base64.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxKeywordStrings = 20;
constexpr std::size_t kMaxKeywordBytes = 64;

// Compares plain byte ranges, so a byte outside ASCII fails. Backslash is not in the set, so
// "\Deleted" cannot enter as a keyword, and a space or parenthesis cannot break the flag list.
bool is_keyword(std::string_view k) {
  if (k.empty() || k.size() > kMaxKeywordBytes) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '&' || c == '+' ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Path, flags and date are views: the caller must keep their text alive until the result has been
// awaited.
asio::awaitable<Result<std::optional<std::uint32_t>, MailError>> imap_append(
    SessionLease& lease, std::string_view path, std::optional<std::string_view> flags, std::string message,
    std::optional<std::string_view> date, std::string context) {
  auto mailbox = check_folder_path(path);
  if (!mailbox) co_return err(std::move(mailbox.error()));
  auto r = co_await lease.session.client->append(*mailbox, flags, date, std::move(message), imap::LiteralMode::Sync,
                                                 lease.limits.command);
  if (!r) co_return err(imap_error_with_context(r.error(), std::move(context)));
  std::optional<std::uint32_t> uid;
  const auto& code = r->done.code;
  // A UID is taken when the set is one entry with equal ends. 42 gives 42; 42:43 or two entries
  // leave the result empty, still as a success.
  if (code && code->kind == imap::CodeKind::AppendUid && code->dest.size() == 1 &&
      code->dest[0].low == code->dest[0].high)
    uid = code->dest[0].low;
  co_return uid;
}

std::string append_flag_list(const nlohmann::json& flags, const nlohmann::json& keywords) {
  std::vector<std::string> list = map_flag_names(flags);
  if (keywords.is_array()) {
    std::size_t strings = 0;
    for (const Json& k : keywords) {
      if (!k.is_string()) continue;
      // Compared before it grows, so strings 1 to 20 are looked at and the 21st ends the loop. An
      // invalid keyword uses up a place, a number does not.
      if (strings++ == kMaxKeywordStrings) break;
      const auto& text = k.get_ref<const std::string&>();
      if (is_keyword(text)) list.push_back(text);
    }
  }
  std::string out = "(";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out + ")";
}

std::optional<std::string> decode_message_content(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  auto bytes = base64_decode(text, Base64Padding::Required);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

asio::awaitable<Result<nlohmann::json, MailError>> route_append(SessionLease& lease, const nlohmann::json& body,
                                                               const Account&) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  auto member = [&body](const char* key) -> const Json& {
    // One shared null stands for a missing key or a body that is no object. The lambda can then
    // return a reference and need not copy a large base64 text.
    static const Json absent;
    if (!body.is_object()) return absent;
    auto it = body.find(key);
    return it == body.end() ? absent : *it;
  };
  auto message = decode_message_content(member("contentBase64"));
  if (!message) co_return err(bad_request_error("Mail fehlt"));
  std::string flag_list = append_flag_list(member("flags"), member("keywords"));
  auto mailbox = check_folder_path(*path);
  if (!mailbox) co_return err(std::move(mailbox.error()));
  // A date that does not read is left out, not refused.
  std::optional<std::string> date;
  if (auto text = optional_string(body, "date")) date = format_internal_date(*text);

  std::optional<std::string_view> date_arg;
  if (date) date_arg = *date;
  auto stored = co_await imap_append(lease, *path, flag_list, std::move(*message), date_arg,
                                     "Mail konnte nicht abgelegt werden");
  if (!stored) co_return err(std::move(stored.error()));
  // The web interface finds the message by syncing; APPENDUID is not passed on.
  co_return Json{{"uid", nullptr}};
}

}  // namespace qdx::mail
