// The session layer's pure parts: registry identity, back-off delays, the
// mapping of IMAP client errors, the route body readers and checks, and the
// mailbox-name codec.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "mail/session/session.h"
#include "net/tls.h"
#include "mail/model/account_key.h"
#include "mail/routes/frame.h"
#include "mail/imap/utf7.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Builds an account whose SMTP half is the same in each test, so two accounts differ only in the
// user, IMAP host, port and password passed in.
Account account(std::string user, std::string host, std::uint16_t port, std::string pass) {
  Account a;
  a.user = std::move(user);
  a.pass = std::move(pass);
  a.imap = {std::move(host), port, true};
  a.smtp = {"smtp.example", 465, true};
  return a;
}

// Two lookups count as the same entry when the returned handles compare equal, so identity is
// tested here and not equal contents. User and host are folded, while the port is part of the key.
TEST(MailRegistry, EntryIdentityFollowsKeyAndCredentials) {
  Sessions sessions;
  auto a = sessions.entry(account("Anna.Reg", "Mail.Example", 993, "pw1"));
  EXPECT_EQ(sessions.entry(account("anna.reg", "mail.example", 993, "pw1")), a) << "case folds into one key";
  EXPECT_EQ(sessions.entry(account("ANNA.REG", "MAIL.EXAMPLE", 993, "pw1")), a);
  // Asking for port 143 must neither return the port 993 entry nor displace it; the next line asks
  // for port 993 again to show the second half.
  EXPECT_NE(sessions.entry(account("anna.reg", "mail.example", 143, "pw1")), a) << "another port";
  EXPECT_EQ(sessions.entry(account("anna.reg", "mail.example", 993, "pw1")), a) << "the port 143 entry is separate";

  // Unicode lower-casing, not only A-Z.
  auto umlaut = sessions.entry(account("ÄRGER.reg", "mail.example", 993, "x"));
  // In UTF-8 the two spellings start with different byte pairs (C3 84 and C3 A4), so folding only
  // ASCII letters would give two keys and fail here.
  EXPECT_EQ(sessions.entry(account("ärger.reg", "mail.example", 993, "x")), umlaut);
}

// Fills the cached fields of one entry, then changes only the password. Nothing learned under the
// old password may show through under the new one.
TEST(MailRegistry, ChangedCredentialsStartAfresh) {
  Sessions sessions;
  Account first = account("cred.change", "imap.example", 993, "old");
  auto e1 = sessions.entry(first);
  {
    // Each cached field has its own mutex. The inner scopes release it before the registry is
    // called again, so the test never holds an entry lock during a lookup.
    std::lock_guard lock(e1->caps_mu);
    e1->caps = CapabilityFlags{true};
  }
  {
    std::lock_guard lock(e1->backoff_mu);
    // The end lies an hour ahead, so the missing back-off checked below cannot be explained by one
    // that simply ran out.
    e1->backoff = Backoff{unreachable_error("ECONNREFUSED"), SteadyClock::now() + 1h, 1};
  }
  Account second = first;
  second.pass = "new";
  auto e2 = sessions.entry(second);
  // Fatal on failure, because the checks after it say something about a fresh entry only if this
  // really is another one.
  ASSERT_NE(e2, e1);
  EXPECT_FALSE(e2->backoff);
  EXPECT_FALSE(e2->caps);
  // A new entry starts with both of its permits free.
  EXPECT_EQ(e2->permits->available(), 2u);
  // This read goes through the registry by account, so it would also catch capabilities kept
  // outside the entry and found by key alone.
  EXPECT_FALSE(sessions.cached_caps(second));
  // Back to the first password: yet another entry, only one is kept per key.
  auto e3 = sessions.entry(first);
  // The credentials equal those of e1, yet e1 does not come back: a replaced entry is not set
  // aside for a later return to its password.
  EXPECT_NE(e3, e1);
  EXPECT_NE(e3, e2);

  // Removal ignores the credentials; the next call creates an empty entry.
  EXPECT_EQ(sessions.remove(account_key(second)), e3);
  // Removing a key that has no entry yields null and is not an error.
  EXPECT_EQ(sessions.remove(account_key(second)), nullptr);
}

// The bounds fit a delay of 2^failures seconds, capped at 300, then multiplied by a random factor
// from 0.8 up to 1.2. One failure gives 2 s and so 1.6 to 2.4 s; nine give 512, capped to 300, and
// so 240 to 360 s. A refusal adds a floor of 120 s after the random factor: seven failures give
// 102.4 to 153.6 s, of which 120 to 153.6 s remains.
TEST(MailRegistry, BackoffDelayTable) {
  struct Case {
    std::uint32_t failures;
    bool refused;
    // Half-open, so a row that expects exactly 120 s needs an upper bound a microsecond higher to
    // pass the strict comparison.
    std::chrono::duration<double> low, high;  // [low, high)
  };
  const Case cases[] = {
      {1, false, 1.6s, 2.4s},  {3, false, 6.4s, 9.6s},    {3, true, 120s, 120.000001s},
      {6, true, 120s, 120.000001s}, {7, true, 120s, 153.6s}, {8, false, 204.8s, 307.2s},
      {9, false, 240s, 360s},  {40, false, 240s, 360s},   {40, true, 240s, 360s},
  };
  for (const Case& c : cases) {
    // The delay is random, so one draw could miss a wrong bound; repeated draws make that
    // unlikely.
    for (int i = 0; i < 200; ++i) {
      std::chrono::duration<double> d = backoff_delay(c.failures, c.refused);
      ASSERT_GE(d, c.low) << c.failures << (c.refused ? " refused" : "");
      ASSERT_LT(d, c.high) << c.failures << (c.refused ? " refused" : "");
    }
  }
  // At three failures the random part stays under 9.6 s, so the floor alone decides and the result
  // is exact.
  EXPECT_EQ(backoff_delay(3, true), 120s);
  // The draws spread over the range rather than repeating one value.
  EXPECT_NE(backoff_delay(5, false), backoff_delay(5, false));

  // The third argument scales the floor too: 120 s times 0.001 is 120 ms, still far above the
  // scaled 2 ms of a first failure.
  EXPECT_EQ(backoff_delay(1, true, 0.001), 120ms);
}

imap::Error io(std::error_code ec, bool tls = false) { return imap::io_error(ec, tls); }
// Changes only the text and keeps the error's other fields, so a row can test what the message by
// itself decides.
imap::Error with_message(imap::Error e, std::string m) {
  e.message = std::move(m);
  return e;
}
// Makes the error from a tagged status response, the form in which a server answers a command with
// NO or BAD.
imap::Error refused(imap::Status s, std::string text) {
  imap::StatusResponse r;
  r.tag = "A1";
  r.status = s;
  r.text = std::move(text);
  return imap::refusal(r);
}

// Runs each client error through the plain mapping and through the one with a context, and expects
// them to differ in nothing but the text of server errors.
TEST(MailErrorMapping, ClientErrorsBecomeMailErrors) {
  const std::string tls_text = "Fehler beim Mailserver (TLS-Zertifikat des Posteingangsservers ungültig)";
  struct Case {
    const char* name;
    imap::Error error;
    std::uint16_t status;
    MailErrorKind kind;
    std::string message;
  };
  // The socket rows come in two forms, plain errno values and asio's codes, and both must give the
  // same name. EAGAIN is what a socket receive time-out reports, hence ETIMEDOUT. In the
  // "certificate text" row the TLS flag is off and the code is a plain EIO, so only the word in
  // the message, here with a capital C, makes it a TLS error.
  const Case cases[] = {
      {"refused connect", io(std::error_code(ECONNREFUSED, std::system_category())), 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ECONNREFUSED)"},
      {"reset", io(std::error_code(ECONNRESET, std::system_category())), 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ECONNRESET)"},
      {"receive time-out", io(std::error_code(EAGAIN, std::system_category())), 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ETIMEDOUT)"},
      {"refused, as the socket reports it", io(asio::error::connection_refused), 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ECONNREFUSED)"},
      {"socket time-out", io(asio::error::timed_out), 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ETIMEDOUT)"},
      {"resolver", io(asio::error::host_not_found), 502, MailErrorKind::connect,
       "Mailserver nicht erreichbar (ENOTFOUND)"},
      {"tls layer", io(asio::ssl::error::unspecified_system_error, true), 502, MailErrorKind::tls, tls_text},
      {"certificate text", with_message(io(std::error_code(EIO, std::system_category())), "bad Certificate"), 502,
       MailErrorKind::tls, tls_text},
      {"closed", imap::closed_error(), 502, MailErrorKind::connect, "Mailserver nicht erreichbar (ECONNRESET)"},
      {"timeout", imap::timeout_error(), 502, MailErrorKind::connect, "Mailserver nicht erreichbar (ETIMEDOUT)"},
      {"invalid argument", imap::invalid_argument("CR"), 400, MailErrorKind::bad, "Ungültige Zeichen in der Anfrage"},
      {"NO", refused(imap::Status::No, "nope"), 500, MailErrorKind::server, "Fehler beim Mailserver"},
      {"BAD", refused(imap::Status::Bad, "what"), 500, MailErrorKind::server, "Fehler beim Mailserver"},
      {"parse", imap::parse_error("junk"), 500, MailErrorKind::server, "Fehler beim Mailserver"},
  };
  for (const Case& c : cases) {
    MailError e = imap_error_to_mail_error(c.error);
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    // The mapping itself proposes no waiting time.
    EXPECT_FALSE(e.retry_after_ms) << c.name;

    // The context replaces only a server refusal's text.
    MailError ctx = imap_error_with_context(c.error, "Ordner INBOX konnte nicht geöffnet werden");
    EXPECT_EQ(ctx.status, c.status) << c.name;
    EXPECT_EQ(ctx.kind, c.kind) << c.name;
    // NO becomes the folder text with status 500 unchanged, while a connection error keeps its own
    // text even though a context was given.
    EXPECT_EQ(ctx.message, c.kind == MailErrorKind::server ? "Ordner INBOX konnte nicht geöffnet werden" : c.message)
        << c.name;
  }
}

TEST(MailFrameReaders, BodyKeys) {
  // Null, a string and an array are bodies without keys. The array holds "path" as an element,
  // which must not be taken for a key of that name.
  const Json not_objects[] = {Json(), Json("path"), Json::array({"path"})};
  for (const Json& body : not_objects) {
    EXPECT_EQ(require_string(body, "path").error().message, "Feld „path“ fehlt");
    EXPECT_EQ(require_uid(body).error().message, "Feld „uid“ fehlt");
    EXPECT_FALSE(optional_string(body, "parent"));
    // An absent UID reads as 0, so callers of the optional reader cannot tell it from a 0 that was
    // sent.
    EXPECT_EQ(optional_uid(body), 0u);
    EXPECT_FALSE(optional_true(body, "on"));
    EXPECT_FALSE(read_uid_list(body, "uids"));
  }
  // An empty string is treated like a missing key, with the same error.
  auto missing = require_string(Json{{"path", ""}}, "path");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 400);
  EXPECT_EQ(missing.error().kind, MailErrorKind::bad);
  EXPECT_EQ(*require_string(Json{{"path", "INBOX"}}, "path"), "INBOX");
  EXPECT_FALSE(require_string(Json{{"path", 5}}, "path"));

  struct UidCase {
    Json value;
    std::optional<std::uint32_t> want;
  };
  // The JSON type decides, not the numeric value: 2.0 is refused because it is a floating-point
  // number. 4294967295 is the largest 32-bit value; one more must be refused and not wrap round to
  // 0.
  const UidCase uids[] = {
      {0, 0u}, {4294967295u, 4294967295u}, {4294967296ull, std::nullopt}, {-1, std::nullopt},
      {1.5, std::nullopt}, {2.0, std::nullopt}, {"7", std::nullopt}, {true, std::nullopt},
  };
  for (const UidCase& c : uids) {
    auto r = require_uid(Json{{"uid", c.value}});
    if (c.want) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, "Feld „uid“ fehlt");
    }
    // The optional reader uses the key "after" and turns a value the strict reader refuses into 0,
    // without an error.
    EXPECT_EQ(optional_uid(Json{{"after", c.value}}), c.want.value_or(0)) << c.value;
  }

  // Unusable elements are skipped without failing the list, and the order of the rest is kept.
  // Zero is dropped here, although the single-UID reader accepts it.
  auto list = read_uid_list(Json{{"uids", Json::array({3, "x", 0, 4294967295u, 5, -2, 1.0})}}, "uids");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::uint32_t>{3, 4294967295u, 5}));
  Json many = Json::array();
  // Counting starts at 1 because a 0 would be filtered out and shift the numbers checked below.
  for (std::uint32_t i = 1; i <= 6000; ++i) many.push_back(i);
  auto capped = read_uid_list(Json{{"uids", many}}, "uids");
  ASSERT_EQ(capped->size(), 5000u);
  // The last value being 5000 shows that the first 5000 are kept and the tail is cut, with no
  // error for the excess.
  EXPECT_EQ(capped->back(), 5000u);
  // A value that is not an array gives no list at all; the string is not split at its comma.
  EXPECT_FALSE(read_uid_list(Json{{"uids", "1,2"}}, "uids"));

  EXPECT_TRUE(optional_true(Json{{"on", true}}, "on"));
  // Only the JSON literal true switches the option on; a string or a number that looks like it
  // does not.
  EXPECT_FALSE(optional_true(Json{{"on", "true"}}, "on"));
  EXPECT_FALSE(optional_true(Json{{"on", 1}}, "on"));
  EXPECT_FALSE(optional_string(Json{{"parent", ""}}, "parent"));
  EXPECT_EQ(*optional_string(Json{{"parent", "A"}}, "parent"), "A");
}

TEST(MailFrameChecks, FolderPathsNamesAndMessageIds) {
  struct PathCase {
    std::string path;
    bool ok;
  };
  // The refused bytes include the control character U+0085, written as two UTF-8 bytes, and a
  // sequence that is not valid UTF-8. The literal is split before "b" because b is a hex digit and
  // would otherwise join the escape.
  const PathCase paths[] = {
      {std::string(1000, 'a'), true}, {std::string(1001, 'a'), false}, {"", false},
      {"a\tb", false},               {"a\xc2\x85" "b", false},       {"a\x7f", false},
      {"Entwürfe", true},            {"\xff\xfe", false},
  };
  for (const PathCase& c : paths) {
    auto r = check_folder_path(c.path);
    EXPECT_EQ(r.ok(), c.ok) << c.path.size() << " bytes";
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "Ungültiger Ordner");
      EXPECT_EQ(r.error().status, 400);
    }
  }
  // On success the check returns the path already encoded for IMAP, not the text it was given.
  EXPECT_EQ(*check_folder_path("Entwürfe"), "Entw&APw-rfe");

  std::string two_hundred_umlauts;
  for (int i = 0; i < 200; ++i) two_hundred_umlauts += "ü";
  struct NameCase {
    std::string name;
    std::optional<std::string> want;
  };
  // The limit of 200 counts characters, not bytes: 200 umlauts take 400 bytes and pass, one more
  // fails. Trimming covers the ideographic space U+3000 (E3 80 80) as well as blanks, and a name
  // that is empty after trimming is refused.
  const NameCase names[] = {
      {"  Projekte \xe3\x80\x80", "Projekte"}, {"a/b", std::nullopt},        {"   ", std::nullopt},
      {"", std::nullopt},                      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::nullopt},  {two_hundred_umlauts, two_hundred_umlauts},
      {two_hundred_umlauts + "ü", std::nullopt}, {"a\x01" "b", std::nullopt},
  };
  for (const NameCase& c : names) {
    auto r = check_folder_name(c.name);
    if (c.want) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, "Ungültiger Ordnername");
    }
  }

  std::string long_id = "<" + std::string(240, 'a') + "@" + std::string(8, 'b') + ">";  // 251 bytes
  // An accepted id has angle brackets around exactly one @ with text on both sides. The last row
  // removes one "a" from the 251-byte id, so 250 bytes pass and 251 do not.
  const std::pair<std::string, bool> ids[] = {
      {"<a@b>", true},     {"<abc.def@example.test>", true}, {"<@b>", false},     {"<a@>", false},
      {"<ab>", false},     {"a@b", false},                   {"<a b@c>", false},  {"<a,b@c>", false},
      {"<a@b@c>", false},  {"<a\"b@c>", false},              {"<a\\b@c>", false}, {long_id, false},
      {long_id.substr(0, 240) + long_id.substr(241), true},
  };
  for (const auto& [id, ok] : ids) EXPECT_EQ(check_message_id(id), ok) << id;
}

TEST(MailTls, ServerNames) {
  const std::pair<std::string, bool> names[] = {
      {"imap.example.test", true}, {"localhost", true},    {"mail_1.example", true}, {"example.test.", true},
      {"127.0.0.1", true},         {"::1", true},          {"mail..example", false}, {"", false},
      {".example", false},         {"-mail.example", false}, {"mail-.example", false}, {"1.2.3.999", false},
      {std::string(64, 'a') + ".example", false},        {"mail example", false},  {"[::1]", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(net::valid_server_name(name), ok) << name;
}

TEST(MailUtf7, EncodeAndDecode) {
  // Text outside printable ASCII becomes UTF-16, then base64 without padding between & and -. For
  // ü, 00FC gives the bits 000000 001111 110000, hence "APw". The alphabet has a comma in place of
  // the slash, as in "&U,BTFw-", and a character beyond 16 bits goes in as a surrogate pair.
  const std::pair<std::string, std::string> table[] = {
      {"", ""},
      {"INBOX", "INBOX"},
      {"a/b.c", "a/b.c"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"Gelöschte Elemente", "Gel&APY-schte Elemente"},
      {"äöü", "&AOQA9gD8-"},
      {"A&B", "A&-B"},
      {"&", "&-"},
      {"&&", "&-&-"},
      {"Übersicht/Ä", "&ANw-bersicht/&AMQ-"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"€", "&IKw-"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},
      {"\t", "&AAk-"},
      {"\x7f", "&AH8-"},
  };
  for (const auto& [text, encoded] : table) {
    EXPECT_EQ(encode_mailbox_name(text), encoded) << text;
    EXPECT_EQ(decode_mailbox_name(encoded), text) << encoded;
  }
  // What does not decode stays as the server wrote it.
  for (std::string odd : {"&A-", "&Jjo!-", "&2D0-x", "a&b", "&AOQ"})
    EXPECT_EQ(decode_mailbox_name(odd), odd);
}

}  // namespace
}  // namespace qdx::mail
