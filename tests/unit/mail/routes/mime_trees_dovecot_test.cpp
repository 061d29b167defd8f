// Deep and wide MIME trees among ordinary mail, against Dovecot: its
// BODYSTRUCTURE of a message nested past its own cap of 100 levels, or of
// thousands of named parts on a line of over a megabyte, is read, so the
// folder's list, search and new mail go on and each message answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/route_fixture.h"

namespace qdx::mail {
namespace {

using qdx::test::Json;
using Uids = std::vector<std::uint32_t>;

// Nests the given number of multiparts, each the first part of the one around it; the innermost
// holds a text part and an attachment. With levels = 2, b0 contains b1, and b1 contains "ganz
// unten" and tief.bin. At least one level is needed, since the header already announces boundary
// b0.
std::string deep_message(const std::string& subject, int levels) {
  std::string m = "From: a@example.test\r\nSubject: " + subject +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  for (int i = 0; i < levels; ++i) {
    m += "--b" + std::to_string(i) + "\r\n";
    // Every level but the last opens a further multipart, whose boundary the next turn of the loop
    // uses.
    if (i + 1 < levels) {
      m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) + "\"\r\n\r\n";
      continue;
    }
    m += "Content-Type: text/plain\r\n\r\nganz unten\r\n--b" + std::to_string(i) +
         "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"tief.bin\"\r\n\r\n"
         "tief\r\n";
  }
  // The boundaries are closed from the inside out. Closing b0 first would end the outer part while
  // the inner ones were still open.
  for (int i = levels - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
  return m;
}

// Gives names of equal length: 7 becomes "anhang-00007-", forty x and ".bin", 57 bytes in all. The
// number may have at most five digits, because 5 - n.size() is unsigned and would wrap around for
// six.
std::string part_name(int i) {
  std::string n = std::to_string(i);
  return "anhang-" + std::string(5 - n.size(), '0') + n + "-" + std::string(40, 'x') + ".bin";
}

// The text part comes first, so the attachment with index i is part i + 2 of the message. Each
// name is written twice, as name and as filename, which makes the server's description of the
// message long.
std::string wide_message(int parts) {
  std::string m =
      "From: a@example.test\r\nSubject: Bericht breit\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"w\"\r\n\r\n--w\r\nContent-Type: text/plain\r\n\r\noben\r\n";
  for (int i = 0; i < parts; ++i) {
    std::string name = part_name(i);
    m += "--w\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\nt\r\n";
  }
  return m + "--w--\r\n";
}

// The part number of the deepest level: "1" repeated, then the child.
std::string deep_part(int levels, int child) {
  std::string n;
  // The outermost multipart has no number of its own, hence one "1." fewer than there are levels:
  // deep_part(3, 2) gives "1.1.2".
  for (int i = 1; i < levels; ++i) n += "1.";
  return n + std::to_string(child);
}

class MimeTreesOnDovecot : public qdx::test::RouteTest {
 protected:
  // Has no MIME headers at all, as a contrast to the built trees.
  static Json plain(const std::string& subject, const std::string& body) {
    return {{"raw", "From: a@example.test\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n"}};
  }
  static Json at(std::uint32_t uid) { return {{"path", "INBOX"}, {"uid", uid}}; }
  static Uids uids_of(const Json& list) {
    Uids out;
    for (const auto& s : list) out.push_back(s.at("uid").get<std::uint32_t>());
    return out;
  }
  // uid -> {subject, hasAttachments, preview} of a summary list.
  static std::map<std::uint32_t, Json> lines_of(const Json& list) {
    // Keyed by UID so that the contents can be checked apart from the order, which uids_of covers.
    std::map<std::uint32_t, Json> out;
    for (const auto& s : list)
      out[s.at("uid").get<std::uint32_t>()] = {s.at("subject"), s.at("hasAttachments"), s.at("preview")};
    return out;
  }
};

TEST_F(MimeTreesOnDovecot, EveryRouteAnswersAndTheFolderGoesOn) {
  constexpr int kWide = 5000;
  const std::string wide = wide_message(kWide);
  auto user = make_user();
  // The UIDs follow the order in this list, 1 to 5. The expected lines and every at(uid) below
  // rely on that: 2 is the tree of 64 levels, 3 the one of 150, 4 the wide one.
  seed(user, {{"folders",
               {{{"path", "INBOX"},
                 {"messages",
                  {plain("Bericht vorher", "erste"), {{"raw", deep_message("Bericht tief", 64)}},
                   {{"raw", deep_message("Bericht tiefer", 150)}}, {{"raw", wide}}, plain("Bericht nachher", "letzte")}}}}}});
  auto a = account(user);

  // UID 3 is missing here because its 150 levels exceed the server's cap, so its attachment flag
  // and preview are not fixed; only its subject is checked.
  const std::map<std::uint32_t, Json> lines = {
      {1, {"Bericht vorher", false, "erste"}},
      {2, {"Bericht tief", true, "ganz unten"}},
      {4, {"Bericht breit", true, "oben"}},
      {5, {"Bericht nachher", false, "letzte"}},
  };
  auto check_lines = [&](const Json& list) {
    // A copy that can be changed, since operator[] adds a null entry for a missing UID; the
    // comparison then reports that UID instead of the lookup throwing.
    auto got = lines_of(list);
    for (const auto& [uid, line] : lines) EXPECT_EQ(got[uid], line) << uid;
    // Dovecot gives up on the levels past its cap; what it does list is read.
    EXPECT_EQ(got[3].at(0), "Bericht tiefer");
  };

  auto first = call(a, "delta", {{"path", "INBOX"}});
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Newest first, although the messages were stored in ascending order.
  EXPECT_EQ(uids_of(first->at("upserted")), (Uids{5, 4, 3, 2, 1}));
  check_lines(first->at("upserted"));

  auto found = call(a, "search", {{"query", "Bericht"}, {"paths", {"INBOX"}}});
  ASSERT_TRUE(found.ok()) << found.error().message;
  // One entry for the one path searched, with the hits inside it.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(uids_of((*found)[0].at("messages")), (Uids{5, 4, 3, 2, 1}));
  check_lines((*found)[0].at("messages"));

  auto deep = call(a, "attachments", at(2));
  ASSERT_TRUE(deep.ok()) << deep.error().message;
  // The size is 4 for "tief" alone, because the line break before a boundary belongs to the
  // boundary. The id is "1." 63 times and then 2, the second child of the innermost multipart.
  EXPECT_EQ(*deep, (Json{{{"contentType", "application/octet-stream"},
                          {"id", deep_part(64, 2)},
                          {"isInline", false},
                          {"name", "tief.bin"},
                          {"size", 4}}}));
  auto deeper = call(a, "attachments", at(3));
  ASSERT_TRUE(deeper.ok()) << deeper.error().message;
  // Whether tief.bin is listed depends on how much of the tree the server describes, so only the
  // shape of the answer is required.
  EXPECT_TRUE(deeper->is_array());
  auto many = call(a, "attachments", at(4));
  ASSERT_TRUE(many.ok()) << many.error().message;
  ASSERT_EQ(many->size(), std::size_t(kWide));
  // First and last attachment stand for the rest: ids "2" and "5001", as part 1 is the text.
  for (int i : {0, kWide - 1}) {
    EXPECT_EQ((*many)[i].at("id"), std::to_string(i + 2));
    EXPECT_EQ((*many)[i].at("name"), part_name(i));
  }
  auto plain_list = call(a, "attachments", at(1));
  ASSERT_TRUE(plain_list.ok()) << plain_list.error().message;
  // A message without attachments gives an empty array, not null.
  EXPECT_EQ(*plain_list, Json::array());

  // The text at the bottom must be found even in the message beyond the cap, where the server's
  // structure stops early.
  for (std::uint32_t uid : {2u, 3u}) {
    auto body = call(a, "body", at(uid));
    ASSERT_TRUE(body.ok()) << uid << ": " << body.error().message;
    EXPECT_EQ(*body, (Json{{"content", "ganz unten"}, {"contentType", "text"}})) << uid;
  }
  auto body = call(a, "body", at(4));
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body, (Json{{"content", "oben"}, {"contentType", "text"}}));

  // New mail after them still arrives.
  seed(user, {{"folders", {{{"path", "INBOX"}, {"add", true}, {"messages", {plain("Bericht neu", "neu")}}}}}});
  // The token of the first call limits the answer to what came since, so the five older messages
  // must not be repeated.
  auto next = call(a, "delta", {{"path", "INBOX"}, {"token", first->at("token")}});
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(uids_of(next->at("upserted")), (Uids{6}));
  EXPECT_EQ(next->at("upserted").at(0).at("subject"), "Bericht neu");
  // The token has to move on, or the next call would report UID 6 again.
  EXPECT_NE(next->at("token"), first->at("token"));
}

}  // namespace
}  // namespace qdx::mail
