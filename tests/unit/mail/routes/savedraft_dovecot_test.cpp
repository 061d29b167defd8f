// savedraft through mail_call with the real message builder, on Dovecot:
// the stored draft's bytes and flags, and which older messages go.
#include <gtest/gtest.h>

#include "changes_fixture.h"
#include "base/base64.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using Uids = std::vector<std::uint32_t>;

// Reads a stored message back through the route "raw", so the checks run on the bytes the server
// holds and not on what the message builder returned.
class SaveDraftOnDovecot : public ChangesOnDovecot {
 protected:
  // A failed call is recorded with EXPECT because ASSERT cannot leave a function that returns a
  // value. The caller then gets "", as it does when the content is not valid base64, and its own
  // header checks fail too.
  std::string raw_of(const Account& a, const std::string& folder, std::uint32_t uid) {
    auto r = call(a, "raw", {{"path", folder}, {"uid", uid}});
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r) return "";
    return base64_decode((*r)["contentBase64"].get<std::string>()).value_or("");
  }
};

// A message that is no draft still carries a flag, \Seen, so the cases differ in \Draft and not in
// having flags at all.
Json seeded(std::uint32_t uid, const char* message_id, bool is_draft) {
  Json flags = is_draft ? Json{"\\Draft"} : Json{"\\Seen"};
  return {{"uid", uid}, {"flags", flags}, {"message_id", message_id}};
}

TEST_F(SaveDraftOnDovecot, BuiltDraftLandsAndReplacesOnlyDrafts) {
  struct Case {
    const char* name;
    Json extra;
    Uids left_before_new;  // of the seeded 3 (older copy), 5 (draft), 6 (sent, no \Draft)
  };
  const Case cases[] = {
      {"older copy and the replaced draft go", {{"replaceUid", 5}, {"replacePath", "Drafts"}}, {6}},
      {"a replaced message that is no draft stays", {{"replaceUid", 6}, {"replacePath", "Drafts"}}, {5, 6}},
      {"replaceUid without replacePath replaces nothing", {{"replaceUid", 5}}, {5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user();
    // UID 3 has the Message-ID of the mail saved below, so it goes in each case without being
    // named. UID 5 has another ID and goes just when replaceUid and replacePath both point at it.
    // UID 6 lacks \Draft and stays even when it is named.
    seed(user, {{"folders",
                 {{{"path", "Drafts"},
                   {"messages",
                    {seeded(3, "<d7@example.org>", true), seeded(5, "<other@example.org>", true),
                     seeded(6, "<sent@example.org>", false)}}}}}});
    auto a = account(user);
    // The umlauts force an encoded display name, and the attachment forces a multipart message.
    Json mail = {{"to", {{{"name", "Bernd Müller"}, {"address", "bernd@example.net"}}}},
                 {"bcc", {{{"name", ""}, {"address", "geheim@example.net"}}}},
                 {"subject", "Entwurf: Grüße"},
                 {"body", "Hallo Bernd,\nbis morgen."},
                 {"messageId", "<d7@example.org>"},
                 {"attachments", {{{"name", "plan.txt"}, {"contentBase64", base64_encode("A\r\nB\r\n")}}}}};
    Json body = {{"mail", mail}, {"path", "Drafts"}};
    body.update(c.extra);
    auto r = call(a, "savedraft", body);
    ASSERT_TRUE(r.ok()) << r.error();
    // Checked first because get on a value that is no number would throw and hide the answer that
    // r->dump() prints.
    ASSERT_TRUE((*r)["uid"].is_number_unsigned()) << r->dump();
    auto uid = (*r)["uid"].get<std::uint32_t>();

    // The server gives a new message a higher UID than those already there, so the new one belongs
    // at the end. In the first case {6} becomes {6, new}, with the new UID above 6.
    Uids want = c.left_before_new;
    want.push_back(uid);
    EXPECT_EQ(uids_of(a, "Drafts"), want);
    auto flags = flags_of(a, "Drafts")[uid];
    // The order in which a server lists flags means nothing, so they are sorted before comparing.
    std::sort(flags.begin(), flags.end());
    EXPECT_EQ(flags, (std::vector<std::string>{"\\Draft", "\\Seen"}));

    std::string raw = raw_of(a, "Drafts", uid);
    // The header ends before the blank line, without the last field's own line end. The patterns
    // below with \r\n on both sides therefore match a whole line, but would miss a field that came
    // first or last.
    std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nBcc: geheim@example.net\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nMessage-ID: <d7@example.org>\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nTo: =?utf-8?b?QmVybmQgTcO8bGxlcg==?= <bernd@example.net>\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: multipart/mixed;\r\n boundary=\""), std::string::npos) << head;
    // Searched in raw, not in head: the attachment's fields belong to its body part, after the
    // first blank line.
    EXPECT_NE(raw.find("Content-Disposition: attachment; filename=\"plan.txt\"\r\n"), std::string::npos);
  }
}

TEST_F(SaveDraftOnDovecot, RefusedBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    Json mail;
    MailError error;
  };
  // The first address has no @, the second attachment has a line feed inside its base64 text.
  // Otherwise the mails are ordinary, so the refusal can be put down to that one value.
  const Case cases[] = {
      {"invalid address", {{"subject", "x"}, {"body", "y"}, {"messageId", "<e1@example.org>"},
                           {"to", {{{"name", ""}, {"address", "kein-at"}}}}},
       bad_request_error("Ungültige Adresse: kein-at")},
      {"broken attachment", {{"subject", "x"}, {"body", "y"}, {"messageId", "<e1@example.org>"},
                             {"attachments", {{{"name", "a.bin"}, {"contentBase64", "QUJD\nREVG"}}}}},
       bad_request_error("Anhang „a.bin“ ist beschädigt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = make_user();
    seed(user, {{"folders", {folder("Drafts", 0)}}});
    auto a = account(user);
    auto r = call(a, "savedraft", {{"mail", c.mail}, {"path", "Drafts"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The error alone would not show that the refusal came before the append, so the folder is
    // read again.
    EXPECT_EQ(uids_of(a, "Drafts"), Uids{});
  }
}

}  // namespace
}  // namespace qdx::mail
