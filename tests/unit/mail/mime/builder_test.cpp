/*
 * Runs the MIME builder on small mails and compares header values, part trees, envelopes and whole
 * serialized messages with exact expected text. A test takes a valid baseline mail and account,
 * changes the fields it is about, builds, and inspects the result; most do this over a table of
 * rows. Time, host and letters come from fixed sources in all builds but one, and a build gets a
 * new set, so even boundaries and generated ids can be written down in advance. Header fields are
 * checked in two forms: encoded is the wire value with quoting, encoded words and folds, raw is
 * the readable text before that.
 */
#include "mail/mime/builder.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "mail/mime/addresses.h"
#include "support/crlf.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;

// Fixed time and a counting letter source: call k gives "Zk" padded with
// "x" (alphanumeric like the real ones, so the forms are unchanged).
BuildSources fixed_sources(std::optional<std::string> host = "mx.example.org") {
  // The count lives on the heap and is shared by copies of the lambda, so it outlives this
  // function and goes on counting however often the sources are copied. A new call of
  // fixed_sources starts again at zero.
  auto counter = std::make_shared<int>(0);
  return {[counter](std::size_t n) {
            // Counting up before use makes the first string start with Z1. The expected texts rely
            // on this: a further or missing draw in the builder shifts the numbers of the later
            // boundaries.
            std::string s = "Z" + std::to_string(++*counter);
            // The result has exactly n characters: 40 gives Z1 and 38 times x, the length of a
            // boundary, and 36 gives Z1 and 34 times x, the length used for a Message-ID.
            s.resize(n, 'x');
            return s;
          },
          [] { return std::chrono::system_clock::time_point(1709733429s); },  // Wed, 06 Mar 2024 13:57:09
          [host] { return host; }};
}

// No email is set, so the sender address has to come from user. Tests of the other sources of the
// sender build their own Account.
Account account() {
  Account a;
  a.user = "anna@example.org";
  a.name = "Anna Beispiel";
  return a;
}

// The Message-ID is given, so no letters are drawn for it and the first boundary of a multipart
// mail is the Z1 one. The body has a bare LF and no line end after its last line, which the byte
// comparisons depend on.
OutgoingMail simple_mail() {
  OutgoingMail m;
  m.to = {{"Bernd", "bernd@example.net"}};
  m.subject = "Hallo";
  m.body = "Guten Tag\nBis bald";
  m.message_id = "<m1@example.org>";
  return m;
}

using qdx::test::crlf;

// Gives the serialized message, or an empty string after a recorded test failure. EXPECT is used
// because the ASSERT macros return without a value and so can't stand in a function that returns a
// string; the check before serializing keeps a failed result from being dereferenced.
std::string built_bytes(const OutgoingMail& m, bool draft = false, const Account& a = account()) {
  auto r = build_mime_message(m, a, draft, fixed_sources());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? serialize_message(*r) : "";
}

// The value of a header line of the built message, as on the wire.
std::string wire_value(const OutgoingMail& m, std::string_view name, bool draft = false) {
  // The header pointer found below points into this result, so the value is returned as a copy
  // while the result is still alive.
  auto r = build_mime_message(m, account(), draft, fixed_sources());
  // A refused mail becomes ordinary text, so a table can list an expected error in the same column
  // as an expected header value. In the same way "(none)" keeps an absent field apart from a field
  // with an empty value, which the empty subject needs.
  if (!r) return "error: " + r.error().message;
  const HeaderField* f = r->header(name);
  return f ? f->encoded : "(none)";
}

std::string b64(std::string_view s) { return base64_encode(s); }

// Fixes the whole layout of a single-part message. Carla has no display name and Dora's equals her
// address once both are trimmed, so both appear as bare addresses. The last body line has no line
// end of its own and is therefore appended outside crlf().
TEST(MimeBuilder, PlainMessageBytes) {
  OutgoingMail m = simple_mail();
  m.cc = {{"", "carla@example.net"}, {"dora@example.net", " dora@example.net "}};
  m.bcc = {{"Geheim", "geheim@example.net"}};
  EXPECT_EQ(built_bytes(m), crlf({"From: Anna Beispiel <anna@example.org>", "Subject: Hallo",
                                  "Date: Wed, 06 Mar 2024 13:57:09 +0000", "To: Bernd <bernd@example.net>",
                                  "Cc: carla@example.net, dora@example.net", "Message-ID: <m1@example.org>",
                                  "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                                  "Content-Transfer-Encoding: 7bit", "", "Guten Tag"}) +
                                "Bis bald");
  // The mail is built again because built_bytes hands back only text. The Bcc address is missing
  // from the bytes above but must be in the envelope, after the To and Cc addresses, or the hidden
  // recipient would get nothing.
  auto r = build_mime_message(m, account(), false, fixed_sources());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->envelope, (Envelope{"anna@example.org",
                                   {"bernd@example.net", "carla@example.net", "dora@example.net", "geheim@example.net"}}));
}

// The mail is built as a draft, since a mail for sending has no Bcc field and its place in the
// order could not be checked.
TEST(MimeBuilder, EveryFieldInItsPlace) {
  OutgoingMail m = simple_mail();
  m.cc = {{"", "carla@example.net"}};
  m.bcc = {{"", "geheim@example.net"}};
  m.in_reply_to = "<r@example.net>";
  m.references = "<a@example.net> <r@example.net>";
  m.read_receipt = true;
  m.confidential = true;
  m.importance = "high";
  m.reply_addresses = {{"Team", "team@example.org"}};
  auto r = build_mime_message(m, account(), true, fixed_sources());
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names;
  // Only the message's own headers are walked here. Content-Type and Content-Transfer-Encoding
  // belong to the fields of the body part, so they are not in the expected list although they
  // follow MIME-Version on the wire.
  for (const HeaderField& f : r->headers) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"From", "Subject", "Date", "To", "Cc", "Bcc", "In-Reply-To", "References",
                                             "Message-ID", "Disposition-Notification-To", "Sensitivity", "Importance",
                                             "X-Priority", "Reply-To", "MIME-Version"}));
  EXPECT_EQ(r->header("Disposition-Notification-To")->encoded, "Anna Beispiel <anna@example.org>");
  // This field has no input of its own: importance "high" yields both Importance and this value.
  EXPECT_EQ(r->header("X-Priority")->encoded, "1 (Highest)");
  // The In-Reply-To id is already the last reference, so it is not appended a second time.
  EXPECT_EQ(r->header("References")->encoded, "<a@example.net> <r@example.net>");
}

// Puts all three multipart kinds into one message and fixes their nesting: alternative holds text
// and HTML, related adds the inline image, mixed adds the ordinary file. The line break before a
// delimiter belongs to the delimiter, so "kurz" with its own CRLF is followed by an empty line,
// while "Bild" without one is not.
TEST(MimeBuilder, HtmlInlineImageAndAttachmentBytes) {
  OutgoingMail m = simple_mail();
  m.body = "Bild";
  m.body_html = "<p><img src=\"cid:logo\"></p>";
  // The Content-ID comes with blanks and brackets around it and has to leave as <logo>, matching
  // the cid:logo in the HTML. The byte 0x89 is not ASCII, which makes this part base64.
  m.attachments = {{"logo.png", "image/png", b64("\x89PNG"), " <logo> "},
                   {"notiz.txt", "text/plain; charset=\"utf-8\"", b64("kurz\r\n"), std::nullopt}};
  // Boundaries are drawn from the inside out: the alternative part takes the first, related the
  // second and mixed the third, so the outermost one on the wire carries Z3.
  std::string b1 = "Z1" + std::string(38, 'x'), b2 = "Z2" + std::string(38, 'x'), b3 = "Z3" + std::string(38, 'x');
  EXPECT_EQ(built_bytes(m),
            crlf({"From: Anna Beispiel <anna@example.org>", "Subject: Hallo", "Date: Wed, 06 Mar 2024 13:57:09 +0000",
                  "To: Bernd <bernd@example.net>", "Message-ID: <m1@example.org>", "MIME-Version: 1.0",
                  "Content-Type: multipart/mixed;", " boundary=\"" + b3 + "\"", "", "--" + b3,
                  "Content-Type: multipart/related;", " boundary=\"" + b2 + "\"", "", "--" + b2,
                  "Content-Type: multipart/alternative;", " boundary=\"" + b1 + "\"", "", "--" + b1,
                  "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 7bit", "", "Bild", "--" + b1,
                  "Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: 7bit", "",
                  "<p><img src=\"cid:logo\"></p>", "--" + b1 + "--", "", "--" + b2, "Content-ID: <logo>",
                  "Content-Disposition: inline; filename=\"logo.png\"", "Content-Type: image/png",
                  "Content-Transfer-Encoding: base64", "", "iVBORw==", "", "--" + b2 + "--", "", "--" + b3,
                  "Content-Disposition: attachment; filename=\"notiz.txt\"",
                  "Content-Type: text/plain; charset=\"utf-8\"", "Content-Transfer-Encoding: 7bit", "", "kurz", "",
                  "--" + b3 + "--"}));
}

// Checks which containers are made for a combination of HTML and attachments. Related appears only
// with non-empty HTML and an attachment whose Content-ID is still non-empty after cleaning;
// otherwise that attachment goes into mixed like the rest.
TEST(MimeBuilder, BodyTrees) {
  struct Row {
    const char* name;
    std::optional<std::string> html;
    std::vector<std::optional<std::string>> content_ids;  // one attachment each
    // Nesting written as kind(child,child), with #id after the type of a part that has a
    // Content-ID. In the row with both sorts of attachment the regular one is given first, yet the
    // inline one comes first in the tree because it sits inside related.
    std::string tree;
  };
  const Row rows[] = {
      {"plain only", std::nullopt, {}, "text/plain"},
      {"html", "<b>x</b>", {}, "alternative(text/plain,text/html)"},
      {"html, empty: plain only", "", {}, "text/plain"},
      {"inline image", "<b>x</b>", {"a"}, "related(alternative(text/plain,text/html),image/png#a)"},
      {"inline and regular", "<b>x</b>", {std::nullopt, "a"},
       "mixed(related(alternative(text/plain,text/html),image/png#a),image/png)"},
      {"no html: content id kept, part in mixed", std::nullopt, {"a"}, "mixed(text/plain,image/png#a)"},
      {"empty html: the same", "", {"a"}, "mixed(text/plain,image/png#a)"},
      {"content id of only blanks and brackets: regular", "<b>x</b>", {" <> "},
       "mixed(alternative(text/plain,text/html),image/png)"},
  };
  // Turns a part tree into that notation by calling itself for the children. It is a std::function
  // with a declared type because a lambda held in an auto variable can't name itself in its own
  // body.
  std::function<std::string(const MimePart&)> shape = [&](const MimePart& p) -> std::string {
    if (p.multipart) {
      std::string s = *p.multipart == MultipartKind::mixed         ? "mixed("
                      : *p.multipart == MultipartKind::alternative ? "alternative("
                                                                   : "related(";
      for (std::size_t i = 0; i < p.children.size(); ++i) s += (i ? "," : "") + shape(p.children[i]);
      return s + ")";
    }
    std::string type, id;
    for (const HeaderField& f : p.fields) {
      // Parameters such as the charset are cut off at the semicolon. Without one, find returns
      // npos and substr keeps the whole value, so image/png passes unchanged.
      if (f.name == "Content-Type") type = f.raw.substr(0, f.raw.find(';'));
      // Drops the first and last character, which are the angle brackets: "<a>" has three
      // characters and leaves "a".
      if (f.name == "Content-ID") id = "#" + f.raw.substr(1, f.raw.size() - 2);
    }
    return type + id;
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    m.body_html = r.html;
    // Name, type and bytes are the same for all attachments, so differences between the trees come
    // from the HTML and the Content-IDs alone.
    for (const auto& cid : r.content_ids) m.attachments.push_back({"b.png", "image/png", b64("PNG"), cid});
    auto built = build_mime_message(m, account(), false, fixed_sources());
    ASSERT_TRUE(built.ok()) << r.name;
    EXPECT_EQ(shape(built->body), r.tree) << r.name;
  }
}

// Only words that need it are encoded, and adjacent ones are joined with the blanks between them,
// because a reader drops white space between two encoded words. Words end at blanks, not at line
// breaks: "a", CR, LF and "Bcc:" are one word of 7 bytes, encoded together, and "x@y" stays as it
// is. Text that already looks like an encoded word is encoded too, so the reader shows it
// literally.
TEST(MimeBuilder, SubjectEncodingAndFolding) {
  struct Row {
    const char* name;
    std::string subject;
    std::string wire;
  };
  // With "Subject: " in front, the text up to "den" fills 74 columns; " offenen" would bring it to
  // 82, over the 78 columns of a folded line, so the fold comes before it.
  const std::string long_ascii =
      "Protokoll der Sitzung vom Dienstag mit allen Beschluessen und den offenen Punkten fuer die naechste Woche";
  const Row rows[] = {
      {"printable ASCII unchanged", "Re: [Team] Termin (neu)", "Re: [Team] Termin (neu)"},
      {"empty", "", ""},
      {"one German word encoded, the rest kept", "Re: Grüße aus Köln",
       "Re: =?utf-8?b?R3LDvMOfZQ==?= aus =?utf-8?b?S8O2bG4=?="},
      {"adjacent words form one run with their blank", "Grüße Köln", "=?utf-8?b?R3LDvMOfZSBLw7Zsbg==?="},
      {"repeated blanks inside a run are encoded", "ä  ö", "=?utf-8?b?w6QgIMO2?="},
      {"CR LF never starts a line", "a\r\nBcc: x@y", "=?utf-8?b?YQ0KQmNjOg==?= x@y"},
      {"NUL and TAB encoded", std::string("a\0b\tc", 5), "=?utf-8?b?YQBiCWM=?="},
      {"a literal encoded word is encoded itself", "=?utf-8?q?x?=", "=?utf-8?b?PT91dGYtOD9xP3g/PQ==?="},
      {"long ASCII folded at blanks", long_ascii,
       "Protokoll der Sitzung vom Dienstag mit allen Beschluessen und den\r\n offenen Punkten fuer die naechste "
       "Woche"},
      {"long run split into words of whole characters, folded", [] {
         std::string s;
         // 57 letters of two bytes are split into words of 21, 21 and 15 letters. 42 bytes give 56
         // base64 characters, and with the 12 characters around them an encoded word of 68, within
         // the 75 allowed. No letter is cut in half, since an encoded word has to be decodable by
         // itself.
         for (int i = 0; i < 57; ++i) s += "ä";
         return s;
       }(),
       "=?utf-8?b?w6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOk?=\r\n "
       "=?utf-8?b?w6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOk?=\r\n "
       "=?utf-8?b?w6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOk?="},
      {"a word too long for a line is encoded", std::string(950, 'x'), "(encoded)"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    m.subject = r.subject;
    std::string got = wire_value(m, "Subject");
    // "(encoded)" is a marker, not expected text: for the very long word only the encoded form and
    // the length of the lines are checked.
    if (std::string_view(r.wire) == "(encoded)") {
      EXPECT_EQ(got.rfind("=?utf-8?b?", 0), 0u) << r.name;
      // Steps from line to line over the CRLF pairs. The last line has none and ends with the
      // string; adding 2 then moves past the end and stops the loop.
      for (std::size_t at = 0, next; at < got.size(); at = next + 2) {
        next = got.find("\r\n", at);
        if (next == std::string::npos) next = got.size();
        EXPECT_LE(next - at, 78u) << r.name;
      }
    } else {
      EXPECT_EQ(got, r.wire) << r.name;
    }
  }
}

// A display name takes one of three forms: plain atoms, a quoted string when it holds special
// characters, or encoded words when it is not ASCII or too long. Domains may be international and
// are converted to their xn-- form, but a local part that is not ASCII is refused, as there is no
// ASCII form for it.
TEST(MimeBuilder, AddressFields) {
  struct Row {
    const char* name;
    WireAddress to;
    std::string wire;
  };
  // The rows with many quotes sit around the length limit of a quoted name. A quote takes two
  // bytes once escaped and the enclosing quotes add two: 449 give 900 bytes and stay quoted, 450
  // give 902 and turn into encoded words. The length that counts is the escaped one, not that of
  // the input.
  const Row rows[] = {
      {"atoms as they are", {"Bernd Beispiel", "bernd@example.net"}, "Bernd Beispiel <bernd@example.net>"},
      {"specials quoted", {"Beispiel, Bernd (IT)", "b@example.net"}, "\"Beispiel, Bernd (IT)\" <b@example.net>"},
      {"quote and backslash escaped", {"Bernd \"B\\B\"", "b@example.net"}, "\"Bernd \\\"B\\\\B\\\"\" <b@example.net>"},
      {"non-ASCII name encoded whole", {"Müller, Jörg", "j@example.net"},
       "=?utf-8?b?TcO8bGxlciwgSsO2cmc=?= <j@example.net>"},
      {"controls in the name become blanks", {"Eve\r\nBcc: x@evil", "e@example.net"},
       "\"Eve  Bcc: x@evil\" <e@example.net>"},
      {"name trimmed", {"  Bernd \t", "b@example.net"}, "Bernd <b@example.net>"},
      {"name equal to the address dropped", {" b@example.net", "b@example.net "}, "b@example.net"},
      {"empty name: bare address", {"", "b@example.net"}, "b@example.net"},
      {"non-ASCII local part refused", {"", "jörg@bücher.example"}, "error: Ungültige Adresse: jörg@bücher.example"},
      {"IDN domain", {"", "j@bücher.example"}, "j@xn--bcher-kva.example"},
      {"quoted local part", {"", "\"j doe\"@example.net"}, "\"j doe\"@example.net"},
      {"IPv4 literal", {"", "j@[192.0.2.1]"}, "j@[192.0.2.1]"},
      {"name too long for a line: encoded words", {std::string(950, 'n'), "b@example.net"}, "(long)"},
      {"900 quotes: too long once escaped", {std::string(900, '"'), "b@example.net"}, "(long)"},
      {"450 quotes: 902 bytes quoted", {std::string(450, '"'), "b@example.net"}, "(long)"},
      {"449 quotes: 900 bytes quoted, kept", {std::string(449, '"'), "b@example.net"},
       "\"" + [] {
         // The expected 900-byte quoted string is built in a loop. It is a single token that can't
         // be folded inside, so the address moves to a continuation line of its own.
         std::string s;
         for (int i = 0; i < 449; ++i) s += "\\\"";
         return s;
       }() + "\"\r\n <b@example.net>"},
      {"bare IPv6 as a literal", {"", "j@2001:db8::1"}, "j@[IPv6:2001:db8::1]"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    m.to = {r.to};
    std::string got = wire_value(m, "To");
    if (r.wire != "(long)") {
      EXPECT_EQ(got, r.wire) << r.name;
      continue;
    }
    // Names marked "(long)" must start as encoded words right away, and no line of the value may
    // exceed 78 characters.
    EXPECT_TRUE(got.starts_with("=?utf-8?b?")) << got;
    for (std::size_t at = 0, next; at < got.size(); at = next + 2) {
      next = got.find("\r\n", at);
      if (next == std::string::npos) next = got.size();
      EXPECT_LE(next - at, 78u) << r.name;
    }
  }
}

// An encoded name here is 40 characters and the mailbox with its comma 58, so two never fit on one
// line. The comma stays at the end of the line and the continuation starts with a blank.
TEST(MimeBuilder, LongAddressListFoldsBetweenMailboxes) {
  OutgoingMail m = simple_mail();
  m.to.clear();
  for (int i = 0; i < 4; ++i) m.to.push_back({"Empfänger Nummer " + std::to_string(i), "e" + std::to_string(i) + "@example.net"});
  // The comma inside this name is part of the quoted string and must not be taken for a place
  // between two mailboxes.
  m.to.push_back({"Sehr langer, Name mit Komma", "lang@example.net"});
  EXPECT_EQ(wire_value(m, "To"),
            "=?utf-8?b?RW1wZsOkbmdlciBOdW1tZXIgMA==?= <e0@example.net>,\r\n"
            " =?utf-8?b?RW1wZsOkbmdlciBOdW1tZXIgMQ==?= <e1@example.net>,\r\n"
            " =?utf-8?b?RW1wZsOkbmdlciBOdW1tZXIgMg==?= <e2@example.net>,\r\n"
            " =?utf-8?b?RW1wZsOkbmdlciBOdW1tZXIgMw==?= <e3@example.net>,\r\n"
            " \"Sehr langer, Name mit Komma\" <lang@example.net>");
}

// Address and name fall back separately. The address is that of from if it has an at sign, then
// the account's email if it has one, then user. The name is that of from unless it is blank or
// holds a line feed, then the account name, then user.
TEST(MimeBuilder, FromAndItsFallbacks) {
  struct Row {
    const char* name;
    std::optional<WireAddress> from;
    std::optional<std::string> account_name;
    std::optional<std::string> email;
    std::string user;
    std::string wire;
  };
  const Row rows[] = {
      {"the record's from", WireAddress{"Chef", "chef@example.org"}, "Anna", std::nullopt, "anna@example.org",
       "Chef <chef@example.org>"},
      {"no from, no name: user as name equal to the address, so bare", std::nullopt, std::nullopt, std::nullopt,
       " anna@example.org", "anna@example.org"},
      {"no from, no name, login differs: user as the name", std::nullopt, std::nullopt, "anna@example.org", "anna",
       "anna <anna@example.org>"},
      {"from without at sign: account address", WireAddress{"X", "nobody"}, "Anna", "anna@example.org", "login",
       "Anna <anna@example.org>"},
      {"email without at sign: the user", std::nullopt, "Anna", "kaputt", "anna@example.org",
       "Anna <anna@example.org>"},
      {"from name with line feed: fallback name", WireAddress{"Chef\nBcc: x", "chef@example.org"}, "Anna",
       std::nullopt, "u", "Anna <chef@example.org>"},
      {"from name of blanks: fallback name", WireAddress{"   ", "chef@example.org"}, "Anna", std::nullopt, "u",
       "Anna <chef@example.org>"},
      {"empty account name kept (no display name)", std::nullopt, "", "anna@example.org", "u", "anna@example.org"},
      {"from with at sign but invalid: no fallback", WireAddress{"X", "a b@example.org"}, "Anna", "anna@example.org",
       "u", "error: Ungültige Adresse: a b@example.org"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    m.from = r.from;
    // An Account made from scratch, since the rows need name and email to be truly unset as well
    // as set.
    Account a;
    a.user = r.user;
    a.name = r.account_name;
    a.email = r.email;
    auto built = build_mime_message(m, a, false, fixed_sources());
    std::string got = built ? built->header("From")->encoded : "error: " + built.error().message;
    EXPECT_EQ(got, r.wire) << r.name;
  }
}

// Besides the messages, the rows fix the order of checks: To before Cc, and addresses before the
// Message-ID. Only the first problem is reported. The refused address is quoted exactly as it was
// given, with its outer blanks.
TEST(MimeBuilder, Failures) {
  struct Row {
    const char* name;
    std::function<void(OutgoingMail&)> change;
    std::string message;
  };
  const Row rows[] = {
      {"To address without at sign", [](OutgoingMail& m) { m.to = {{"", "bernd"}}; }, "Ungültige Adresse: bernd"},
      {"untrimmed address in the text", [](OutgoingMail& m) { m.cc = {{"", " a..b@x.org "}}; },
       "Ungültige Adresse:  a..b@x.org "},
      {"CR LF inside an address", [](OutgoingMail& m) { m.bcc = {{"", "a@x.org\r\nBcc: e@x.org"}}; },
       "Ungültige Adresse: a@x.org\r\nBcc: e@x.org"},
      {"domain with a blank", [](OutgoingMail& m) { m.to = {{"", "a@x .org"}}; }, "Ungültige Adresse: a@x .org"},
      {"To fails before Cc", [](OutgoingMail& m) { m.to = {{"", "t"}}, m.cc = {{"", "c"}}; }, "Ungültige Adresse: t"},
      {"malformed messageId", [](OutgoingMail& m) { m.message_id = "kein-id"; }, "Ungültige Message-ID"},
      {"address before Message-ID", [](OutgoingMail& m) { m.message_id = "x", m.to = {{"", "t"}}; },
       "Ungültige Adresse: t"},
      {"line break inside base64",
       [](OutgoingMail& m) { m.attachments = {{"a.bin", std::nullopt, "QUJD\nREVG", std::nullopt}}; },
       "Anhang „a.bin“ ist beschädigt"},
      {"base64 without padding",
       [](OutgoingMail& m) { m.attachments = {{"a.bin", std::nullopt, "QUI", std::nullopt}}; },
       "Anhang „a.bin“ ist beschädigt"},
      {"inline attachments are decoded first",
       [](OutgoingMail& m) {
         // Both attachments are broken and the regular one is listed first, yet the error names
         // the inline one. The HTML is needed for that: without it the second attachment would be
         // an ordinary part of mixed, too.
         m.body_html = "<p>x</p>";
         m.attachments = {{"regular", std::nullopt, "!", std::nullopt}, {"inline", std::nullopt, "!", "c"}};
       },
       "Anhang „inline“ ist beschädigt"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    r.change(m);
    auto built = build_mime_message(m, account(), false, fixed_sources());
    ASSERT_FALSE(built.ok()) << r.name;
    // The whole error is compared, so a right message under another kind of error fails as well.
    EXPECT_EQ(built.error(), bad_request_error(r.message)) << r.name;
  }
}

// The list of references is cleaned, extended by the In-Reply-To id and cut to 20 ids. Keeping the
// first id preserves the start of the thread, and the newest ids keep the link to its latest
// messages.
TEST(MimeBuilder, ThreadFields) {
  std::vector<std::string> ids;
  std::string refs;
  for (int i = 1; i <= 25; ++i) {
    ids.push_back("<r" + std::to_string(i) + "@example.net>");
    // Separators alternate between a blank and a comma with a folded line break, so reading the
    // ids must not depend on a single kind of separator.
    refs += ids.back() + (i % 2 ? " " : ",\r\n ");
  }
  // 25 references and the new id make 26. The first stays, r2 to r7 are dropped, and r8 to r25
  // with the new id are the last 19.
  std::string cut = ids[0];
  for (int i = 7; i < 25; ++i) cut += " " + ids[i];
  cut += " <irt@example.net>";
  struct Row {
    const char* name;
    std::optional<std::string> references, in_reply_to;
    std::string want_in_reply_to, want_references;
  };
  // An id needs angle brackets, an at sign and no inner blank; "<b c>", "<nohost>" and the bare
  // "a@x" are skipped without an error. This is milder than for the mail's own Message-ID, where a
  // malformed value fails the build.
  const Row rows[] = {
      {"25 references and a new in-reply-to: first and last 19", refs, "<irt@example.net>", "<irt@example.net>", cut},
      {"repeats and malformed ids dropped", "<a@x> <a@x> <b c> <nohost> <b@x>", std::nullopt, "(none)",
       "<a@x> <b@x>"},
      {"in-reply-to already listed is not added twice", "<a@x> <b@x>", "<a@x>", "<a@x>", "<a@x> <b@x>"},
      {"malformed in-reply-to sets nothing", std::nullopt, "a@x", "(none)", "(none)"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    m.references = r.references;
    m.in_reply_to = r.in_reply_to;
    auto built = build_mime_message(m, account(), false, fixed_sources());
    ASSERT_TRUE(built.ok());
    auto value = [&](const char* name) {
      const HeaderField* f = built->header(name);
      return f ? f->raw : std::string("(none)");
    };
    EXPECT_EQ(value("In-Reply-To"), r.want_in_reply_to) << r.name;
    EXPECT_EQ(value("References"), r.want_references) << r.name;
  }
}

// An id is generated only if the mail has none. A host that is absent, not ASCII or contains a
// blank gives way to localhost, so the id stays well-formed whatever the machine is called.
TEST(MimeBuilder, GeneratedMessageId) {
  struct Row {
    std::optional<std::string> host;
    std::string want;
  };
  const std::string letters = "Z1" + std::string(34, 'x');
  const Row rows[] = {
      {"mx.example.org", "<" + letters + "@mx.example.org>"},
      {std::nullopt, "<" + letters + "@localhost>"},
      {"bad\xff", "<" + letters + "@localhost>"},
      {"with space", "<" + letters + "@localhost>"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    m.message_id.reset();
    auto built = build_mime_message(m, account(), false, fixed_sources(r.host));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->header("Message-ID")->encoded, r.want);
  }
  // The real sources: 36 letters and digits, then the host.
  OutgoingMail m = simple_mail();
  m.message_id.reset();
  auto built = build_mime_message(m, account(), false);
  ASSERT_TRUE(built.ok());
  const std::string& id = built->header("Message-ID")->raw;
  // The opening bracket, 36 letters, the at sign and the closing bracket are 39 characters, so a
  // longer id has a non-empty host. As an ASSERT it also keeps the index 37 below within the
  // string.
  ASSERT_GT(id.size(), 39u);
  EXPECT_EQ(id[37], '@');
  // The cast matters because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (int i = 1; i <= 36; ++i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(id[i]))) << id;
}

// Unlike recipients, bad reply addresses and unknown importance values are left out silently and
// do not fail the build.
TEST(MimeBuilder, FlagsAndReplyTo) {
  OutgoingMail m = simple_mail();
  // Twelve addresses are given, of which the second has no at sign. The control character in the
  // names has to come out as a blank, giving "R 1".
  for (int i = 1; i <= 12; ++i)
    m.reply_addresses.push_back({"R\x01" + std::to_string(i), i == 2 ? "kaputt" : "r" + std::to_string(i) + "@x.org"});
  // The value is compared with its case, so "High" is not "high" and sets neither of the two
  // priority fields.
  m.importance = "High";
  auto built = build_mime_message(m, account(), false, fixed_sources());
  ASSERT_TRUE(built.ok());
  std::string want;
  // Ten addresses are kept, counted after the bad one is skipped: 1 and 3 to 11. If the limit came
  // first, 11 would be missing; without a limit, 12 would be there.
  for (int i : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11}) want += (want.empty() ? "" : ", ") + fmt::format("R {} <r{}@x.org>", i, i);
  EXPECT_EQ(built->header("Reply-To")->raw, want);
  EXPECT_EQ(built->header("Importance"), nullptr);
  EXPECT_EQ(built->header("X-Priority"), nullptr);
  m.importance = "low";
  built = build_mime_message(m, account(), false, fixed_sources());
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->header("Importance")->raw, "low");
  EXPECT_EQ(built->header("X-Priority")->raw, "5 (Lowest)");
}

// Bcc has two sides: a draft keeps the field so that it can be edited later, while a mail to be
// sent carries the address in the envelope only.
TEST(MimeBuilder, DraftKeepsBccAndEnvelopeWithoutRecipients) {
  OutgoingMail m = simple_mail();
  m.to.clear();
  auto draft = build_mime_message(m, account(), true, fixed_sources());
  ASSERT_TRUE(draft.ok());
  // With no recipient at all the sender takes that place, so the envelope of an unfinished draft
  // is not empty. Once a Bcc address exists, that address alone is the recipient.
  EXPECT_EQ(draft->envelope, (Envelope{"anna@example.org", {"anna@example.org"}}));
  m.bcc = {{"", "geheim@example.net"}};
  draft = build_mime_message(m, account(), true, fixed_sources());
  auto sent = build_mime_message(m, account(), false, fixed_sources());
  ASSERT_TRUE(draft.ok() && sent.ok());
  ASSERT_NE(draft->header("Bcc"), nullptr);
  EXPECT_EQ(draft->header("Bcc")->raw, "geheim@example.net");
  EXPECT_EQ(sent->header("Bcc"), nullptr);
  // Searching the complete bytes catches the address anywhere in the message, not just in a field
  // named Bcc.
  EXPECT_EQ(serialize_message(*sent).find("geheim"), std::string::npos);
  EXPECT_EQ(sent->envelope.recipients, (std::vector<std::string>{"geheim@example.net"}));
}

// The encoding is chosen from the content. Short ASCII lines stay 7bit; content that is mostly
// ASCII becomes quoted-printable, otherwise base64. "Grüße" has 4 bytes of 7 outside ASCII and
// becomes base64, while the same word within a longer sentence leaves it quoted-printable.
TEST(MimeBuilder, TransferEncodings) {
  struct Row {
    const char* name;
    bool attachment;
    std::string content;
    std::string encoding;
  };
  std::string line80(80, 'a');
  // Line length is counted with the CR that a text line gets on the wire: 74 characters and CR
  // make 75 and pass, 75 and CR make 76 and do not, but 75 without a line end pass. A text may
  // hold a lone LF, since it becomes CRLF anyway. In an attachment that would change the file, so
  // a bare LF or CR leads to base64.
  const Row rows[] = {
      {"short ASCII text", false, "Hallo\nWelt", "7bit"},
      {"one line of 80 characters", false, line80, "quoted-printable"},
      {"74 characters and a lone LF: 7bit", false, std::string(74, 'a') + "\n", "7bit"},
      {"74 characters and CRLF: 7bit", false, std::string(74, 'a') + "\r\n", "7bit"},
      {"75 characters and a lone LF: its CR counts", false, std::string(75, 'a') + "\nb", "quoted-printable"},
      {"75 characters and CRLF: the same", false, std::string(75, 'a') + "\r\nb", "quoted-printable"},
      {"75 characters last, no line end", false, "b\n" + std::string(75, 'a'), "7bit"},
      {"German, mostly ASCII", false, "Grüße aus der Stadt, bis morgen", "quoted-printable"},
      {"short word with two umlauts", false, "Grüße", "base64"},
      {"Cyrillic", false, "Привет мир", "base64"},
      {"bare CR in a text", false, "a\rb", "quoted-printable"},
      {"NUL in a text", false, std::string("ab\0cdef", 7), "quoted-printable"},
      {"attachment with one 0xFF", true, "\xff", "base64"},
      {"short ASCII attachment with CRLF lines", true, "a,b\r\nc,d\r\n", "7bit"},
      {"attachment with bare LF", true, "a\nb", "base64"},
      {"attachment with bare CR", true, "a\rb", "base64"},
      {"attachment with NUL", true, std::string("a\0b", 3), "base64"},
      {"attachment line over 998 bytes", true, std::string(1000, 'a'), "base64"},
      {"attachment line of 100 bytes", true, std::string(100, 'a') + "\r\n", "quoted-printable"},
      {"attachment mostly controls", true, std::string(100, '\x01'), "base64"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    if (r.attachment)
      m.attachments = {{"a", std::nullopt, b64(r.content), std::nullopt}};
    else
      m.body = r.content;
    auto built = build_mime_message(m, account(), false, fixed_sources());
    ASSERT_TRUE(built.ok()) << r.name;
    // With one attachment and no HTML the root is mixed, with the text at index 0 and the
    // attachment at 1. Without an attachment the root itself is the text part. at() throws if the
    // tree has another shape.
    const MimePart& part = r.attachment ? built->body.children.at(1) : built->body;
    EXPECT_EQ(part.fields.back().name, "Content-Transfer-Encoding");
    EXPECT_EQ(part.fields.back().raw, r.encoding) << r.name;
  }
}

// Text line ends are brought to CRLF without doubling those already there, while attachment bytes
// are kept as they are. A quoted-printable line has at most 76 characters including the "=" of a
// soft break, so 80 letters split into 75 and 5. The blank before a real line end becomes =20, as
// it could get lost on the way; before a soft break it is not last and stays literal.
TEST(MimeBuilder, EncodedContent) {
  struct Row {
    const char* name;
    bool attachment;
    std::string content;
    std::string wire;
  };
  const Row rows[] = {
      {"text line feeds become CRLF", false, "a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
      {"QP: soft breaks within 76, blank at the line end", false,
       std::string(80, 'a') + " \n=ä",
       std::string(75, 'a') + "=\r\naaaaa=20\r\n=3D=C3=A4"},
      {"QP keeps a blank before a soft break literal", false, std::string(74, 'a') + " b" + std::string(10, 'c'),
       std::string(74, 'a') + " =\r\nb" + std::string(10, 'c')},
      {"base64 in lines of 76", true, std::string(60, '\xff'),
       std::string(76, '/') + "\r\n" + std::string(4, '/') + "\r\n"},
      {"attachment bytes are not given CRs", true, std::string(100, 'a') + "\r\n",
       std::string(75, 'a') + "=\r\n" + std::string(25, 'a') + "\r\n"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    if (r.attachment)
      m.attachments = {{"a", std::nullopt, b64(r.content), std::nullopt}};
    else
      m.body = r.content;
    auto built = build_mime_message(m, account(), false, fixed_sources());
    ASSERT_TRUE(built.ok()) << r.name;
    const MimePart& part = r.attachment ? built->body.children.at(1) : built->body;
    EXPECT_EQ(part.content, r.wire) << r.name;
  }
}

// A short printable ASCII file name is a quoted string, other short ones use the percent-encoded
// filename* form, and long names are split into numbered sections. In the encoded sections only
// the first names the charset. A media type that is malformed, too long or a multipart type is
// replaced by application/octet-stream, and the build goes on.
TEST(MimeBuilder, AttachmentFields) {
  struct Row {
    const char* name;
    OutAttachment attachment;
    std::vector<std::string> fields;
  };
  const Row rows[] = {
      {"plain ASCII file name quoted", {"Bericht 2024.pdf", "application/pdf", "", std::nullopt},
       {"Content-Disposition: attachment; filename=\"Bericht 2024.pdf\"", "Content-Type: application/pdf"}},
      {"quote and backslash escaped", {"a\"b\\c", std::nullopt, "", std::nullopt},
       {"Content-Disposition: attachment; filename=\"a\\\"b\\\\c\"", "Content-Type: application/octet-stream"}},
      {"empty name kept", {"", std::nullopt, "", std::nullopt},
       {"Content-Disposition: attachment; filename=\"\"", "Content-Type: application/octet-stream"}},
      {"umlaut: extended form", {"Grüße.txt", "text/plain", "", std::nullopt},
       {"Content-Disposition: attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe.txt", "Content-Type: text/plain"}},
      {"CR LF in the name percent-encoded", {"a\r\nBcc: x.txt", std::nullopt, "", std::nullopt},
       {"Content-Disposition: attachment; filename*=utf-8''a%0D%0ABcc%3A%20x.txt",
        "Content-Type: application/octet-stream"}},
      {"long non-ASCII name continued",
       {"Ärger mit der Übersetzung der Jahresberichte für das Geschäftsjahr.pdf", std::nullopt, "", std::nullopt},
       {"Content-Disposition: attachment;\r\n filename*0*=utf-8''%C3%84rger%20mit%20der%20%C3%9Cbersetzung%20der%20Jah;\r\n"
        " filename*1*=resberichte%20f%C3%BCr%20das%20Gesch%C3%A4ftsjahr.pdf",
        "Content-Type: application/octet-stream"}},
      {"long ASCII name continued",
       {"Protokoll der Sitzung des Vorstands vom vierten Maerz zweitausendvierundzwanzig.txt", std::nullopt, "",
        std::nullopt},
       {"Content-Disposition: attachment;\r\n filename*0=\"Protokoll der Sitzung des Vorstands vom vierten \";\r\n"
        " filename*1=\"Maerz zweitausendvierundzwanzig.txt\"",
        "Content-Type: application/octet-stream"}},
      {"type without slash", {"a", "pdf", "", std::nullopt},
       {"Content-Disposition: attachment; filename=\"a\"", "Content-Type: application/octet-stream"}},
      {"type with CR LF refused", {"a", "text/plain\r\nBcc: x@y", "", std::nullopt},
       {"Content-Disposition: attachment; filename=\"a\"", "Content-Type: application/octet-stream"}},
      {"overlong type refused", {"a", "text/plain; x=" + std::string(300, 'y'), "", std::nullopt},
       {"Content-Disposition: attachment; filename=\"a\"", "Content-Type: application/octet-stream"}},
      {"multipart type refused", {"a", "multipart/mixed", "", std::nullopt},
       {"Content-Disposition: attachment; filename=\"a\"", "Content-Type: application/octet-stream"}},
      {"type case folded, parameters kept", {"a", " Text/HTML ; Charset=\"UTF-8\"", "", std::nullopt},
       {"Content-Disposition: attachment; filename=\"a\"", "Content-Type: text/html; charset=\"UTF-8\""}},
      {"content id cleaned, inline without HTML", {"a.png", "image/png", "", " <a b> "},
       {"Content-ID: <ab>", "Content-Disposition: inline; filename=\"a.png\"", "Content-Type: image/png"}},
      {"control in the content id dropped: the field stays a msg-id", {"a.png", "image/png", "", "bild\x01@x"},
       {"Content-ID: <bild@x>", "Content-Disposition: inline; filename=\"a.png\"", "Content-Type: image/png"}},
  };
  for (const Row& r : rows) {
    // There is no HTML, so attachments with a Content-ID are found in mixed as well. They still
    // get the inline disposition: that follows from the id, not from the place in the tree.
    OutgoingMail m = simple_mail();
    m.attachments = {r.attachment};
    auto built = build_mime_message(m, account(), false, fixed_sources());
    ASSERT_TRUE(built.ok()) << r.name;
    const MimePart& part = built->body.children.at(1);
    std::vector<std::string> got;
    // The transfer encoding depends on the content and not on the fields under test, so it is left
    // out.
    for (const HeaderField& f : part.fields)
      if (f.name != "Content-Transfer-Encoding") got.push_back(f.name + ": " + f.encoded);
    EXPECT_EQ(got, r.fields) << r.name;
  }
}

// White space and controls are removed anywhere in the id, not only at its ends, including
// no-break space, ideographic space and the two-byte C1 controls. Other characters such as "ä"
// stay. If nothing is left there is no id at all, not an empty one.
TEST(MimeBuilder, ContentIdValue) {
  struct Row {
    std::optional<std::string> id;
    std::optional<std::string> want;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow it: written
  // in one piece, "\x01b" would be a single character.
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {" <a b> ", "ab"},
      {" <> \t", std::nullopt},
      {"x\xc2\xa0y\xe3\x80\x80z", "xyz"},
      {"a\x01" "b\x7f" "c\xc2\x80" "d\xc2\x9f" "e", "abcde"},
      {"\x01", std::nullopt},
      {"bild\xc3\xa4@x", "bild\xc3\xa4@x"},
  };
  for (const Row& r : rows) EXPECT_EQ(content_id_value({"n", std::nullopt, "", r.id}), r.want);
}

// Whatever the texts hold, the header block is made of field lines and
// continuation lines only, and no CR or LF stands alone.
TEST(MimeBuilder, NoInputMakesAHeaderLine) {
  // Holds a CRLF with a field after it, an empty line that would end the header block, a lone LF
  // and a lone CR at the very end, so one string tries all the ways of breaking out of a value.
  const std::string evil = "x\r\nBcc: eve@evil.example\r\n\r\nbody\nX-Y: z\r";
  OutgoingMail m = simple_mail();
  m.subject = evil;
  m.to = {{evil, "bernd@example.net"}};
  m.reply_addresses = {{evil, "r@example.net"}};
  m.from = WireAddress{evil, "anna@example.org"};
  m.attachments = {{evil, evil, b64("x"), evil}};
  m.importance = evil;
  m.references = evil;
  m.in_reply_to = evil;
  // Built as a draft with no Bcc recipient: the Bcc field is allowed here but has no content, so a
  // line of that name could only come from the hostile text.
  std::string bytes = built_bytes(m, true);
  std::size_t end = bytes.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      // For a CR as the very last byte, index i + 1 equals the size; std::string gives a NUL
      // there, so the check fails in a defined way.
      EXPECT_EQ(bytes[i + 1], '\n') << i;
    }
    if (bytes[i] == '\n') {
      EXPECT_EQ(bytes[i - 1], '\r') << i;
    }
  }
  std::vector<std::string> names;
  // end is the CRLF that closes the last header line, so the loop runs up to end + 2, where the
  // empty line begins, and does not read the body.
  for (std::size_t at = 0; at < end + 2;) {
    std::size_t eol = bytes.find("\r\n", at);
    std::string line = bytes.substr(at, eol - at);
    // A line starting with a blank continues the field before it; any other line counts as a
    // field. A line break let through by the builder would thus show up as an additional name.
    if (line[0] != ' ') names.push_back(line.substr(0, line.find(':')));
    at = eol + 2;
  }
  // Importance, In-Reply-To and References are absent because the hostile text is neither a known
  // importance nor a bracketed id. Content-Type comes from the body part, here the multipart root.
  EXPECT_EQ(names, (std::vector<std::string>{"From", "Subject", "Date", "To", "Message-ID", "Reply-To", "MIME-Version",
                                             "Content-Type"}));
}

// To, Cc and Bcc names are cleaned as Reply-To names are: every control a
// blank, then trimmed; a name left empty gives the bare address.
TEST(MimeBuilder, RecipientNameControlsBecomeBlanks) {
  struct Row {
    const char* name;
    std::string display;
    std::string raw;
  };
  // The length 9 is given because the literal contains a NUL and would end there otherwise. A C1
  // control takes two bytes in UTF-8 but becomes one blank, so cleaning has to go by characters
  // and not by bytes.
  const Row rows[] = {
      {"CR LF inside", "Eve\r\nBcc: x@evil", "Eve  Bcc: x@evil <e@example.net>"},
      {"lone LF, TAB, NUL, DEL", std::string("a\nb\tc\0d\x7f" "e", 9), "a b c d e <e@example.net>"},
      {"C1 controls", "a\xc2\x85" "b\xc2\x9f" "c", "a b c <e@example.net>"},
      {"only controls: no name", "\r\n\x01", "e@example.net"},
      {"at the ends: trimmed", "\nBob\r", "Bob <e@example.net>"},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    m.to = {{r.display, "e@example.net"}};
    m.cc = m.to;
    m.bcc = m.to;
    // A draft is needed here, as only then is there a Bcc field to compare.
    auto built = build_mime_message(m, account(), true, fixed_sources());
    ASSERT_TRUE(built.ok()) << r.name;
    for (const char* field : {"To", "Cc", "Bcc"}) {
      EXPECT_EQ(built->header(field)->raw, r.raw) << r.name << " " << field;
      // Once the controls are blanks these names are plain ASCII. An encoded word would mean that
      // the need for encoding was judged on the name before cleaning.
      EXPECT_EQ(built->header(field)->encoded.find("=?"), std::string::npos) << r.name << " " << field;
    }
  }
}

TEST(MimeBuilder, AttachmentBase64TrimmedOfUnicodeWhiteSpace) {
  struct Row {
    const char* name;
    std::string base64;
    std::optional<std::string> bytes;  // nothing: "Anhang „a“ ist beschädigt"
  };
  // Only white space at the two ends is forgiven; in the middle it makes the data invalid. A lone
  // 0xC2 byte is not a character and so can't be trimmed, and the zero-width space does not count
  // as white space, so both are refused.
  const Row rows[] = {
      {"line breaks at both ends", "\r\nQUJD\n", "ABC"},
      {"no-break space and ideographic space at the ends", "\xc2\xa0QUJD\xe3\x80\x80", "ABC"},
      {"next line and line separator at the ends", "\xc2\x85QUJD\xe2\x80\xa8", "ABC"},
      {"no-break space inside", "QUJD\xc2\xa0REVG", std::nullopt},
      {"ill-formed UTF-8 at the end", "QUJD\xc2", std::nullopt},
      {"zero-width space is no white space", "\xe2\x80\x8bQUJD", std::nullopt},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    m.attachments = {{"a", std::nullopt, r.base64, std::nullopt}};
    auto built = build_mime_message(m, account(), false, fixed_sources());
    if (!r.bytes) {
      ASSERT_FALSE(built.ok()) << r.name;
      EXPECT_EQ(built.error(), bad_request_error("Anhang „a“ ist beschädigt")) << r.name;
      continue;
    }
    ASSERT_TRUE(built.ok()) << r.name;
    // The decoded bytes can be compared with the part's content directly because "ABC" is sent as
    // 7bit; content that needs an encoding would look different here.
    EXPECT_EQ(built->body.children.at(1).content, *r.bytes) << r.name;
  }
}

// RFC 5322 2.1.1: no line of the message over 998 bytes, whatever the
// record holds; names come back from the folded fields unchanged.
TEST(MimeBuilder, NoLineOver998Bytes) {
  // An address of the greatest usual size: 64 characters of local part and a domain of 253, made
  // of three labels of 63 with their dots and one of 61. With the at sign that is 64 + 1 + 192 +
  // 61 = 318.
  const std::string longest_local(64, 'l');
  std::string longest_domain;
  for (int i = 0; i < 3; ++i) longest_domain += std::string(63, 'd') + ".";
  longest_domain += std::string(61, 't');
  const std::string longest = longest_local + "@" + longest_domain;  // 318 bytes
  ASSERT_EQ(longest.size(), 318u);
  std::string id250 = "<" + std::string(240, 'i') + "@x.test>";
  // Pads the id to exactly 250 bytes. The text is 249 long before, so one letter is put in, behind
  // the opening bracket, which must stay first.
  id250.insert(1, std::string(250 - id250.size(), 'j'));
  struct Row {
    const char* name;
    std::function<void(OutgoingMail&, Account&)> change;
  };
  const Row rows[] = {
      {"900 quotes as a To name", [](OutgoingMail& m, Account&) { m.to = {{std::string(900, '"'), "b@x.test"}}; }},
      {"backslashes and quotes in every mailbox field, longest address",
       [&](OutgoingMail& m, Account& a) {
         // 449 quotes are the longest such name that stays a quoted string, 900 bytes, here next
         // to the longest address. 600 backslashes double to over 1200 bytes and can't be sent
         // that way.
         m.to = {{std::string(600, '\\'), longest}, {std::string(449, '"'), longest}};
         // One byte past that limit: the quote is escaped to 2 bytes, 897 letters follow and the
         // enclosing quotes add 2, which makes 901.
         m.cc = {{"\"" + std::string(897, 'c'), longest}};
         m.bcc = {{std::string(2000, '"'), longest}};
         m.reply_addresses = {{std::string(901, '"'), longest}};
         m.from = WireAddress{std::string(700, '"'), longest};
         m.read_receipt = true;
         a.name = std::string(700, '"');
       }},
      {"atoms up to the limit", [&](OutgoingMail& m, Account&) {
         // One name of exactly 900 letters and one of 901, so both sides of the limit are tried
         // for names that need no quotes.
         m.to = {{std::string(900, 'a'), longest}, {std::string(901, 'a'), longest}};
       }},
      {"long subject words", [](OutgoingMail& m, Account&) {
         m.subject = std::string(900, '"') + " " + std::string(901, 'x') + " " + std::string(3000, '\\');
       }},
      {"long identifiers", [&](OutgoingMail& m, Account&) {
         m.message_id = id250;
         m.in_reply_to = id250;
         std::string refs;
         // An id is about 240 bytes, so even the 20 that are kept come to several thousand bytes
         // and have to be spread over lines between the ids.
         for (int i = 0; i < 30; ++i) refs += "<" + std::to_string(i) + std::string(230, 'r') + "@x.test> ";
         m.references = refs;
       }},
      {"long attachment fields", [](OutgoingMail& m, Account&) {
         // The HTML lets the two attachments with a Content-ID become inline parts, so long fields
         // are tried there as well as in the regular attachment.
         m.body_html = "<p>x</p>";
         m.attachments = {{std::string(2000, '"'), "text/plain; x=\"" + std::string(240, 'v') + "\"", "",
                           std::string(896, 'c')},
                          {std::string(2000, 'n'), std::nullopt, "", std::string(2000, 'c')},
                          {std::string(1000, 'n'), std::nullopt, b64(std::string(5000, 'x')), std::nullopt}};
       }},
      {"long body lines", [](OutgoingMail& m, Account&) {
         m.body = std::string(5000, 'x') + "\n" + std::string(2000, '\r');
         m.body_html = std::string(5000, '<');
       }},
  };
  for (const Row& r : rows) {
    OutgoingMail m = simple_mail();
    Account a = account();
    r.change(m, a);
    // Built as a draft so that the long Bcc names are written and measured, too.
    auto built = build_mime_message(m, a, true, fixed_sources());
    ASSERT_TRUE(built.ok()) << r.name << ": " << built.error().message;
    std::string bytes = serialize_message(*built);
    std::size_t longest_line = 0;
    // Goes over the complete message, headers and bodies alike. A line is measured without its
    // CRLF, as the limit of 998 is meant, and a last line without a line end is counted up to the
    // end of the bytes.
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t eol = bytes.find("\r\n", at);
      if (eol == std::string::npos) eol = bytes.size();
      longest_line = std::max(longest_line, eol - at);
      at = eol + 2;
    }
    EXPECT_LE(longest_line, 998u) << r.name;
  }
  // What a reader makes of the folded To of the first row.
  OutgoingMail m = simple_mail();
  // The two names take different routes: 900 quotes are too long when escaped and travel as
  // encoded words, 449 stay a quoted string. Both must read back as the same text.
  m.to = {{std::string(900, '"'), "b@x.test"}, {std::string(449, '"'), "c@x.test"}};
  auto built = build_mime_message(m, account(), false, fixed_sources());
  ASSERT_TRUE(built.ok());
  std::string value = built->header("To")->encoded;
  // Unfolding removes only the line break and keeps the blank after it, which is part of the value
  // and separates name and address.
  for (std::size_t at; (at = value.find("\r\n")) != std::string::npos;) value.erase(at, 2);
  EXPECT_EQ(parse_address_header(value),
            (std::vector<WireAddress>{{std::string(900, '"'), "b@x.test"}, {std::string(449, '"'), "c@x.test"}}));
}

}  // namespace
}  // namespace qdx::mail
