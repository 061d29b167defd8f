// The sending routes' own checks and header filtering, without a server.
#include "mail/smtp/routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qdx::mail::smtp;
using Json = nlohmann::json;

// The one text for each refusal of check_mime_content, so only the row's name tells which rule was
// broken.
const std::string kDamaged = "Geschützter Inhalt ist beschädigt";

TEST(SendRoutes, MailToSend) {
  struct Case {
    const char* name;
    Json body;
    bool ok;
  };
  // Json::array is spelled out because nlohmann decides by shape whether bare braces mean an array
  // or an object. The same list serves as to and as bcc.
  const Json to = Json::array({{{"name", ""}, {"address", "bob@example.test"}}});
  // Empty strings for subject and body are accepted, a missing body is not. That last row has a
  // recipient, so the body alone is the reason for its refusal.
  const std::vector<Case> cases = {
      {"recipient in to", {{"mail", {{"subject", ""}, {"body", ""}, {"to", to}}}}, true},
      {"only bcc", {{"mail", {{"subject", ""}, {"body", ""}, {"bcc", to}}}}, true},
      {"no recipient", {{"mail", {{"subject", ""}, {"body", ""}}}}, false},
      {"no mail", Json::object(), false},
      {"body is an array", Json::array({1}), false},
      {"mail is null", {{"mail", nullptr}}, false},
      {"mail without body", {{"mail", {{"subject", ""}, {"to", to}}}}, false},
  };
  for (const Case& c : cases) {
    auto r = read_mail_to_send(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      // What is missing is not told apart: a body of the wrong type and a mail without recipients
      // get the same text and status.
      EXPECT_EQ(r.error().message, "Mail unvollständig") << c.name;
      EXPECT_EQ(r.error().status, 400) << c.name;
    }
  }
}

TEST(SendRoutes, MimeContentChecks) {
  const std::string signed_start = "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"\r\n\r\nx";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool ok;
  };
  // The 31 bytes of the valid start are kept and filled up with "a" to 40 * 1024 * 1024 = 41943040
  // bytes. One more byte is the first length refused.
  std::string at_limit = "Content-Type: multipart/signed;";
  at_limit.resize(41943040, 'a');
  std::string over_limit = at_limit + "a";
  // The start is compared with its case and its semicolon: with ";" it is 31 bytes and passes,
  // without it 30 and fails. Of the control characters tried, TAB, CR and LF pass, while NUL, form
  // feed and DEL do not, nor do bytes over 127. The NUL is added as a std::string of length 1,
  // since a literal "\0" would add nothing.
  const std::vector<Case> cases = {
      {"signed", signed_start, true},
      {"pkcs7", "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\nx", true},
      {"x-pkcs7", "Content-Type: application/x-pkcs7-mime; name=smime.p7m\r\n\r\nx", true},
      {"receipt", "Content-Type: multipart/report; report-type=disposition-notification; boundary=b\r\n\r\n", true},
      {"exactly 31 bytes", "Content-Type: multipart/signed;", true},
      {"exactly 40 MiB", at_limit, true},
      {"one byte over 40 MiB", over_limit, false},
      {"30 bytes", "Content-Type: multipart/signed", false},
      {"absent", std::nullopt, false},
      {"lower case start", "content-type: multipart/signed; protocol=x\r\n\r\nx", false},
      {"other type", "Content-Type: text/plain; charset=utf-8\r\n\r\nhello world", false},
      {"no semicolon", "Content-Type: multipart/signed protocol=x\r\n\r\n", false},
      {"UTF-8 umlaut", signed_start + "\xc3\xa4", false},
      {"NUL byte", signed_start + std::string(1, '\0'), false},
      {"DEL", signed_start + "\x7f", false},
      {"form feed", signed_start + "\f", false},
      {"TAB, CR and LF allowed", signed_start + "\t\r\n\n\r", true},
  };
  for (const Case& c : cases) {
    auto r = check_mime_content(c.content);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, kDamaged) << c.name;
    }
  }
}

TEST(SendRoutes, HeaderBlockFilter) {
  struct Case {
    const char* name;
    std::string message;
    std::string kept;
  };
  // A line that begins with a space or TAB belongs to the field above and shares its fate: "
  // boundary" and "\tmore" go with Content-Type, " subject" stays with Subject. The result ends
  // after the last kept field, without the blank line, so that content with its own Content-Type
  // can follow directly.
  const std::vector<Case> cases = {
      {"content fields dropped",
       "From: a@x\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: 7bit\r\n\r\nbody\r\n",
       "From: a@x\r\nSubject: s\r\nMIME-Version: 1.0\r\n"},
      {"folded Content-Type dropped whole, folded Subject kept whole",
       "Subject: a long\r\n subject\r\nContent-Type: multipart/mixed;\r\n boundary=\"b\"\r\n\tmore\r\nTo: b@x\r\n\r\n",
       "Subject: a long\r\n subject\r\nTo: b@x\r\n"},
      {"names without case", "CONTENT-TYPE: x\r\ncontent-transfer-encoding: y\r\nX-A: 1\r\n\r\n", "X-A: 1\r\n"},
      {"a field that only begins alike is kept", "Content-Typed: x\r\nContent-ID: <a>\r\n\r\n",
       "Content-Typed: x\r\nContent-ID: <a>\r\n"},
      {"body lines never looked at", "A: 1\r\n\r\nContent-Type: x\r\n", "A: 1\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(header_block_without_content_fields(c.message), c.kept) << c.name;
}

TEST(SendRoutes, HeaderSourceKeepsHeadersOnly) {
  // The content fields are filled on purpose: left at their defaults, the checks for emptiness
  // below would pass even if header_source cleared nothing.
  qdx::mail::OutgoingMail m;
  m.to = {{"Bob", "bob@example.test"}};
  m.bcc = {{"", "c@example.test"}};
  m.subject = "s";
  m.body = "text";
  m.body_html = "<p>x</p>";
  m.attachments = {{"a.txt", std::nullopt, "eA==", std::nullopt}};
  m.mime_content = "Content-Type: multipart/signed;";
  m.message_id = "<a@b>";
  m.importance = "high";
  m.read_receipt = true;
  m.reply_addresses = {{"", "r@example.test"}};
  qdx::mail::OutgoingMail h = header_source(m);
  // Fields that shape the header are compared with the source, bcc among them, so dropping Bcc is
  // not the task of header_source.
  EXPECT_EQ(h.to, m.to);
  EXPECT_EQ(h.bcc, m.bcc);
  EXPECT_EQ(h.reply_addresses, m.reply_addresses);
  EXPECT_EQ(h.subject, "s");
  // Text, HTML, ready-made MIME content and attachments are all gone, so a message built from the
  // result has only its header to offer.
  EXPECT_EQ(h.body, "");
  EXPECT_FALSE(h.body_html);
  EXPECT_FALSE(h.mime_content);
  EXPECT_TRUE(h.attachments.empty());
  EXPECT_EQ(h.message_id, m.message_id);
  EXPECT_EQ(h.importance, m.importance);
  EXPECT_TRUE(h.read_receipt);
}

}  // namespace
