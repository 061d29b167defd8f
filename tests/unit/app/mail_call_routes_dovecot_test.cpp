// Every IMAP route of the route table once through the mail_call command
// (the dispatcher's way: arguments read from JSON, the answer written as
// the web interface gets it) against Dovecot, each with a minimal valid
// body: none is unknown, each answers its top-level shape.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "base/base64.h"
#include "mail/routes/table.h"
#include "support/fake_app.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;
using qdx::test::Json;
using qdx::shell::Answer;

// Built on first use and shared by all calls in this binary; the engine is put into the state
// before any command can ask for it.
const std::shared_ptr<qdx::test::FakeApp>& test_app() {
  static const std::shared_ptr<qdx::test::FakeApp> app = [] {
    auto a = std::make_shared<qdx::test::FakeApp>();
    a->state().manage<Engine>();
    return a;
  }();
  return app;
}

Answer mail_call(const Json& account, const std::string& route, Json body) {
  // The callback shares ownership of the promise, so an answer that arrives after the timeout
  // still finds a live object although this function has returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  qdx::shell::Invocation inv;
  inv.name = "mail_call";
  inv.payload = Json{{"route", route}, {"body", std::move(body)}, {"account", account}};
  inv.app = test_app();
  inv.respond = [promise](Answer a) { promise->set_value(std::move(a)); };
  EXPECT_TRUE(qdx::dispatch_command(inv)) << route;
  // A route that hangs becomes a reported failure with a placeholder error, not a blocked test
  // run.
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << route << " was not answered";
    return Answer::err_text("no answer");
  }
  return future.get();
}

Json account_json(const Account& a) {
  auto server = [](const ServerSettings& s) { return Json{{"host", s.host}, {"port", s.port}, {"secure", s.secure}}; };
  return Json{{"user", a.user}, {"pass", a.pass}, {"imap", server(a.imap)}, {"smtp", server(a.smtp)}};
}

// The answer's top level: "array", "null", or the object's keys in order.
std::string shape(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_null()) return "null";
  if (!v.is_object()) return v.type_name();
  std::string keys;
  // Keys come in iteration order, which is alphabetical in the expected strings. An object with
  // name and path gives {name path}, an empty one {}. Values are not looked at, so a null value
  // still counts as a key.
  for (auto it = v.begin(); it != v.end(); ++it) keys += (keys.empty() ? "" : " ") + it.key();
  return "{" + keys + "}";
}

// The text part holds the word the search row looks for, and the PDF is part 2, which the
// attachment row requests.
const std::string kMixed =
    "From: Anna <anna@example.test>\r\nTo: bob@example.test\r\nSubject: Anhang\r\n"
    "Message-ID: <mixed@example.test>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    "Hallo Bob\r\n--m\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment; "
    "filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--m--\r\n";

class MailCallRoutes : public qdx::test::RouteTest {};

TEST_F(MailCallRoutes, EveryImapRouteAnswersItsShape) {
  auto user = make_user();
  // In the new mailbox the rows address these three messages as uid 1, 2 and 3. The multipart
  // message must stay first, since body and attachment ask for uid 1.
  seed(user, {{"folders",
               {{{"path", "INBOX"},
                 {"messages", {{{"raw", kMixed}}, {{"subject", "Zweite"}}, {{"subject", "Dritte"}}}}}}}});
  // this-> is needed: the new variable is already in scope in its own initializer and would hide
  // the fixture's account method.
  const Json account = account_json(this->account(user));
  const std::string seven_caps = "{condstore idle list_status literal_plus move special_use uidplus}";
  const std::string folder_record = "{name path role total unread}";
  const std::string count_ok = "{count ok}";
  // The rows share one mailbox and build on each other. move sends uid 2 to Archive, so moveall
  // has something to bring back; expunge then removes uid 3, which is still in INBOX. The folder
  // Neu is created, renamed to Umbenannt, moved below Archive and deleted there as
  // Archive/Umbenannt. deletedraft names a message that was not saved and still expects ok.
  struct Row {
    const char* route;
    Json body;
    std::string shape;
  };
  // Read-only routes first, then the changes in an order in which each
  // finds what it needs (Drafts and Archive are the server's own folders).
  const Row rows[] = {
      {"capabilities", Json::object(), seven_caps},
      {"folders", Json::object(), "array"},
      {"imapstatus", Json::object(), "{folders}"},
      {"delta", {{"path", "INBOX"}}, "{removed token upserted}"},
      {"search", {{"query", "Hallo"}, {"paths", {"INBOX"}}}, "array"},
      {"body", {{"path", "INBOX"}, {"uid", 1}}, "{content contentType}"},
      {"raw", {{"path", "INBOX"}, {"uid", 1}}, "{contentBase64}"},
      {"attachments", {{"path", "INBOX"}, {"uid", 1}}, "array"},
      {"attachment", {{"path", "INBOX"}, {"uid", 1}, {"part", "2"}}, "{contentBase64}"},
      {"msgids", {{"path", "INBOX"}}, "{ids next}"},
      {"sizes", {{"path", "INBOX"}}, "{next sizes}"},
      {"quota", Json::object(), "{limitBytes usedBytes}"},
      {"flag", {{"path", "INBOX"}, {"uid", 1}, {"flag", "flagged"}, {"on", true}}, "{ok}"},
      {"markallread", {{"path", "INBOX"}}, count_ok},
      {"append", {{"path", "INBOX"}, {"contentBase64", base64_encode("Subject: neu\r\n\r\nText\r\n")}}, "{uid}"},
      {"move", {{"path", "INBOX"}, {"uid", 2}, {"destination", "Archive"}}, "{uid}"},
      {"moveall", {{"path", "Archive"}, {"destination", "INBOX"}}, count_ok},
      {"expunge", {{"path", "INBOX"}, {"uids", {3}}}, count_ok},
      {"savedraft",
       {{"path", "Drafts"}, {"mail",
         {{"to", {{{"name", "Bob"}, {"address", "bob@example.test"}}}}, {"subject", "Entwurf"}, {"body", "Text"},
          {"messageId", "<entwurf@example.test>"}}}},
       "{uid}"},
      {"deletedraft", {{"path", "Drafts"}, {"messageId", "<nie@example.test>"}}, "{ok}"},
      {"createfolder", {{"name", "Neu"}}, folder_record},
      {"renamefolder", {{"path", "Neu"}, {"name", "Umbenannt"}}, folder_record},
      {"movefolder", {{"path", "Umbenannt"}, {"parent", "Archive"}}, "{name parent path role total unread}"},
      {"deletefolder", {{"path", "Archive/Umbenannt"}}, "{ok}"},
  };

  // Every IMAP route the table serves has its row here.
  std::set<std::string> covered;
  // Compares the rows with the real table, so an IMAP route added there without a row fails here
  // by name. Routes marked not_yet are left out. The opposite case, a row for a route that does
  // not exist, fails in the loop below with an error answer.
  for (const Row& r : rows) covered.insert(r.route);
  for (const RouteRow& r : route_table())
    if (r.kind == RouteKind::imap && !r.not_yet) {
      EXPECT_TRUE(covered.count(std::string(r.name))) << r.name;
    }

  for (const Row& r : rows) {
    SCOPED_TRACE(r.route);
    Answer a = mail_call(account, r.route, r.body);
    // Stops at the first error answer, because later rows need the changes made by earlier ones. A
    // wrong shape is only recorded and the run goes on.
    ASSERT_EQ(a.kind, Answer::Kind::Ok) << a.value.dump();
    EXPECT_EQ(shape(a.value), r.shape) << a.value.dump();
  }
}

}  // namespace
}  // namespace qdx::mail
