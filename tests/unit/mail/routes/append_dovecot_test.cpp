// The route "append" through mail_call against Dovecot: the APPEND line and
// its synchronising literal as the server received them, the stored
// message with its flags, keywords and date, and the refusals.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using qdx::test::Lines;
using qdx::test::Listener;

class AppendOnDovecot : public qdx::test::RouteTest {};

const std::string kMessage =
    "From: Anna <anna@example.org>\r\nTo: bob@example.org\r\nSubject: Abgelegt\r\n"
    "Message-ID: <abgelegt@example.org>\r\n\r\nZeile eins\r\nZeile zwei\r\n";

TEST_F(AppendOnDovecot, StoresWithFlagsKeywordsAndDate) {
  const std::string size = std::to_string(kMessage.size());
  for (Listener listener : {Listener::Full, Listener::NoLiteralPlus}) {
    SCOPED_TRACE(listener == Listener::Full ? "LITERAL+" : "no LITERAL+");
    auto [user, a, mark] = warm_user(nullptr, listener);
    auto r = call(a, "append",
                  {{"path", "INBOX"},
                   {"contentBase64", " " + base64_encode(kMessage) + "\n"},
                   {"flags", {"seen", 5, "Seen", "draft"}},
                   {"keywords", {"Work", "$Label1", "a b", "x.y_z"}},
                   {"date", "2024-03-05T15:07:09+01:00"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"uid", nullptr}}));
    // A synchronising literal either way; the message lines follow the
    // command line in the rawlog.
    Lines sent = commands(user, mark);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(),
              "APPEND \"INBOX\" (\\Seen \\Draft Work x.y_z) \"05-Mar-2024 14:07:09 +0000\" {" + size + "}");
    EXPECT_EQ(stored(a, "INBOX"), (Json::array({{{"flags", {"\\Seen", "\\Draft", "Work", "x.y_z"}},
                                                  {"date", "05-Mar-2024 14:07:09 +0000"},
                                                  {"bytes", kMessage}}})));
  }
}

TEST_F(AppendOnDovecot, WithoutFlagsOrUsableDate) {
  auto [user, a, mark] = warm_user(nullptr);
  auto r = call(a, "append", {{"path", "INBOX"}, {"contentBase64", base64_encode(kMessage)}, {"date", "gestern"}});
  ASSERT_TRUE(r.ok()) << r.error();
  Lines sent = commands(user, mark);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "APPEND \"INBOX\" () {" + std::to_string(kMessage.size()) + "}");
  Json got = stored(a, "INBOX");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["flags"], Json::array());
}

TEST_F(AppendOnDovecot, Refusals) {
  auto [user, a, mark] = warm_user(nullptr);
  auto missing = call(a, "append", {{"path", "Fehlt"}, {"contentBase64", base64_encode(kMessage)}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (MailError{500, MailErrorKind::server, "Mail konnte nicht abgelegt werden", std::nullopt}));
  // Refused before the literal: not one line of the message was sent.
  EXPECT_EQ(commands(user, mark), (Lines{"APPEND \"Fehlt\" () {" + std::to_string(kMessage.size()) + "}"}));

  // A user whose quota is 2 KB.
  qdx::test::TestUser dora{env("DORA_USER"), env("DORA_PASS")};
  std::string big = kMessage + std::string(4096, 'x') + "\r\n";
  auto full = call(account(dora), "append", {{"path", "INBOX"}, {"contentBase64", base64_encode(big)}});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), (MailError{500, MailErrorKind::server, "Mail konnte nicht abgelegt werden", std::nullopt}));
}

}  // namespace
}  // namespace qdx::mail
