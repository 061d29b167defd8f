// The pure rules of the folder changes: the inbox guard, names against the
// delimiter, where a renamed or moved folder goes, the order of deletion
// and the answer record.
#include "mail/routes/folders_changes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

// Exercises the path arithmetic behind renaming, moving and deleting folders, without a session or
// a server. The inputs are ListedFolder values as a LIST would give them; the delimiter belongs to
// each folder and may be absent, which means there is no hierarchy to split. Results are flattened
// to text, so that path, name and parent are compared in one go.
ListedFolder listed(std::string path, std::optional<std::string> delimiter = "/") {
  return ListedFolder{path, path, std::move(delimiter), std::nullopt};
}

// The parent part is left out when there is none, so a missing parent and an empty one give
// different texts.
std::string place_text(const FolderPlace& p) {
  return p.path + " name=" + p.name + (p.parent ? " parent=" + *p.parent : std::string());
}

TEST(FolderChanges, InboxIsRefusedInAnyCase) {
  // An empty path is refused with the same error as the inbox.
  for (const char* path : {"INBOX", "Inbox", "inbox", ""}) {
    auto r = refuse_inbox(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), bad_request_error("Der Posteingang lässt sich nicht löschen oder umbenennen"));
  }
  // Only the whole name counts, not a prefix. "İnbox" starts with a dotted capital I, which must
  // not be folded to a plain i.
  for (const char* path : {"INBOX/Sub", "INBOX.Sub", "Inboxes", "İnbox"}) EXPECT_TRUE(refuse_inbox(path)) << path;
}

TEST(FolderChanges, NameMustNotHoldTheDelimiter) {
  struct Case {
    const char* what;
    const char* name;
    std::optional<std::string> delimiter;
    bool ok;
  };
  const Case cases[] = {
      {"full stop under a full-stop server", "a.b", ".", false},
      {"full stop under a slash server", "a.b", "/", true},
      {"multi-byte delimiter", "a::b", "::", false},
      {"flat namespace", "a.b", std::nullopt, true},
      {"empty delimiter", "a.b", "", true},
  };
  for (const auto& c : cases) {
    auto r = check_name_against_delimiter(c.name, c.delimiter);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error(), bad_request_error("Ungültiger Ordnername")) << c.what;
    }
  }
}

TEST(FolderChanges, RenamedPlace) {
  EXPECT_EQ(place_text(renamed_place(listed("INBOX.Alt", "."), "Neu")), "INBOX.Neu name=Neu parent=INBOX");
  EXPECT_EQ(place_text(renamed_place(listed("Alt"), "Neu")), "Neu name=Neu");
  EXPECT_EQ(place_text(renamed_place(listed("A/B/C"), "D")), "A/B/D name=D parent=A/B");
  // Without a delimiter the slash is an ordinary character: "A/B" is one name and is replaced as a
  // whole.
  EXPECT_EQ(place_text(renamed_place(listed("A/B", std::nullopt), "D")), "D name=D");
}

TEST(FolderChanges, MovedPlace) {
  struct Case {
    const char* what;
    ListedFolder folder;
    std::optional<std::string> parent;
    std::string place;  // empty: refused
  };
  // The check for a target inside the folder has to include the delimiter: "Projekte/2023/X" lies
  // below "Projekte/2023", while "Projekte/20234" merely starts with the same characters and is
  // allowed.
  const Case cases[] = {
      {"below another folder", listed("Projekte/2023"), "Archiv", "Archiv/2023 name=2023 parent=Archiv"},
      {"to the top level", listed("Projekte/2023"), std::nullopt, "2023 name=2023"},
      {"into itself", listed("Projekte/2023"), "Projekte/2023", ""},
      {"below itself", listed("Projekte/2023"), "Projekte/2023/X", ""},
      {"sibling with the same prefix", listed("Projekte/2023"), "Projekte/20234", "Projekte/20234/2023 name=2023 parent=Projekte/20234"},
      {"NIL delimiter joins with a slash", listed("A.B", std::nullopt), "P", "P/A.B name=A.B parent=P"},
      {"full stop delimiter", listed("INBOX.A.B", "."), "INBOX", "INBOX.B name=B parent=INBOX"},
  };
  for (const auto& c : cases) {
    auto r = moved_place(c.folder, c.parent);
    if (c.place.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), bad_request_error("Ein Ordner kann nicht in sich selbst verschoben werden")) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(place_text(*r), c.place) << c.what;
    }
  }
}

TEST(FolderChanges, SubfoldersDeepestFirstInListingOrder) {
  std::vector<ListedFolder> listing{listed("A"),     listed("A/B"), listed("AB"),  listed("A/B/C"),
                                    listed("A/X"), listed("B/A/C"), listed("A/Y")};
  std::string order;
  // A/B/C moves ahead of its parent A/B, since a parent is deleted after its children. A/B, A/X
  // and A/Y keep their listing order, and AB and B/A/C do not start with "A/".
  for (const ListedFolder* f : subfolders_deepest_first(listing, listing[0])) order += f->path + " ";
  EXPECT_EQ(order, "A/B/C A/B A/X A/Y ");
  EXPECT_TRUE(subfolders_deepest_first(listing, listed("A", std::nullopt)).empty());
}

TEST(FolderChanges, NewFolderRecord) {
  // dump() writes the keys in alphabetical order, so the text can be compared directly. The role
  // is "other" even for the name "Papierkorb".
  EXPECT_EQ(new_folder_record("Projekte", "Projekte", std::nullopt).dump(),
            R"({"name":"Projekte","path":"Projekte","role":"other","total":0,"unread":0})");
  EXPECT_EQ(new_folder_record("INBOX.Papierkorb", "Papierkorb", std::string("INBOX")).dump(),
            R"({"name":"Papierkorb","parent":"INBOX","path":"INBOX.Papierkorb","role":"other","total":0,"unread":0})");
}

}  // namespace
}  // namespace qdx::mail
