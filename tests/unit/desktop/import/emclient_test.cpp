/*
 * Builds small home folders and checks which folders the import commands offer as locations, which
 * files they list there and which they let through for reading. Calls go through the command
 * table, so argument handling and the German error texts are tested along with the file rules. A
 * location is either a folder with a matching name, searched in depth, or a search folder that
 * itself holds settings exports, where only the top level counts. Files must be in place before a
 * call, and paths are compared in resolved form.
 */
#include "desktop/import/emclient.h"

#include "unit/desktop/import/import_fixture.h"

namespace {

using namespace qdx::desktop::import;
using qdx::test::ImportHome;
namespace fs = std::filesystem;
using Json = qdx::shell::Json;

// The XML declaration comes before the root element, so recognition has to look past the start of
// the file. The root is matched in either case: other tests use "<accounts>".
constexpr const char* kAccounts = "<?xml version=\"1.0\"?>\n<Accounts>\n</Accounts>\n";

class EmClient : public ImportHome {
 protected:
  // Flattens the listing to "path=size;" in reply order, so one string comparison covers order,
  // sizes and unwanted extra entries.
  std::string files_of(const fs::path& loc) {
    std::string out;
    for (const Json& f : ok_json(call("emclient_files", {{"location", loc.string()}})))
      out += f["path"].get<std::string>() + "=" + std::to_string(f["size"].get<std::uint64_t>()) + ";";
    return out;
  }
  // Returns the whole reply, because file bytes and failure messages both arrive in its text.
  Reply read(const fs::path& loc, const std::string& path) {
    return call("emclient_read", {{"location", loc.string()}, {"path", path}});
  }
};

// The two words may touch or have one space, hyphen or underscore between them, in any case and
// anywhere in the name. A dot does not join them, nor may "em" itself be split.
TEST(EmClientNames, FolderPatterns) {
  for (const char* yes : {"eM Client Export", "EMCLIENT-Backup", "my_em_client", "Em-Client"})
    EXPECT_TRUE(emclient_folder_name(yes)) << yes;
  for (const char* no : {"e m client", "Client", "em.client", ""}) EXPECT_FALSE(emclient_folder_name(no)) << no;
}

TEST_F(EmClient, LocationsInTableOrderWithCounts) {
  put("Documents/eM Client Export/a.eml", "x");
  put("Documents/eM Client Export/sub/b.MBOX", "y");
  put("Documents/eM Client Export/empty.eml", "");
  put("Documents/eM Client Export/noext", "z");
  put("Downloads/settings.xml", kAccounts);
  put("Downloads/EM-Client-Backup/x.txt", "not an export");  // no files: no location
  put("Downloads/deeper/emclient/c.eml", "one level too deep");
  put("Downloads/emclient-file", "a file, not a folder");
  put("Desktop/real-emclient/d.ics", "i");
  // Downloads comes before Desktop in the results, so a link that was followed here would claim
  // the folder under a Downloads label.
  fs::create_directory_symlink(home_ / "Desktop/real-emclient", home_ / "Downloads/emclient-link");
  auto r = call("emclient_locations");
  ASSERT_EQ(r.kind, "ok");
  const std::string h = home_.string();
  // The delimiter j is needed because the labels contain a parenthesis followed by a quote, which
  // would end a plain raw string. Key order is part of the comparison.
  EXPECT_EQ(r.text, R"j([{"name":"Dokumente › eM Client Export (2 Dateien)","path":")j" + h +
                        R"j(/Documents/eM Client Export","isDefault":true,"product":"eM Client"},)j"
                        R"j({"name":"Downloads (1 Einstellungsdateien)","path":")j" + h +
                        R"j(/Downloads","isDefault":false,"product":"eM Client"},)j"
                        R"j({"name":"Schreibtisch › real-emclient (1 Dateien)","path":")j" + h +
                        R"j(/Desktop/real-emclient","isDefault":false,"product":"eM Client"}])j");
}

TEST_F(EmClient, LinkedSearchFolderCountsOnce) {
  put("Dokumente/emclient/a.vcf", "v");
  put("Dokumente/s.xml", "<signatures/>");
  fs::create_directory_symlink(home_ / "Dokumente", home_ / "Documents");
  Json j = ok_json(call("emclient_locations"));
  // One location for the matching folder and one for the settings file beside it; counting the
  // link as well would give four.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["path"], (home_ / "Dokumente/emclient").string());
  EXPECT_EQ(j[1]["name"], "Dokumente (1 Einstellungsdateien)");
  ::unsetenv("HOME");
  // Without HOME there are no search folders. The folder passed below still exists, so it is
  // refused as no location rather than as not found.
  EXPECT_EQ(call("emclient_locations").text, "[]");
  EXPECT_EQ(call("emclient_files", {{"location", (home_ / "Dokumente").string()}}).text,
            "Kein Ort mit eM-Client-Exportdateien");
}

TEST_F(EmClient, FolderUnderTwoNamesTakesTheFirstRowsLabel) {
  put("Downloads/emclient/a.vcf", "v");
  fs::create_directory_symlink(home_ / "Downloads", home_ / "Dokumente");
  Json j = ok_json(call("emclient_locations"));
  ASSERT_EQ(j.size(), 1u);
  // The label comes from the first search folder that reaches the target, here the link, while the
  // path is the resolved one.
  EXPECT_EQ(j[0]["name"], "Dokumente › emclient (1 Dateien)");
  EXPECT_EQ(j[0]["path"], (home_ / "Downloads/emclient").string());
}

TEST_F(EmClient, SniffWindowAndSizeLimit) {
  fs::path loc = home_ / "Downloads/emclient";
  // 52,428,800 bytes is 50 MiB, the largest XML file still accepted; one byte more drops it
  // although its root element matches. The files are sparse, so they take little disk space.
  put_sized(loc / "edge.xml", 52'428'800, "<general-settings>");
  put_sized(loc / "over.xml", 52'428'801, "<accounts>");
  // The root element starts after 64 KiB of blanks, beyond the part that is searched for it.
  put(loc / "late.xml", std::string(65'536, ' ') + "<accounts>");
  put(loc / "plain.xml", "<contacts/>");
  put(loc / "cal.Ics", "c");
  put(loc / "mail.mbx", "m");
  put(loc / "list.csv", "c");
  // Reads turn "\" into "/", so a listed name with a backslash would lead to a different path when
  // read back.
  put(loc / "a\\b.eml", "named with a backslash");
  put(loc / "bad\\dir/c.eml", "below a bad folder");
  put(loc / "1/2/3/4/deep4.eml", "d");
  put(loc / "1/2/3/4/5/deep5.eml", "d");
  EXPECT_EQ(files_of(loc), "1/2/3/4/deep4.eml=1;cal.Ics=1;edge.xml=52428800;list.csv=1;mail.mbx=1;");
  EXPECT_EQ(read(loc, "cal.Ics").text, "c");
  EXPECT_EQ(read(loc, "1\\2\\3\\4\\deep4.eml").text, "d");
  EXPECT_EQ(read(loc, "1/2/3/4/5/deep5.eml").text, "d");  // reads are not bound by the listing depth
  EXPECT_EQ(read(loc, "plain.xml").text, "Diese Datei wird für die Übernahme nicht gelesen");
}

TEST_F(EmClient, SettingsLocationListsOnlyTopLevelExports) {
  // The name of this folder does not match, so it is a location only through its settings file.
  // Listing and reading share that limit: mail and subfolders stay out of both.
  fs::path loc = home_ / "Desktop";
  put(loc / "acc.xml", kAccounts);
  put(loc / "mail.eml", "top-level mail does not count here");
  put(loc / "sub/acc.xml", kAccounts);
  EXPECT_EQ(files_of(loc), "acc.xml=" + std::to_string(std::string(kAccounts).size()) + ";");
  EXPECT_EQ(ok_json(call("emclient_locations"))[0]["name"], "Schreibtisch (1 Einstellungsdateien)");
  EXPECT_EQ(read(loc, "acc.xml").text, kAccounts);
  EXPECT_EQ(read(loc, "sub/acc.xml").text, "Diese Datei wird für die Übernahme nicht gelesen");
  EXPECT_EQ(read(loc, "mail.eml").text, "Diese Datei wird für die Übernahme nicht gelesen");
}

TEST_F(EmClient, LocationsAndReadsAreConfined) {
  fs::path loc = home_ / "Downloads/emclient";
  put(loc / "a.eml", "a");
  // The target exists, so the refusals below come from the confinement and not from a missing
  // file.
  fs::path outside = put("private/b.eml", "b");
  fs::create_symlink(outside, loc / "link.eml");
  // One byte over 1900 MiB (1900 * 1,048,576 = 1,992,294,400). Reading refuses it, yet the listing
  // still shows it.
  put_sized(loc / "huge.mbox", 1'992'294'401);
  put(loc / "other.db", "not an export");
  struct Row {
    const char* name;
    std::string location, path, text;
  } rows[] = {
      {"dot-dot out", loc.string(), "../../private/b.eml", "Außerhalb des Ortes"},
      {"absolute out", loc.string(), outside.string(), "Außerhalb des Ortes"},
      {"link out", loc.string(), "link.eml", "Außerhalb des Ortes"},
      {"missing", loc.string(), "none.eml", "Datei nicht gefunden"},
      {"over 1900 MiB", loc.string(), "huge.mbox", "Datei zu groß (über 1,9 GB)"},
      {"no such location", (home_ / "nope").string(), "a.eml", "Ort nicht gefunden"},
      {"not a location", (home_ / "private").string(), "b.eml", "Kein Ort mit eM-Client-Exportdateien"},
      {"ok", loc.string(), "a.eml", "a"},
      {"NUL cuts no name short", loc.string(), std::string("other.db\0.eml", 13), "Datei nicht gefunden"},
  };
  for (const Row& r : rows) EXPECT_EQ(read(r.location, r.path).text, r.text) << r.name;
  // Links are neither listed nor followed; size alone does not hide a file.
  EXPECT_EQ(files_of(loc), "a.eml=1;huge.mbox=1992294401;");
  EXPECT_EQ(call("emclient_files", {{"location", (home_ / "nope").string()}}).text, "Ort nicht gefunden");
  // A matching folder needs no files to be a location.
  fs::create_directories(home_ / "Downloads/emclient-empty");
  EXPECT_EQ(call("emclient_files", {{"location", (home_ / "Downloads/emclient-empty").string()}}).text, "[]");
  EXPECT_EQ(call("emclient_data_dir").text, "null");
}

TEST_F(EmClient, AtMostTwentyThousandFiles) {
  fs::path loc = home_ / "Downloads/emclient";
  fs::create_directories(loc);
  // The temporary stream closes at the end of each statement, so 20,005 files do not use up the
  // descriptors. Five files above the cap show that both the listing and the count in the label
  // stop at 20,000.
  for (int i = 0; i < 20'005; ++i) std::ofstream(loc / (std::to_string(i) + ".eml")) << "x";
  EXPECT_EQ(ok_json(call("emclient_files", {{"location", loc.string()}})).size(), 20'000u);
  EXPECT_EQ(ok_json(call("emclient_locations"))[0]["name"], "Downloads › emclient (20000 Dateien)");
}

}  // namespace
