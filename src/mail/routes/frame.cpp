/*
 * Reads typed fields from a JSON request body, validates folder names and paths, and runs commands
 * on the leased client under its time limit. Field lookups go through one helper, so a body that
 * is not an object behaves like an empty one. Required fields that are absent or malformed become
 * a bad request error, while optional ones fall back to nothing, zero or false.
 */
#include "mail/routes/frame.h"

#include <algorithm>
#include <utility>

#include "mail/imap/utf7.h"
#include "base/ascii.h"
#include "base/unicode_text.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;
using RouteResult = Result<Json, MailError>;
// The pointer refers into `body` and is valid only as long as it. A key holding JSON null still
// returns a value, so callers check the type as well.
const Json* member(const Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// A JSON integer from 0 to 2^32-1; fractions and numeric strings are not.
std::optional<std::uint32_t> as_u32(const Json& v) {
  // Tested first because is_number_integer() is also true for unsigned values. The second branch
  // is for numbers stored as signed, which may be negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFF) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

MailError missing_field(std::string_view key) {
  return bad_request_error("Feld „" + std::string(key) + "“ fehlt");
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool has_flag(const imap::FetchData& f, std::string_view flag) {
  // A fetch answer without flags counts as not having the flag.
  return f.flags && std::find(f.flags->begin(), f.flags->end(), flag) != f.flags->end();
}

Json ok_count(std::size_t count) { return Json{{"count", count}, {"ok", true}}; }

Result<std::string, MailError> require_string(const nlohmann::json& body, std::string_view key) {
  const Json* v = member(body, key);
  // An empty string is treated like a missing field.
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

std::optional<std::vector<std::uint32_t>> read_uid_list(const nlohmann::json& body, std::string_view key) {
  const Json* v = member(body, key);
  // Nothing means that the field is no array; an array without a usable entry gives an empty list
  // instead.
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const Json& item : *v) {
    // The cap counts accepted UIDs only; skipped entries such as 0, -3 or "7" do not use it up.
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
  // The key read here is "after"; a missing or unfit value gives 0.
  const Json* v = member(body, "after");
  if (!v) return 0;
  return as_u32(*v).value_or(0);
}

bool optional_true(const nlohmann::json& body, std::string_view key) {
  const Json* v = member(body, key);
  // Only a JSON true counts; 1 and "true" are read as false.
  return v && v->is_boolean() && v->get<bool>();
}

Result<std::string, MailError> check_folder_path(std::string_view path) {
  auto bad = [] { return err(bad_request_error("Ungültiger Ordner")); };
  // The limit is in bytes of the readable path, before encoding. "/" is allowed here, unlike in a
  // single folder name.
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
  // Length is counted in code points after trimming, so 200 times "ü" passes although it takes 400
  // bytes. The result is the trimmed name, not yet encoded for the wire.
  for_each_code_point(trimmed, [&](char32_t c) {
    ++chars;
    ok = ok && !is_control(c) && c != '/';
  });
  if (!ok || chars < 1 || chars > 200) return bad();
  return std::string(trimmed);
}

// Not a coroutine: a frame less on every command of every route.
asio::awaitable<Result<imap::CommandResult, imap::Error>> with_command_deadline(SessionLease& lease,
                                                                               imap::Command command) {
  // The client's awaitable is handed straight to the caller, so the session must stay alive until
  // it has been awaited.
  return lease.session.client->run(std::move(command), lease.limits.command);
}

asio::awaitable<Result<imap::CommandResult, imap::Error>> with_command_deadline(SessionLease& lease,
                                                                               imap::Command command,
                                                                               imap::BodySink sink) {
  return lease.session.client->run(std::move(command), lease.limits.command, std::move(sink));
}

asio::awaitable<Result<imap::CommandResult, imap::Error>> with_silence_deadline(SessionLease& lease,
                                                                               imap::Command command) {
  return lease.session.client->run_until_silent(std::move(command), lease.limits.command);
}

MailError deadline_error() { return unreachable_error("ETIMEDOUT"); }

}  // namespace qdx::mail
