/*
 * Pins down how a mail account is read from JSON, checked for use and turned into a key and short
 * id, and how server capability words become flags. Tests of the reader alter a JSON value and
 * compare the exact error text, while tests of the check and the key alter an Account that was
 * already read. The two stages judge different things: the reader looks at presence, type and
 * integer range, the check at the values themselves. The helpers build a fresh value on each call,
 * so no test sees another's changes.
 */
#include "mail/model/account.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "mail/model/account_key.h"
#include "mail/model/caps.h"

namespace {

using nlohmann::json;
using qdx::mail::Account;
using qdx::mail::CapabilityFlags;
using qdx::mail::ServerSettings;

// Holds just the four required keys. The two servers differ in host, port and secure, so a reader
// that swapped them would fail the first test.
const char* kMinimal = R"({"user":"anna","pass":"geheim",
  "imap":{"host":"imap.example","port":993,"secure":true},
  "smtp":{"host":"smtp.example","port":587,"secure":false}})";

// Parses anew on each call, so a caller may change or erase keys in the result freely.
json minimal() { return json::parse(kMinimal); }

// The reader's error text, or "ok".
std::string read_error(const json& v) {
  // A successful account is dropped here; tests that need its fields call read_account themselves.
  auto r = qdx::mail::read_account(v);
  return r ? "ok" : r.error();
}

// The account has been read but not checked. EXPECT_TRUE is used because the fatal ASSERT form
// contains a bare return and does not compile in a function that returns a value.
Account valid_account() {
  auto r = qdx::mail::read_account(minimal());
  EXPECT_TRUE(r.ok());
  return *r;
}

// Reduces the result to yes or no. Every refusal looks alike here, so tests that use it change one
// thing at a time from an account known to pass.
bool passes_check(const Account& a) { return qdx::mail::check_account(a).ok(); }

TEST(MailAccountRead, MinimalObjectLeavesOptionalsNoneAndSkipsUnknownKeys) {
  json v = minimal();
  // The unknown key holds an array to show that its value is skipped whatever its type is.
  v["Extra"] = {1, 2};
  v["USER"] = 5;  // keys are case-sensitive: not `user`
  auto r = qdx::mail::read_account(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->user, "anna");
  EXPECT_EQ(r->pass, "geheim");
  EXPECT_EQ(r->imap.host, "imap.example");
  EXPECT_EQ(r->imap.port, 993);
  EXPECT_TRUE(r->imap.secure);
  EXPECT_EQ(r->smtp.port, 587);
  EXPECT_FALSE(r->smtp.secure);
  EXPECT_FALSE(r->pop);
  EXPECT_FALSE(r->oauth);
  EXPECT_FALSE(r->name);
  EXPECT_FALSE(r->email);
}

TEST(MailAccountRead, OptionalFieldsNullOrSet) {
  json v = minimal();
  // For an optional field an explicit null means the same as a missing key. A required field
  // differs: null for `user` is a type error in ObjectFormErrors.
  v["pop"] = nullptr;
  v["oauth"] = nullptr;
  v["name"] = "Anna A.";
  v["email"] = "anna@example.org";
  auto r = qdx::mail::read_account(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->pop);
  EXPECT_FALSE(r->oauth);
  // The field is an optional, and an empty optional never equals a text, so this one comparison
  // proves both presence and content.
  EXPECT_EQ(r->name, "Anna A.");
  EXPECT_EQ(r->email, "anna@example.org");

  // The json library makes an object from braces only when each element is itself a pair starting
  // with a string, so this list becomes an array, read by position as host, port, secure.
  v["pop"] = {"pop.example", 995, true};  // array form of a server record
  v["oauth"] = "ravok";
  r = qdx::mail::read_account(v);
  ASSERT_TRUE(r.ok()) << r.error();
  // Must be fatal, since the next lines look inside pop.
  ASSERT_TRUE(r->pop);
  EXPECT_EQ(r->pop->host, "pop.example");
  EXPECT_EQ(r->pop->port, 995);
  EXPECT_EQ(r->oauth, "ravok");
}

// Each row changes one key of the minimal object, so the error can only come from that key. Errors
// inside a server record carry no path: an empty pop reports `host` without saying which server it
// belongs to.
TEST(MailAccountRead, ObjectFormErrors) {
  struct Case {
    const char* what;
    std::string key;
    json value;  // null with erase = true removes the key
    // A separate flag is needed because null is itself a value under test: "user null" stores null
    // and gets a type error, while "no pass" removes the key and gets a missing field error.
    bool erase;
    std::string error;
  };
  // A port has two kinds of refusal. 70000 and -1 are integers outside 0 to 65535 and give
  // "invalid value", while 993.5 is no integer at all and gives "invalid type".
  const std::vector<Case> cases = {
      {"no pass", "pass", nullptr, true, "missing field `pass`"},
      {"no smtp", "smtp", nullptr, true, "missing field `smtp`"},
      {"empty pop", "pop", json::object(), false, "missing field `host`"},
      {"pop without secure", "pop", {{"host", "p"}, {"port", 1}}, false,
       "missing field `secure`"},
      {"user null", "user", nullptr, false, "invalid type: null, expected a string"},
      {"pass number", "pass", 5, false, "invalid type: integer `5`, expected a string"},
      {"oauth bool", "oauth", true, false, "invalid type: boolean `true`, expected a string"},
      {"imap text", "imap", "x", false, "invalid type: string \"x\", expected struct ServerSettings"},
      {"imap null", "imap", nullptr, false, "invalid type: null, expected struct ServerSettings"},
      {"port too big", "imap", {{"host", "h"}, {"port", 70000}, {"secure", true}}, false,
       "invalid value: integer `70000`, expected u16"},
      {"port negative", "imap", {{"host", "h"}, {"port", -1}, {"secure", true}}, false,
       "invalid value: integer `-1`, expected u16"},
      {"port fraction", "imap", {{"host", "h"}, {"port", 993.5}, {"secure", true}}, false,
       "invalid type: floating point `993.5`, expected u16"},
      {"secure text", "smtp", {{"host", "h"}, {"port", 25}, {"secure", "yes"}}, false,
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    json v = minimal();
    if (c.erase)
      v.erase(c.key);
    else
      v[c.key] = c.value;
    EXPECT_EQ(read_error(v), c.error) << c.what;
  }
  // Missing required keys are reported in declaration order.
  EXPECT_EQ(read_error(json::object()), "missing field `user`");
  // `pass` and `imap` are missing too, yet the wrong type of `smtp` is reported: the values
  // present are read before missing keys are looked for.
  EXPECT_EQ(read_error(json{{"user", "a"}, {"smtp", 1}}),
            "invalid type: integer `1`, expected struct ServerSettings");
  // Here the value present is good, so the search for missing keys runs and stops at `pass`, ahead
  // of the equally missing `smtp`.
  EXPECT_EQ(read_error(json{{"user", "a"}, {"imap", {"h", 1, true}}}), "missing field `pass`");
}

TEST(MailAccountRead, PortZeroReadsThenFailsTheCheck) {
  json v = minimal();
  // Zero fits u16, so the reader has no objection; refusing it is left to the check.
  v["imap"]["port"] = 0;
  auto r = qdx::mail::read_account(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->imap.port, 0);
  EXPECT_FALSE(passes_check(*r));
  // The largest u16 value. Together with 70000 in ObjectFormErrors it brackets the upper limit.
  v["imap"]["port"] = 65535;
  EXPECT_EQ(read_error(v), "ok");
}

// In the array form the position decides the field: user, pass, imap, smtp, pop, oauth, name,
// email.
TEST(MailAccountRead, ArrayFormAndItsLengths) {
  const json imap = {"imap.example", 993, true};
  // An object inside the array form, beside imap as an array: each server record chooses its form
  // independently of the account around it.
  const json smtp = {{"host", "smtp.example"}, {"port", 465}, {"secure", true}};
  json full = {"anna", "geheim", imap, smtp, nullptr, nullptr, "Anna", "anna@example.org"};
  auto r = qdx::mail::read_account(full);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->user, "anna");
  EXPECT_EQ(r->imap.host, "imap.example");
  EXPECT_EQ(r->smtp.port, 465);
  EXPECT_EQ(r->name, "Anna");
  EXPECT_EQ(r->email, "anna@example.org");

  const std::string shorter = ", expected struct Account with 8 elements";
  struct Case {
    // The number of elements given. The number in the error is the first place that could not be
    // filled, so it can be larger: with 4 elements, places 4 and 5 default to none and place 6 is
    // the first real gap.
    std::size_t size;
    std::string error;
  };
  // pop and oauth may be missing at the end, so 4 and 5 report the place
  // of name.
  const std::vector<Case> cases = {
      {0, "invalid length 0" + shorter}, {1, "invalid length 1" + shorter},
      {3, "invalid length 3" + shorter}, {4, "invalid length 6" + shorter},
      {5, "invalid length 6" + shorter}, {6, "invalid length 6" + shorter},
      {7, "invalid length 7" + shorter}, {8, "ok"},
      {9, "invalid length 9, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    json v = json::array();
    // Each case is a prefix of the valid array, so only its length can be at fault. The ninth
    // element is a null filler, because full has no index 8.
    for (std::size_t i = 0; i < c.size; ++i) v.push_back(i < 8 ? full[i] : json(nullptr));
    EXPECT_EQ(read_error(v), c.error) << c.size << " elements";
  }

  // Element types are checked before the length.
  json wrong = full;
  // Index 4 is the place of pop, which accepts null or a server record but no text.
  wrong[4] = "pop";
  EXPECT_EQ(read_error(wrong), "invalid type: string \"pop\", expected struct ServerSettings");
  // Two elements are also too few, but the number in the place of pass is met first and wins over
  // "invalid length 2".
  wrong = {"anna", 7};
  EXPECT_EQ(read_error(wrong), "invalid type: integer `7`, expected a string");
}

TEST(MailAccountRead, ServerSettingsArrayAndOtherValues) {
  const std::string shorter = ", expected struct ServerSettings with 3 elements";
  // No element of a server record may be left out, so the reported length equals the number of
  // elements given, unlike in the account array.
  EXPECT_EQ(qdx::mail::read_server_settings(json::array()).error(), "invalid length 0" + shorter);
  EXPECT_EQ(qdx::mail::read_server_settings(json{"h", 1}).error(), "invalid length 2" + shorter);
  EXPECT_EQ(qdx::mail::read_server_settings(json{"h", 1, true, 4}).error(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(qdx::mail::read_server_settings(json{"h", "1", true}).error(),
            "invalid type: string \"1\", expected u16");
  auto s = qdx::mail::read_server_settings(json{"h", 143, false});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->host, "h");
  EXPECT_EQ(s->port, 143);
  EXPECT_FALSE(s->secure);

  // Parentheses keep these values scalars. Braces around a single value could turn it into an
  // array of one element.
  EXPECT_EQ(read_error(json("anna")), "invalid type: string \"anna\", expected struct Account");
  EXPECT_EQ(read_error(json(3)), "invalid type: integer `3`, expected struct Account");
  EXPECT_EQ(read_error(json(nullptr)), "invalid type: null, expected struct Account");
}

// The reader as a command reads it: the cause ends up in the argument error.
TEST(MailAccountRead, PlugsIntoTheCommandReader) {
  // Runs one handler on the payload and returns the value of its answer. Errors and successes come
  // back through the same field, so the expected text tells them apart.
  auto run = [](json payload) {
    qdx::shell::Answer answer;
    qdx::shell::Invocation inv;
    inv.name = "mail_call";
    inv.payload = std::move(payload);
    // Stores into the local answer by reference. The return below reads it straight after
    // run_handler, so the handler has to respond before that call ends.
    inv.respond = [&](qdx::shell::Answer a) { answer = std::move(a); };
    qdx::run_handler(
        [](qdx::Call& c) {
          Account a = c.record<Account>("account", qdx::mail::read_account);
          // After a failed read the account must not be used. Returning without a reply is enough,
          // since the error text still arrives in the answer, as the first two expectations show.
          if (!c.ok()) return;
          c.reply(qdx::shell::Answer::ok(a.user));
        },
        inv);
    return answer.value;
  };
  json no_pass = minimal();
  no_pass.erase("pass");
  EXPECT_EQ(run(json{{"account", no_pass}}),
            "invalid args `account` for command `mail_call`: missing field `pass`");
  // With the key absent the cause after the colon is not one of the reader's messages; it names
  // the command and the missing key.
  EXPECT_EQ(run(json::object()),
            "invalid args `account` for command `mail_call`: command mail_call missing required "
            "key account");
  EXPECT_EQ(run(json{{"account", minimal()}}), "anna");
}

TEST(MailAccountCheck, UserPassAndOauth) {
  EXPECT_TRUE(passes_check(valid_account()));

  Account a = valid_account();
  a.user.clear();
  EXPECT_FALSE(passes_check(a));

  // Setting oauth does not lift the rule on pass: it still has to be non-empty.
  a = valid_account();
  a.pass.clear();
  a.oauth = "ravok";
  EXPECT_FALSE(passes_check(a)) << "an empty token fails too";

  a = valid_account();
  a.oauth = "ravok";
  EXPECT_TRUE(passes_check(a));
  // The provider word is compared exactly. Neither a capital letter nor the trailing space tried
  // next is forgiven.
  a.oauth = "Ravok";
  EXPECT_FALSE(passes_check(a));
  a.oauth = "ravok ";
  EXPECT_FALSE(passes_check(a));
  a.oauth = "ravok";
  // This server is valid in itself, so the refusal comes from the combination with oauth.
  // Resetting oauth below makes the same account pass.
  a.pop = ServerSettings{"pop.example", 995, true};
  EXPECT_FALSE(passes_check(a)) << "OAuth accounts have no POP3 server";

  a.oauth.reset();
  EXPECT_TRUE(passes_check(a));
  // pop may be absent, but once present it is held to the port rule like the other servers.
  a.pop->port = 0;
  EXPECT_FALSE(passes_check(a));

  // secure, name and email never matter.
  a = valid_account();
  a.imap.secure = !a.imap.secure;
  a.name = "";
  a.email = "no at sign";
  EXPECT_TRUE(passes_check(a));
}

// Only the SMTP host is emptied, yet the message speaks of incomplete credentials and names no
// field, so a caller cannot learn from it which value was refused.
TEST(MailAccountCheck, TheOneErrorValue) {
  Account a = valid_account();
  a.smtp.host.clear();
  auto r = qdx::mail::check_account(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Zugangsdaten unvollständig");
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().kind, qdx::mail::MailErrorKind::bad);
  EXPECT_FALSE(r.error().retry_after_ms);
}

TEST(MailAccountCheck, HostRules) {
  struct Case {
    std::string host;
    bool usable;
  };
  // The upper limit is 253 bytes of UTF-8, not characters. White space, control characters and
  // both slashes are refused at any position. The last row passes its length of 10 because the
  // string would otherwise end at the zero byte and become the acceptable host "imap".
  const std::vector<Case> cases = {
      {"imap.example", true},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"", false},
      {std::string(126, 'a') + "\u00e4", true},   // 128 bytes, 127 characters
      {std::string(252, 'a') + "\u00e4", false},  // 253 characters, 254 bytes
      {"IMAP_host-1", true},                      // no name syntax check
      {"imap.example ", false},
      {"\timap.example", false},
      {"imap\r\n.example", false},
      {"imap/x", false},
      {"imap\\x", false},
      {"imap\u3000x", false},
      {"imap\u00a0x", false},
      {"imap\u0085x", false},
      {"imap\u2009x", false},
      {"imap\u200bx", true},  // zero width space is not White_Space
      {std::string("imap\0.evil", 10), false},
  };
  for (const Case& c : cases) {
    Account a = valid_account();
    a.imap.host = c.host;
    EXPECT_EQ(passes_check(a), c.usable) << "imap host '" << c.host << "'";
    // Starts again from a valid account, so that the IMAP host set above cannot decide the result
    // for the SMTP host.
    a = valid_account();
    a.smtp.host = c.host;
    EXPECT_EQ(passes_check(a), c.usable) << "smtp host '" << c.host << "'";
    // check_server_settings returns true for settings that are not usable, the reverse of
    // passes_check. Port 110 is valid, so the host alone decides.
    EXPECT_EQ(qdx::mail::check_server_settings(ServerSettings{c.host, 110, false}), !c.usable);
  }
}

TEST(MailAccountKey, LowerCasesUserAndHostAndAddsThePort) {
  Account a = valid_account();
  a.user = "Anna";
  a.imap.host = "Mailhost";
  a.imap.port = 993;
  // The parts are separated by zero bytes, so the length is given: 4 + 1 + 8 + 1 + 3 = 17. The
  // second escape ends after its 0 because 9 is no octal digit; a port such as 143 written the
  // same way would be swallowed by the escape.
  EXPECT_EQ(qdx::mail::account_key(a), std::string("anna\0mailhost\0993", 17));
}

TEST(MailAccountKey, FullUnicodeLowerCasing) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"\u00c4NNE", "\u00e4nne"},
      {"\u0130stanbul", "i\u0307stanbul"},  // one character becomes two
      {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3",
       "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2"},  // final sigma at the end only
      {"\u03a3\u0391 \u03a3", "\u03c3\u03b1 \u03c3"},        // no cased letter before
      {"A\u03a3.", "a\u03c2."},                              // "." is case-ignorable
      {"A.\u03a3b", "a.\u03c3b"},
      {"\u216b\u24b6", "\u217b\u24d0"},  // Roman numeral, circled letter
      {"\u01c5", "\u01c6"},              // title case
      {"\u1e9e", "\u00df"},
  };
  for (const Case& c : cases) EXPECT_EQ(qdx::mail::unicode_lowercase(c.in), c.out) << c.in;
}

// Expected ids: SHA-256 of the key bytes computed with the openssl tool.
TEST(MailAccountKey, ShortIdIsTheDigestPrefix) {
  // The key behind this id is the one spelled out in the first key test. Its sixteen hex digits
  // are the first eight bytes of the digest, so a changed separator, port format or letter case
  // would show here.
  Account a = valid_account();
  a.user = "Anna";
  a.imap.host = "MAILHOST";
  a.imap.port = 993;
  EXPECT_EQ(qdx::mail::short_account_id(a), "34259cd6c59e3e26");

  // The digest covers the lower-cased UTF-8 bytes, so the umlauts of both user and host have to be
  // folded before hashing.
  a.user = "\u00c4NNE";
  a.imap.host = "M\u00dcLLER.example";
  a.imap.port = 143;
  EXPECT_EQ(qdx::mail::short_account_id(a), "628d5e47ee6e3205");

  // Combines the two hard cases: a user that grows when lower-cased and a host of two sigmas, the
  // first ordinary and the second final.
  a.user = "\u0130STANBUL";
  a.imap.host = "\u03a3\u03a3";
  a.imap.port = 993;
  EXPECT_EQ(qdx::mail::short_account_id(a), "159e9f411cbb3cb9");
}

TEST(MailAccountKey, ShortIdIgnoresEverythingButUserHostAndPort) {
  const Account base = valid_account();
  const std::string id = qdx::mail::short_account_id(base);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // One copy per slot, each with its own change. The first two differ in letter case only, which
  // the key folds away; the others touch fields that the key leaves out.
  std::vector<Account> same(8, base);
  same[0].user = "ANNA";
  same[1].imap.host = "IMAP.Example";
  same[2].pass = "other";
  same[3].smtp = ServerSettings{"x", 1, true};
  same[4].pop = ServerSettings{"pop", 110, false};
  same[5].oauth = "ravok";
  same[6].name = "N";
  same[7].email = "e@x";
  same[7].imap.secure = !base.imap.secure;
  for (const Account& a : same) {
    EXPECT_EQ(qdx::mail::short_account_id(a), id);
    EXPECT_EQ(qdx::mail::account_key(a), qdx::mail::account_key(base));
  }

  // The opposite direction: a different port or user has to give a different id.
  Account other = base;
  other.imap.port = 143;
  EXPECT_NE(qdx::mail::short_account_id(other), id);
  other = base;
  other.user = "anna2";
  EXPECT_NE(qdx::mail::short_account_id(other), id);
}

TEST(MailCapabilities, WordsAreMatchedExactly) {
  using W = std::vector<std::string>;
  EXPECT_EQ(qdx::mail::caps_from_words(W{}), CapabilityFlags{});
  // IDLE and MOVE count in capitals only, and unknown words are passed over without an error.
  EXPECT_EQ(qdx::mail::caps_from_words(W{"idle", "move", "Condstore", "IMAP4rev1"}),
            CapabilityFlags{});

  CapabilityFlags all{true, true, true, true, true, true, true};
  EXPECT_EQ(qdx::mail::caps_from_words(W{"IDLE", "CONDSTORE", "MOVE", "UIDPLUS", "LITERAL+",
                                         "LIST-STATUS", "SPECIAL-USE"}),
            all);

  // Neither word is the name of a flag. QRESYNC builds on CONDSTORE and so sets condstore, and
  // LITERAL- shares the flag of LITERAL+.
  CapabilityFlags f = qdx::mail::caps_from_words(W{"QRESYNC", "LITERAL-"});
  EXPECT_TRUE(f.condstore);
  EXPECT_TRUE(f.literal_plus);
  EXPECT_FALSE(f.idle);
}

// UNSELECT is an atom like any capability: case does not matter. It is
// kept beside the seven flags and never shows in them.
TEST(MailCapabilities, UnselectIsKeptBesideTheFlags) {
  using W = std::vector<std::string>;
  // Mixed case is enough here, unlike for the flags above. The next line shows that the whole word
  // has to match, not a prefix or suffix.
  EXPECT_TRUE(qdx::mail::extensions_from_words(W{"IMAP4rev1", "Unselect"}).unselect);
  EXPECT_FALSE(qdx::mail::extensions_from_words(W{"UNSELECTX", "X-UNSELECT", "IDLE"}).unselect);
  EXPECT_EQ(qdx::mail::caps_from_words(W{"UNSELECT"}), CapabilityFlags{});
}

TEST(MailCapabilities, JsonListsSnakeCaseKeysInByteOrder) {
  CapabilityFlags f;
  f.idle = true;
  f.special_use = true;
  // The exact text can be compared because the library's default object type keeps its keys
  // sorted. Flags that are off are written as false, not left out.
  EXPECT_EQ(qdx::mail::caps_to_json(f).dump(),
            R"({"condstore":false,"idle":true,"list_status":false,"literal_plus":false,)"
            R"("move":false,"special_use":true,"uidplus":false})");
}

}  // namespace
