/*
 * Reads an account from JSON and checks that it can be used. The readers accept an object or an
 * array in declaration order and stop at the first value that does not read, with a text naming
 * the problem. They look at form only; check_account must then test the contents, such as an empty
 * user or port 0, and gives one fixed error for any failure.
 */
#include "mail/model/account.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include "base/json_arg.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kAccountType = "struct Account";
constexpr std::string_view kServerType = "struct ServerSettings";

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

Result<std::optional<std::string>, std::string> to_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto r = json_arg::to_text(v);
  if (!r) return err(std::move(r.error()));
  return std::optional<std::string>(std::move(r).value());
}

// JSON null counts as absent, just like a key left out; anything else must be complete settings.
Result<std::optional<ServerSettings>, std::string> to_opt_server(const Json& v) {
  if (v.is_null()) return std::optional<ServerSettings>();
  auto r = read_server_settings(v);
  if (!r) return err(std::move(r.error()));
  return std::optional<ServerSettings>(std::move(r).value());
}

// Stores a read value into its slot, or hands the error on.
template <class T, class Slot>
bool put(Result<T, std::string> r, Slot& slot, std::string& error) {
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  slot = std::move(r).value();
  return true;
}

// Takes code points, not bytes: U+00A0 is C2 A0 in UTF-8, so text beyond ASCII has to be decoded
// first.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool host_unusable(const std::string& host) {
  // The length is in bytes; 253 is the longest host name DNS allows in text form.
  if (host.empty() || host.size() > 253) return true;
  const char* p = host.data();
  const char* end = p + host.size();
  while (p < end) {
    // NUL is refused too: the resolver and the TLS name would silently
    // stop at it and talk to another host than the one named.
    if (*p == '\0' || *p == '/' || *p == '\\') return true;
    // Checked on every route: ASCII without a call into GLib.
    if (static_cast<unsigned char>(*p) < 0x80) {
      if (is_white_space(static_cast<unsigned char>(*p))) return true;
      ++p;
      continue;
    }
    // GLib gives -1 for an invalid sequence and -2 for one cut off. This has to come first, since
    // g_utf8_next_char goes by the lead byte alone and could step past the end.
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;  // not UTF-8: no white space either
      continue;
    }
    if (is_white_space(c)) return true;
    p = g_utf8_next_char(p);
  }
  return false;
}

}  // namespace

Result<ServerSettings, std::string> read_server_settings(const Json& v) {
  ServerSettings s;
  std::string error;
  if (v.is_object()) {
    // These record which keys were present, since a default left in s would not show it. Unknown
    // keys are skipped.
    bool host = false, port = false, secure = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "host") {
        if (!put(json_arg::to_text(*it), s.host, error)) return err(std::move(error));
        host = true;
      } else if (k == "port") {
        if (!put(json_arg::to_u16(*it), s.port, error)) return err(std::move(error));
        port = true;
      } else if (k == "secure") {
        if (!put(json_arg::to_bool(*it), s.secure, error)) return err(std::move(error));
        secure = true;
      }
    }
    if (!host) return err(missing_field("host"));
    if (!port) return err(missing_field("port"));
    if (!secure) return err(missing_field("secure"));
    return s;
  }
  if (v.is_array()) {
    constexpr std::string_view expected = "struct ServerSettings with 3 elements";
    const std::size_t n = v.size();
    // Lengths and elements are checked in turn, so the earliest problem wins: a good host alone
    // gives "invalid length 1", but a first element that does not read gives its own error even in
    // a short array.
    if (n < 1) return err(invalid_length(0, expected));
    if (!put(json_arg::to_text(v[0]), s.host, error)) return err(std::move(error));
    if (n < 2) return err(invalid_length(1, expected));
    if (!put(json_arg::to_u16(v[1]), s.port, error)) return err(std::move(error));
    if (n < 3) return err(invalid_length(2, expected));
    if (!put(json_arg::to_bool(v[2]), s.secure, error)) return err(std::move(error));
    if (n > 3) return err(invalid_length(n, "fewer elements in array"));
    return s;
  }
  return err(json_arg::invalid_type(v, kServerType));
}

Result<Account, std::string> read_account(const Json& v) {
  Account a;
  std::string error;
  // One reader per field, in declaration order (the array form's order).
  auto read_field = [&](std::size_t i, const Json& e) -> bool {
    // The case numbers are the indexes of keys below, so both must change together. The loops keep
    // i under 8, which leaves only email for the default.
    switch (i) {
      case 0:
        return put(json_arg::to_text(e), a.user, error);
      case 1:
        return put(json_arg::to_text(e), a.pass, error);
      case 2:
        return put(read_server_settings(e), a.imap, error);
      case 3:
        return put(read_server_settings(e), a.smtp, error);
      case 4:
        return put(to_opt_server(e), a.pop, error);
      case 5:
        return put(to_opt_text(e), a.oauth, error);
      case 6:
        return put(to_opt_text(e), a.name, error);
      default:
        return put(to_opt_text(e), a.email, error);
    }
  };
  static constexpr std::array<std::string_view, 8> keys = {"user", "pass",  "imap", "smtp",
                                                           "pop",  "oauth", "name", "email"};

  if (v.is_object()) {
    std::array<bool, 8> seen{};
    // nlohmann::json walks an object in ascending key order, so when both imap and user are bad,
    // the imap error is reported.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (it.key() != keys[i]) continue;
        if (!read_field(i, *it)) return err(std::move(error));
        seen[i] = true;
        break;
      }
    }
    // Only the first four keys are required, and they are reported in this order: without pass and
    // smtp, the error names pass.
    for (std::size_t i = 0; i < 4; ++i)
      if (!seen[i]) return err(missing_field(keys[i]));
    return a;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i >= n) {
        // pop and oauth may be left off at the end; the report then names
        // the place of the first element that may not.
        if (i == 4 || i == 5) continue;
        // Four good elements get here at i = 6 and give "invalid length 6"; three get here at i =
        // 3 and give "invalid length 3".
        return err(invalid_length(i, "struct Account with 8 elements"));
      }
      if (!read_field(i, v[i])) return err(std::move(error));
    }
    if (n > keys.size()) return err(invalid_length(n, "fewer elements in array"));
    return a;
  }
  return err(json_arg::invalid_type(v, kAccountType));
}

// True means the settings cannot be used. Port 0 is accepted by the reader and refused only here.
bool check_server_settings(const ServerSettings& s) { return host_unusable(s.host) || s.port == 0; }

Result<Unit, MailError> check_account(const Account& account) {
  // The password must be filled even when oauth is set. An oauth value has to match the one
  // accepted word exactly and rules out pop.
  bool bad = account.user.empty() || account.pass.empty() || check_server_settings(account.imap) ||
             check_server_settings(account.smtp) ||
             (account.pop && check_server_settings(*account.pop)) ||
             (account.oauth && (*account.oauth != "ravok" || account.pop));
  if (bad) return err(bad_request_error("Zugangsdaten unvollständig"));
  return Unit{};
}

}  // namespace qdx::mail
