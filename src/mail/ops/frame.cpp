/*
 * Runs a named IMAP operation by looking it up in a constant table and awaiting its handler on the
 * leased session. The body readers treat a value of the wrong type like an absent one: the
 * require_ readers turn that into an error naming the field, the others into an empty or default
 * value. Folder paths and names are checked as UTF-8 before their code points are walked; a path
 * comes back encoded as a mailbox name, a name comes back trimmed and unencoded.
 */
#include "mail/ops/frame.h"

#include <array>
#include <utility>

#include "mail/utf7.h"
#include "timeouts.h"
#include "unicode_text.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;
using RouteResult = Result<Json, MailError>;
using Handler = asio::awaitable<RouteResult> (*)(SessionLease&, const Json&, const Account&);

asio::awaitable<RouteResult> route_capabilities(SessionLease& lease, const Json&, const Account&) {
  co_return caps_to_json(lease.session.caps);
}

// Being leased (connected, TLS, logged in) is the check.
asio::awaitable<RouteResult> route_verify(SessionLease&, const Json&, const Account&) {
  Json out = Json::object();
  out["ok"] = true;
  co_return out;
}

struct Route {
  std::string_view name;
  Handler handler;  // null: not available in this build
};

// A null handler gives the same unknown_route_error as a name that is not in the table. The array
// size must grow with the list, or an added row does not compile.
constexpr std::array<Route, 25> kRoutes{{
    {"capabilities", route_capabilities},
    {"verify", route_verify},
    {"folders", nullptr},
    {"imapstatus", nullptr},
    {"createfolder", nullptr},
    {"deletefolder", nullptr},
    {"renamefolder", nullptr},
    {"movefolder", nullptr},
    {"search", nullptr},
    {"body", nullptr},
    {"raw", nullptr},
    {"attachments", nullptr},
    {"attachment", nullptr},
    {"msgids", nullptr},
    {"sizes", nullptr},
    {"quota", nullptr},
    {"delta", nullptr},
    {"flag", nullptr},
    {"markallread", nullptr},
    {"move", nullptr},
    {"moveall", nullptr},
    {"expunge", nullptr},
    {"append", nullptr},
    {"savedraft", nullptr},
    {"deletedraft", nullptr},
}};

// The pointer leads into `body` and holds only while that value lives unchanged. A body that is no
// object counts as one without the key.
const Json* member(const Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// A JSON integer from 0 to 2^32-1; fractions and numeric strings are not.
std::optional<std::uint32_t> as_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    // Only signed values get here, because is_number_integer() is also true for unsigned ones. A
    // value built in code can be a signed 5, which is accepted, while -1 is not.
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFF) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

MailError missing_field(std::string_view key) {
  return bad_request_error("Feld „" + std::string(key) + "“ fehlt");
}

// Code points of valid UTF-8.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and the bytes after it are read without a bounds check, so a
    // caller must validate the text first. "ü" is C3 BC: length 2, 0xC3 & 0x1F = 3, then (3 << 6)
    // | 0x3C = 0xFC.
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += len;
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Refusing "@" in both parts is what limits the whole identifier to one "@". Bytes above 0x7F fail
// whether char is signed (negative, so below 0x21) or unsigned.
bool message_id_part_ok(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (c < 0x21 || c > 0x7E || c == '<' || c == '>' || c == '@') return false;
  return true;
}

}  // namespace

Result<std::string, MailError> require_string(const nlohmann::json& body, std::string_view key) {
  const Json* v = member(body, key);
  // An empty string counts as missing; get_ref looks at it without a copy.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return err(missing_field(key));
  return v->get<std::string>();
}

Result<std::uint32_t, MailError> require_uid(const nlohmann::json& body) {
  const Json* v = member(body, "uid");
  std::optional<std::uint32_t> uid;
  if (v) uid = as_u32(*v);
  if (!uid) return err(missing_field("uid"));
  return *uid;
}

// nullopt means there was no array; an empty vector means an array without a usable entry. Order
// and duplicates are kept.
std::optional<std::vector<std::uint32_t>> read_uid_list(const nlohmann::json& body, std::string_view key) {
  const Json* v = member(body, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const Json& item : *v) {
    // The cap counts accepted identifiers, not items looked at; what follows the 5000th is dropped
    // without an error.
    if (out.size() >= 5000) break;
    auto uid = as_u32(item);
    if (uid && *uid >= 1) out.push_back(*uid);
  }
  return out;
}

std::optional<std::string> optional_string(const nlohmann::json& body, std::string_view key) {
  const Json* v = member(body, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::uint32_t optional_uid(const nlohmann::json& body) {
  const Json* v = member(body, "after");
  if (!v) return 0;
  return as_u32(*v).value_or(0);
}

// Only a JSON true counts; 1 and "true" give false.
bool optional_true(const nlohmann::json& body, std::string_view key) {
  const Json* v = member(body, key);
  return v && v->is_boolean() && v->get<bool>();
}

Result<std::string, MailError> check_folder_path(std::string_view path) {
  auto bad = [] { return err(bad_request_error("Ungültiger Ordner")); };
  // The length is in bytes of the text before encoding. The UTF-8 check has to come before
  // for_each_code_point, which relies on it.
  if (path.empty() || path.size() > 1000 || !is_valid_utf8(path)) return bad();
  bool ok = true;
  for_each_code_point(path, [&](char32_t c) { ok = ok && !is_control(c); });
  if (!ok) return bad();
  return encode_mailbox_name(path);
}

Result<std::string, MailError> check_folder_name(std::string_view name) {
  auto bad = [] { return err(bad_request_error("Ungültiger Ordnername")); };
  if (!is_valid_utf8(name)) return bad();
  std::string_view trimmed = trim_unicode_space(name);
  std::size_t chars = 0;
  bool ok = true;
  // The limit of 200 counts code points, so 200 times "ü" passes although it takes 400 bytes. A
  // name of white space alone is trimmed to nothing and fails with a count of 0.
  for_each_code_point(trimmed, [&](char32_t c) {
    ++chars;
    ok = ok && !is_control(c) && c != '/';
  });
  if (!ok || chars < 1 || chars > 200) return bad();
  return std::string(trimmed);
}

bool check_message_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 250 || id.front() != '<' || id.back() != '>') return false;
  if (id.find_first_of("\",\\") != std::string_view::npos) return false;
  std::string_view inner = id.substr(1, id.size() - 2);
  // Splits at the first "@": "<a@b>" gives "a" and "b", while "<a@b@c>" leaves "b@c" as the second
  // part, which message_id_part_ok refuses.
  std::size_t at = inner.find('@');
  if (at == std::string_view::npos) return false;
  return message_id_part_ok(inner.substr(0, at)) && message_id_part_ok(inner.substr(at + 1));
}

imap::Duration command_deadline() { return timeouts().command; }

asio::awaitable<Result<imap::CommandResult, imap::Error>> with_command_deadline(SessionLease& lease,
                                                                               imap::Command command) {
  co_return co_await lease.session.client->run(std::move(command), command_deadline());
}

MailError deadline_error() { return unreachable_error("ETIMEDOUT"); }

// The parameters are references and a view that are used across suspensions, so the caller keeps
// them alive until the awaitable has finished.
asio::awaitable<Result<nlohmann::json, MailError>> run_imap_op(SessionLease& lease, std::string_view route,
                                                              const nlohmann::json& body, const Account& account) {
  // Whatever the server said between routes is of no use to this one.
  if (lease.session.client) lease.session.client->unsolicited().clear();
  for (const Route& r : kRoutes) {
    if (r.name != route) continue;
    if (!r.handler) break;
    co_return co_await r.handler(lease, body, account);
  }
  co_return err(unknown_route_error());
}

}  // namespace qdx::mail
