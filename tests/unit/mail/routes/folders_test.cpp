// The pure steps of the folder listing: which LIST answers are kept, roles,
// names, parents, counts and the JSON record.
#include "mail/routes/folders.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

// The same string fills both the shown path and the wire name, so these rows hand folder_tree
// names that are already decoded. A nullopt delimiter stands for a server that answered NIL.
ListedFolder folder(std::string path, std::optional<std::string> delimiter = "/",
                    std::optional<FolderRole> special_use = std::nullopt) {
  return ListedFolder{path, path, std::move(delimiter), special_use};
}

// "path=role:name<parent" for each folder, joined by " | ".
std::string tree_text(const std::vector<ListedFolder>& folders) {
  std::string out;
  // The folders appear in the order folder_tree returns them, so the expected strings pin the
  // order as well as the contents.
  for (const auto& info : folder_tree(folders)) {
    if (!out.empty()) out += " | ";
    out += info.path + "=" + std::string(role_word(info.role)) + ":" + info.name;
    // The "<" part is written only when a parent is set. An expected string without it therefore
    // claims that the folder has no parent, not merely that nobody looked.
    if (info.parent) out += "<" + *info.parent;
  }
  return out;
}

TEST(FolderListing, WhichListAnswersAreKept) {
  struct Case {
    const char* what;
    imap::ListData list;
    bool kept;
    // Compared only for kept answers; in rows with kept = false the nullopt is a filler.
    std::optional<FolderRole> role;
  };
  // Each list reads {lsub, attributes, delimiter, mailbox, ""}. In the row with \All, \Trash and
  // \Sent, \All gives no role and is passed over, \Trash is the first that gives one, and \Sent
  // after it no longer counts. Attributes are compared without regard to case, both for leaving a
  // folder out and for its role.
  const Case cases[] = {
      {"plain folder", {false, {"\\HasNoChildren"}, "/", "Projekte", ""}, true, std::nullopt},
      {"\\Noselect left out", {false, {"\\Noselect", "\\HasChildren"}, "/", "Projekte", ""}, false, std::nullopt},
      {"\\NonExistent in another case left out", {false, {"\\nonexistent"}, "/", "Weg", ""}, false, std::nullopt},
      {"LSUB answers are no listing", {true, {}, "/", "Projekte", ""}, false, std::nullopt},
      {"first special-use attribute decides", {false, {"\\All", "\\Trash", "\\Sent"}, "/", "X", ""}, true,
       FolderRole::trash},
      {"\\Flagged gives no role", {false, {"\\Flagged"}, "/", "X", ""}, true, std::nullopt},
      {"attribute case ignored", {false, {"\\JUNK"}, "/", "X", ""}, true, FolderRole::junk},
  };
  for (const auto& c : cases) {
    auto f = listed_folder(c.list);
    // Leaves the whole test on a mismatch, so neither later rows nor the decoding check below run
    // after it.
    ASSERT_EQ(f.has_value(), c.kept) << c.what;
    if (f) {
      EXPECT_EQ(f->special_use, c.role) << c.what;
    }
  }
  // Decoding changes only the path shown to the user. The wire name must stay as the server sent
  // it, because later commands and the status map refer to the folder by that spelling.
  auto decoded = listed_folder({false, {}, std::nullopt, "Entw&APw-rfe", ""});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->path, "Entwürfe");
  EXPECT_EQ(decoded->wire_name, "Entw&APw-rfe");
  // A NIL delimiter stays absent instead of turning into an empty string.
  EXPECT_EQ(decoded->delimiter, std::nullopt);
}

TEST(FolderListing, KnownNames) {
  struct Case {
    const char* name;
    std::optional<FolderRole> role;
  };
  // Case folding has to reach beyond ASCII ("GELÖSCHTE" with a capital Ö), and trimming has to
  // take the no-break space and the em space as well as ordinary blanks. The whole name must
  // match: "Sent Item" is one letter short of "Sent Items" and gives nothing. "Inbox" gives
  // nothing either, since folder_tree assigns that role itself.
  const Case cases[] = {
      {"Sent Items", FolderRole::sent},
      {"GELÖSCHTE OBJEKTE", FolderRole::trash},
      {" Papierkorb ", FolderRole::trash},
      {"\u00A0Entwürfe\u2003", FolderRole::drafts},
      {"Junk-E-Mail", FolderRole::junk},
      {"ARCHIVES", FolderRole::archive},
      {"Gesendete E-Mails", FolderRole::sent},
      {"Sent Item", std::nullopt},
      {"Inbox", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(known_folder_role(c.name), c.role) << c.name;
}

TEST(FolderListing, RolesNamesAndParents) {
  struct Case {
    const char* what;
    // Order matters: when two folders qualify for a role by name alone, the earlier one takes it,
    // so Spam before Junk leaves Junk as "other".
    std::vector<ListedFolder> folders;
    std::string tree;
  };
  // A known name counts for a path of one piece, or of two pieces when the first is INBOX.
  // "INBOX.Sent" splits at "." into INBOX and Sent and becomes the sent folder; "Kunden/Sent"
  // fails on its first piece, and "INBOX//Sent" has three pieces because the empty one counts. A
  // role is given once per tree, and special-use marks are settled across all folders before names
  // are tried, which is why the earlier "Sent" loses to the marked "Gesendet".
  const Case cases[] = {
      {"INBOX.Sent below a listed INBOX",
       {folder("INBOX", "."), folder("INBOX.Sent", ".")},
       "INBOX=inbox:Posteingang | INBOX.Sent=sent:Gesendete Elemente<INBOX"},
      {"three pieces are no known name",
       {folder("Archiv"), folder("Archiv/2023"), folder("Archiv/2023/Gesendet")},
       "Archiv=archive:Archiv | Archiv/2023=other:2023<Archiv | Archiv/2023/Gesendet=other:Gesendet<Archiv/2023"},
      {"two pieces not below INBOX", {folder("Kunden/Sent")}, "Kunden/Sent=other:Sent"},
      {"special use wins over an earlier known name",
       {folder("Sent"), folder("Gesendet", "/", FolderRole::sent)},
       "Sent=other:Sent | Gesendet=sent:Gesendete Elemente"},
      {"second \\Trash keeps its own name",
       {folder("Trash", "/", FolderRole::trash), folder("Alt/Müll", "/", FolderRole::trash)},
       "Trash=trash:Papierkorb | Alt/Müll=other:Müll"},
      {"second known name of a role", {folder("Spam"), folder("Junk")}, "Spam=junk:Spam | Junk=other:Junk"},
      {"inbox in lower case", {folder("inbox")}, "inbox=inbox:Posteingang"},
      {"INBOX wins over a special-use mark", {folder("INBOX", "/", FolderRole::sent)}, "INBOX=inbox:Posteingang"},
      {"NIL delimiter: whole path, no parent",
       {folder("A", std::nullopt), folder("A/B", std::nullopt)},
       "A=other:A | A/B=other:A/B"},
      {"empty delimiter counts as none", {folder("Papierkorb", "")}, "Papierkorb=trash:Papierkorb"},
      {"parent left out when not listed", {folder("Projekte/Alt")}, "Projekte/Alt=other:Alt"},
      {"empty pieces count", {folder("INBOX//Sent")}, "INBOX//Sent=other:Sent"},
      {"known name with blanks below INBOX",
       {folder("INBOX"), folder("INBOX/ Drafts ")},
       "INBOX=inbox:Posteingang | INBOX/ Drafts =drafts:Entwürfe<INBOX"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_text(c.folders), c.tree) << c.what;
}

TEST(FolderListing, StatusItems) {
  using Item = imap::StatusItem;
  struct Case {
    const char* what;
    // Items are {name, number, text}. The text is filled when the server sent something that is
    // not a number, as in the "NIL" row.
    std::vector<Item> items;
    // When false, UIDNEXT and HIGHESTMODSEQ are dropped even though the server sent them.
    bool with_ids;
    std::string json;
  };
  // total and unread are written as 0 when no item sets them, while identifiers without a value
  // are left out. The limit for 32-bit fields lies between the two numbers of the last row:
  // 4294967296 is 2^32 and is ignored, 4294967295 is one less and is kept. modseq goes out as a
  // string because 2^64 - 1 would lose digits in a JSON reader that holds numbers as doubles.
  const Case cases[] = {
      {"counts only without ids",
       {{"MESSAGES", 7, ""}, {"UNSEEN", 2, ""}, {"UIDNEXT", 9, ""}, {"HIGHESTMODSEQ", 5, ""}},
       false,
       R"({"name":"X","path":"X","role":"other","total":7,"unread":2})"},
      {"identifiers with ids",
       {{"MESSAGES", 7, ""}, {"UNSEEN", 2, ""}, {"UIDNEXT", 9, ""}, {"UIDVALIDITY", 4, ""}},
       true,
       R"({"name":"X","path":"X","role":"other","total":7,"uidnext":9,"uidvalidity":4,"unread":2})"},
      {"largest modseq kept as twenty digits",
       {{"HIGHESTMODSEQ", 18446744073709551615u, ""}},
       true,
       R"({"modseq":"18446744073709551615","name":"X","path":"X","role":"other","total":0,"unread":0})"},
      {"later item overrides, RECENT ignored",
       {{"MESSAGES", 1, ""}, {"RECENT", 5, ""}, {"MESSAGES", 3, ""}},
       true,
       R"({"name":"X","path":"X","role":"other","total":3,"unread":0})"},
      {"count beyond 32 bits and non-numbers ignored",
       {{"MESSAGES", 4294967296u, ""}, {"UNSEEN", 0, "NIL"}, {"UIDNEXT", 4294967295u, ""}},
       true,
       R"({"name":"X","path":"X","role":"other","total":0,"uidnext":4294967295,"unread":0})"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so that counts of one row cannot show up in the next.
    FolderInfo info;
    info.path = info.name = "X";
    apply_status_items(info, c.items, c.with_ids);
    // Comparing the text works because nlohmann::json keeps object keys sorted, whatever order
    // they were set in.
    EXPECT_EQ(folder_info_to_json(info).dump(), c.json) << c.what;
  }
}

TEST(FolderListing, ItemTexts) {
  // The second flag has an effect only together with the first: without identifiers, HIGHESTMODSEQ
  // is not asked for even when it is available.
  EXPECT_EQ(status_items_text(status_items_for(false, true)), "MESSAGES UNSEEN");
  EXPECT_EQ(status_items_text(status_items_for(true, false)), "MESSAGES UNSEEN UIDNEXT UIDVALIDITY");
  EXPECT_EQ(status_items_text(status_items_for(true, true)), "MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ");
}

TEST(FolderListing, StatusAnswersOfOneCommand) {
  // The message count doubles as a label that tells which answer was picked.
  auto status = [](std::string mailbox, std::uint64_t messages) {
    return imap::Response{imap::StatusData{std::move(mailbox), {{"MESSAGES", messages, ""}}}};
  };
  std::vector<imap::Response> named{status("Other", 1), status("X", 2)};
  ASSERT_EQ(status_items_of(named, "X").size(), 1u);
  EXPECT_EQ(status_items_of(named, "X")[0].value, 2u);
  // A server that spells the name differently: every answer counts, in order.
  std::vector<imap::Response> unnamed{status("x", 1), status("y", 2)};
  // Names other than INBOX are compared with case. If "x" passed as a match for "X", only one item
  // would come back instead of two.
  ASSERT_EQ(status_items_of(unnamed, "X").size(), 2u);
  std::vector<imap::Response> inbox{status("inbox", 5)};
  ASSERT_EQ(status_items_of(inbox, "INBOX").size(), 1u);
}

// read_listing, the reader that list_folders and the folder_listing fuzz
// target share: folders in order, STATUS answers by name (INBOX in any
// case as "INBOX"), held-back answers after the command's own.
TEST(FolderListing, ReadListingOfAnswers) {
  auto list = [](std::string mailbox, std::vector<std::string> attributes = {}, bool lsub = false) {
    return imap::Response{imap::ListData{lsub, std::move(attributes), "/", std::move(mailbox), ""}};
  };
  auto status = [](std::string mailbox, std::uint64_t messages) {
    return imap::Response{imap::StatusData{std::move(mailbox), {{"MESSAGES", messages, ""}}}};
  };
  // Of these four LIST and LSUB answers for other folders than INBOX, "Alt" falls out by its
  // attribute and "Sub" as an LSUB answer, which leaves two folders.
  std::vector<imap::Response> answers{list("INBOX"), status("inbox", 4), list("Alt", {"\\Noselect"}),
                                      list("Entw&APw-rfe"), list("Sub", {}, true), status("Entw&APw-rfe", 1)};
  std::vector<imap::Response> held;
  held.push_back(status("INBOX", 9));
  held.push_back(status("Neu", 2));
  FolderListing l = read_listing(answers, std::move(held));
  ASSERT_EQ(l.folders.size(), 2u);
  EXPECT_EQ(l.folders[0].path, "INBOX");
  EXPECT_EQ(l.folders[1].path, "Entwürfe");
  EXPECT_EQ(l.folders[1].wire_name, "Entw&APw-rfe");
  // The keys are wire names: INBOX, Entw&APw-rfe and Neu. "Neu" has counts without any LIST answer
  // and is kept all the same.
  ASSERT_EQ(l.status.size(), 3u);
  // The 4 reported for "inbox" lands under the same key and is then replaced by the held-back 9,
  // not joined with it.
  EXPECT_EQ(l.status.at("INBOX").at(0).value, 9u) << "a later answer replaces an earlier one";
  EXPECT_EQ(l.status.at("Entw&APw-rfe").at(0).value, 1u);
  EXPECT_EQ(l.status.at("Neu").at(0).value, 2u);
  std::vector<imap::Response> none;
  EXPECT_TRUE(read_listing(none).folders.empty());
}

TEST(FolderListing, JsonKeysInByteOrderAndAbsentFieldsLeftOut) {
  FolderInfo info;
  info.path = "INBOX/Sent";
  info.name = "Gesendete Elemente";
  info.role = FolderRole::sent;
  info.parent = "INBOX";
  // Absence is decided by whether the field is set, not by its value: "0" is written, while the
  // unset uidnext and uidvalidity are missing below.
  info.modseq = "0";
  EXPECT_EQ(folder_infos_to_json({info}).dump(),
            R"([{"modseq":"0","name":"Gesendete Elemente","parent":"INBOX","path":"INBOX/Sent","role":"sent",)"
            R"("total":0,"unread":0}])");
  // No folders must still give an array; a default-constructed JSON value would print "null".
  EXPECT_EQ(folder_infos_to_json({}).dump(), "[]");
}

}  // namespace
}  // namespace qdx::mail
