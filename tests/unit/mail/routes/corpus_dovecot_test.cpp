// Mail that no one here wrote, on Dovecot: the e-mail test messages of
// Python's library (Debian's libpython3.11-testsuite, which
// tools/install-deps.sh installs), some of them broken on purpose. Every
// message answers its summary, its body, its attachment list and each
// listed attachment, and none fails the batch it shares with the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/file_text.h"
#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;

const std::filesystem::path kCorpus = "/usr/lib/python3.11/test/test_email/data";

struct CorpusMail {
  std::string name;  // "msg_04"
  std::string bytes;
};

std::vector<CorpusMail> corpus() {
  std::vector<CorpusMail> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kCorpus, ec)) {
    std::string file = e.path().filename().string();
    if (!file.starts_with("msg_") || !file.ends_with(".txt")) continue;
    out.push_back({file.substr(0, file.size() - 4), test::read_text(e.path())});
  }
  std::sort(out.begin(), out.end(), [](const CorpusMail& a, const CorpusMail& b) { return a.name < b.name; });
  return out;
}

class CorpusOnDovecot : public qdx::test::RouteTest {};

TEST_F(CorpusOnDovecot, EveryMessageAnswersEveryReadingRoute) {
  const std::vector<CorpusMail> mails = corpus();
  ASSERT_GE(mails.size(), 40u) << kCorpus << ": libpython3.11-testsuite missing (tools/install-deps.sh)";

  // An ordinary message on either side shares the batch with the corpus.
  Json messages = Json::array({{{"subject", "Davor"}, {"body", "Hallo davor\r\n"}}});
  for (const CorpusMail& m : mails) messages.push_back({{"raw_base64", base64_encode(m.bytes)}});
  messages.push_back({{"subject", "Danach"}, {"body", "Hallo danach\r\n"}});
  auto user = make_user();
  seed(user, {{"folders", {{{"path", "INBOX"}, {"messages", messages}}}}});
  auto a = account(user);
  const std::uint32_t count = static_cast<std::uint32_t>(messages.size());
  auto name_of = [&](std::uint32_t uid) { return uid == 1 || uid == count ? "ordinary" : mails[uid - 2].name; };

  auto delta = call(a, "delta", {{"path", "INBOX"}});
  ASSERT_TRUE(delta.ok()) << delta.error();
  std::map<std::string, Json> summaries;
  for (const Json& s : delta->at("upserted")) summaries[name_of(s.at("uid").get<std::uint32_t>())] = s;
  ASSERT_EQ(delta->at("upserted").size(), count) << "every message has its summary";
  EXPECT_EQ(delta->at("upserted").front().at("subject"), "Danach");
  EXPECT_EQ(delta->at("upserted").back().at("subject"), "Davor");

  std::map<std::string, Json> bodies, lists;
  for (std::uint32_t uid = 1; uid <= count; ++uid) {
    const std::string name = name_of(uid);
    SCOPED_TRACE(name);
    Json at{{"path", "INBOX"}, {"uid", uid}};
    auto body = call(a, "body", at);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_NO_THROW((void)body->dump());
    bodies[name] = *body;
    auto list = call(a, "attachments", at);
    ASSERT_TRUE(list.ok()) << list.error();
    lists[name] = *list;
    for (const Json& file : *list) {
      at["part"] = file.at("id");
      auto content = call(a, "attachment", at);
      ASSERT_TRUE(content.ok()) << file.dump() << ": " << content.error();
      EXPECT_TRUE(base64_decode(content->at("contentBase64").get<std::string>())) << file.dump();
    }
  }

  // Where the corpus once showed nothing: text that comes only in named
  // parts, inline ("msg_04") or by Content-Type name ("msg_44"), and a
  // Content-Type without subtype ("msg_14").
  const std::string mirror = "a simple kind of mirror\r\nto reflect upon our own\r\n";
  for (const char* name : {"msg_04", "msg_44"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bodies[name], (Json{{"content", mirror + "\n" + mirror}, {"contentType", "text"}}));
    EXPECT_EQ(summaries[name].at("preview"), "a simple kind of mirror to reflect upon our own");
    EXPECT_FALSE(summaries[name].at("hasAttachments").get<bool>());
    ASSERT_EQ(lists[name].size(), 2u) << lists[name].dump();
    for (const Json& file : lists[name]) {
      EXPECT_EQ(file.at("name"), "msg.txt");
      EXPECT_TRUE(file.at("isInline").get<bool>()) << "shown as the text";
    }
  }
  EXPECT_EQ(bodies["msg_14"].at("contentType"), "text");
  EXPECT_NE(bodies["msg_14"].at("content").get<std::string>().find("Content-Type: header with no subtype"),
            std::string::npos)
      << bodies["msg_14"].dump();
  EXPECT_TRUE(summaries["msg_14"].at("preview").get<std::string>().starts_with("Hi, I'm sorry"))
      << summaries["msg_14"].dump();
}

}  // namespace
}  // namespace qdx::mail
