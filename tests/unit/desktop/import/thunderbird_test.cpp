/*
 * Covers the import from mail profiles, starting with the helpers for profiles.ini, the file
 * rules, prefs.js strings and bounded reads, then the commands built on them. The commands find
 * profiles through the profiles.ini of several roots below HOME and accept a profile argument only
 * if it resolves to one of those. Inside a profile the same rules decide what is listed and what
 * may be read. Signature files may lie elsewhere, but only if prefs.js names them. Each command
 * test therefore writes the profile and its profiles.ini before the first call.
 */
#include "desktop/import/thunderbird.h"

#include "desktop/import/read_file.h"
#include "unit/desktop/import/import_fixture.h"

namespace {

using namespace qdx::desktop::import;
using qdx::test::ImportHome;
namespace fs = std::filesystem;
using Json = qdx::shell::Json;

TEST(ProfilesIni, Parsing) {
  // Five headers are complete, so five sections result. The entry before the first header belongs
  // to none and is dropped, as is the line without "=". Keys and values are trimmed, section names
  // are not, and an empty name or key is kept.
  auto s = parse_profiles_ini(
      "ignored=before\r\n[General]\r\n  StartWithLastProfile = 1 \r\n[Profile0]\nName=a=b\nno equals\n"
      "; c=comment\n[ spaced ]\n[Install1]\nDefault=x\n[]\n=v\n[broken\n");
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].name, "General");
  ASSERT_EQ(s[0].entries.size(), 1u);
  EXPECT_EQ(s[0].entries[0], (std::pair<std::string, std::string>{"StartWithLastProfile", "1"}));
  // Only the first "=" splits; comment lines are entries like any other.
  EXPECT_EQ(*s[1].first("Name"), "a=b");
  // The key is the whole text before "=", semicolon included.
  EXPECT_EQ(*s[1].first("; c"), "comment");
  EXPECT_EQ(s[2].name, " spaced ");
  EXPECT_EQ(s[4].name, "");
  // "[broken" is no section: its line has no "=", so it is dropped.
  ASSERT_EQ(s[4].entries.size(), 1u);
  EXPECT_EQ(s[4].entries[0].first, "");
}

TEST(ImportFileAllowed, Rules) {
  struct Row {
    const char* name;
    // Relative to the profile, with "/" between the parts. Empty parts and ".." are refused even
    // where the path would lead back to an allowed file.
    const char* path;
    // The size takes part in the decision: an empty mail folder file is refused, while address
    // books and filter rules pass with 0 bytes. Text files may have up to 1,048,576 bytes, which
    // is 1 MiB.
    std::uint64_t size;
    bool allowed;
  } rows[] = {
      {"settings", "prefs.js", 10, true},
      {"settings any case", "PREFS.JS", 10, true},
      {"empty path", "", 1, false},
      {"empty part", "mail//Inbox", 5, false},
      {"dot-dot", "mail/../prefs.js", 5, false},
      {"leading slash", "/prefs.js", 5, false},
      {"address book", "abook-1.sqlite", 0, true},
      {"history wal", "history.sqlite-wal", 9, true},
      {"old address book", "abook.mab", 9, true},
      {"address book in a folder", "sub/abook.sqlite", 9, false},
      {"other sqlite", "places.sqlite", 9, false},
      {"calendar", "calendar-data/local.sqlite", 9, true},
      {"calendar wal", "Calendar-Data/Local.sqlite-wal", 9, true},
      {"calendar other", "calendar-data/cache.sqlite", 9, false},
      {"mail folder file", "Mail/Local Folders/Inbox", 1, true},
      {"empty mail folder file", "Mail/Local Folders/Inbox", 0, false},
      {"summary file", "Mail/Local Folders/Inbox.msf", 9, false},
      {"local filters", "Mail/Local Folders/msgFilterRules.dat", 0, true},
      {"imap filters", "ImapMail/server/msgFilterRules.dat", 0, true},
      {"imap folder file", "ImapMail/server/INBOX", 9, false},
      {"text at the top at the limit", "notes.txt", 1'048'576, true},
      {"text one byte over", "notes.txt", 1'048'577, false},
      {"html two folders deep", "a/b/sig.HTML", 5, true},
      {"text three folders deep", "a/b/c/notes.txt", 5, false},
      {"mail file three deep over size", "mail/a/b/c/sig.htm", 2'000'000, false},
  };
  for (const Row& r : rows) EXPECT_EQ(import_file_allowed(r.path, r.size), r.allowed) << r.name;
}

TEST(Prefs, SignatureLineMatch) {
  // Produces the string literal as prefs.js holds it: quotes around the text, with backslashes
  // doubled and inner quotes escaped.
  EXPECT_EQ(prefs_quoted(R"(C:\a "b")"), R"("C:\\a \"b\"")");
  // The lines vary on purpose: one ends in CR LF, one is indented, and the last has no line end.
  const std::string prefs =
      "user_pref(\"mail.identity.id1.sig_file\", \"/home/u/sig.txt\");\r\n"
      "  user_pref(\"mail.identity.id2.sig_file-rel\", \"[ProfD]rel.txt\");\n"
      "user_pref(\"mail.identity.id3.sig_file\", \"/s/a\\\\b \\\"q\\\".txt\");\n"
      "user_pref(\"mail.identity.id4.htmlSigText\", \"/home/u/other.txt\");";
  struct Row {
    const char* name;
    const char* file;
    bool named;
  } rows[] = {
      {"named as sig_file", "/home/u/sig.txt", true},
      {"named only under sig_file-rel", "[ProfD]rel.txt", false},
      {"a prefix of a named file", "/home/u/sig", false},
      {"escaped backslash and quote", "/s/a\\b \"q\".txt", true},
      {"unescaped form in the file", "/s/a\\\\b \\\"q\\\".txt", false},
      {"named under another key", "/home/u/other.txt", false},
  };
  // The path is quoted first and then looked for as the value of a sig_file line. The closing
  // quote takes part, so "/home/u/sig" does not match "/home/u/sig.txt". A path passed in already
  // escaped would be escaped twice and not found.
  for (const Row& r : rows) EXPECT_EQ(prefs_names_signature(prefs, r.file), r.named) << r.name;
}

TEST(BoundedRead, Cap) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("qdx-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "f", std::ios::binary) << "12345";
  // The cap is inclusive: 5 bytes pass with a cap of 5 and fail with 4.
  EXPECT_EQ(read_file_bounded(dir / "f", 5)->size(), 5u);
  EXPECT_TRUE(read_file_bounded(dir / "f", 4).error().too_big);
  // A folder is reported as too big, not with an error number. Callers that turn too_big into a
  // message thus give the size message for folders too.
  EXPECT_TRUE(read_file_bounded(dir, 100).error().too_big);
  // A failed open carries the system's error number, which lets a missing file be told from an
  // unreadable one.
  EXPECT_EQ(read_file_bounded(dir / "missing", 100).error().error, ENOENT);
  ::mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_TRUE(read_file_bounded(dir / "fifo", 100).error().too_big);  // no hang on a FIFO
  // Its status says 0 bytes, its content is longer: read on past the
  // status, within the cap.
  auto grown = read_file_bounded("/proc/self/status", 1 << 20);
  ASSERT_TRUE(grown.ok());
  EXPECT_NE(std::string(grown->begin(), grown->end()).find("Name:"), std::string::npos);
  // The status claims 0 bytes, so only counting the bytes actually read can enforce this cap.
  EXPECT_TRUE(read_file_bounded("/proc/self/status", 10).error().too_big);
  fs::remove_all(dir);
}

class Thunderbird : public ImportHome {
 protected:
  // A profile folder with prefs.js below the home folder.
  fs::path profile(const fs::path& rel, std::string_view prefs = "// prefs\n") {
    // The file has to be written first, since canonical throws for a path that does not exist. The
    // default content is 9 bytes long, which is the "prefs.js=9" in the listings below.
    put(rel / "prefs.js", prefs);
    return fs::canonical(home_ / rel);
  }
  // Gives "path=size;" for each entry in reply order, so a test can compare the complete listing
  // at once.
  std::string files_of(const fs::path& p) {
    auto r = call("thunderbird_files", {{"profile", p.string()}});
    std::string out;
    for (const Json& f : ok_json(r)) out += f["path"].get<std::string>() + "=" + std::to_string(f["size"].get<std::uint64_t>()) + ";";
    return out;
  }
  // Passes the path on unchanged, so backslashes, ".." and NUL bytes reach the command as the test
  // wrote them.
  Reply read(const fs::path& p, const std::string& path) {
    return call("thunderbird_read", {{"profile", p.string()}, {"path", path}});
  }
};

// The Install section outranks Default=1 in a profile section, so "zwei" is the default and "eins"
// is not. A profile without IsRelative counts as relative. One whose folder is missing and one
// without a Path are left out.
TEST_F(Thunderbird, InstallDefaultsDecideByteForByte) {
  profile(".thunderbird/x.default");
  profile(".thunderbird/Profiles/y.default");
  put(".thunderbird/profiles.ini",
      "[Install4F96D1932A9F858E]\nDefault=Profiles/y.default\n"
      "[Profile0]\nName=eins\nIsRelative=1\nPath=x.default\nDefault=1\n"
      "[Profile1]\nName=zwei\nPath=Profiles/y.default\n"
      "[Profile2]\nName=ohne prefs\nPath=missing\n"
      "[Profile3]\nName=nur\n");
  auto r = call("thunderbird_profiles");
  ASSERT_EQ(r.kind, "ok");
  const std::string p = fs::canonical(home_ / ".thunderbird").string();
  EXPECT_EQ(r.text, R"([{"name":"eins","path":")" + p + R"(/x.default","isDefault":false,"product":"Thunderbird"},)"
                    R"({"name":"zwei","path":")" + p + R"(/Profiles/y.default","isDefault":true,"product":"Thunderbird"}])");
}

TEST_F(Thunderbird, FirstOfEachRootIsDefaultWithoutAny) {
  profile(".thunderbird/a");
  profile(".thunderbird/b");
  profile(".betterbird/c");
  fs::path outside = profile("elsewhere/abs");
  // Default=0 does not mark a default, so the first entry of the root takes that role. Without a
  // Name, the name comes from the path.
  put(".thunderbird/profiles.ini", "[Profile0]\nPath=a\n[Profile1]\nPath=b\nDefault=0\n");
  // An absolute path counts only with IsRelative exactly 0; "false" joins it.
  put(".betterbird/profiles.ini", "[Profile0]\nPath=c\n[Profile1]\nIsRelative=0\nPath=" + outside.string() +
                                      "\nName=abs\n[Profile2]\nIsRelative=false\nPath=" + outside.string() + "x\n");
  Json j = ok_json(call("thunderbird_profiles"));
  // The order is a, b, c, abs, root by root. The default is chosen per root, so two entries carry
  // the flag.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0]["name"], "a");
  EXPECT_TRUE(j[0]["isDefault"]);
  EXPECT_FALSE(j[1]["isDefault"]);
  EXPECT_EQ(j[2]["product"], "Betterbird");
  EXPECT_TRUE(j[2]["isDefault"]);
  // An absolute profile may lie outside the root that names it.
  EXPECT_EQ(j[3]["path"], outside.string());
}

TEST_F(Thunderbird, SameFolderThroughTwoRootsAndLinkedRoot) {
  fs::path p = profile(".thunderbird/p");
  put(".thunderbird/profiles.ini", "[Profile0]\nPath=p\n");
  fs::create_directories(home_ / ".var/app/eu.betterbird.Betterbird");
  // The link makes a second root out of the same folder. The profile is then reported once per
  // root, with equal resolved paths and different products; nothing is merged.
  fs::create_directory_symlink(home_ / ".thunderbird", home_ / ".var/app/eu.betterbird.Betterbird/.thunderbird");
  // A profiles.ini that is not UTF-8 is skipped.
  put(".mozilla-thunderbird/profiles.ini", "[Profile0]\nPath=\xff\n");
  Json j = ok_json(call("thunderbird_profiles"));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["path"], p.string());
  EXPECT_EQ(j[1]["path"], p.string());
  EXPECT_EQ(j[1]["product"], "Betterbird (Flatpak)");
  // The argument is resolved before it is compared.
  EXPECT_EQ(files_of(home_ / ".var/app/eu.betterbird.Betterbird/.thunderbird/p"), "prefs.js=9;");
}

TEST_F(Thunderbird, WithoutHomeNothingIsAProfile) {
  fs::path p = profile(".thunderbird/p");
  put(".thunderbird/profiles.ini", "[Profile0]\nPath=p\n");
  ::unsetenv("HOME");
  // HOME is read at the time of the call, so clearing it after the setup is enough to remove all
  // roots.
  EXPECT_EQ(call("thunderbird_profiles").text, "[]");
  auto r = call("thunderbird_files", {{"profile", p.string()}});
  EXPECT_EQ(r.kind, "err");
  // The folder exists but belongs to no known root. The path is resolved before that check, which
  // is why the missing folder below gets a different message.
  EXPECT_EQ(r.text, "Kein Thunderbird-Profil");
  EXPECT_EQ(call("thunderbird_files", {{"profile", (home_ / "nope").string()}}).text, "Profil nicht gefunden");
  // A wrong type is turned away while the arguments are decoded, before a path is looked at.
  EXPECT_EQ(call("thunderbird_files", {{"profile", 5}}).text,
            "invalid args `profile` for command `thunderbird_files`: invalid type: integer `5`, expected a string");
}

TEST_F(Thunderbird, ListingFollowsTheRules) {
  fs::path p = profile(".thunderbird/p");
  put(".thunderbird/profiles.ini", "[Profile0]\nPath=p\n");
  // 7 bytes, as in the expected listing. "Empty" next to it is dropped for having none, while the
  // empty filter rules stay.
  put(p / "Mail/Local Folders/Inbox", "From x\n");
  put(p / "Mail/Local Folders/Inbox.msf", "m");
  put(p / "Mail/Local Folders/Empty", "");
  put(p / "Mail/Local Folders/msgFilterRules.dat", "");
  put(p / "ImapMail/server/msgFilterRules.dat", "r");
  put(p / "ImapMail/server/INBOX", "i");
  put_sized(p / "notes.txt", 1'048'576);
  // One byte over the limit for text files, so only notes.txt is listed.
  put_sized(p / "big.txt", 1'048'577);
  put(p / "mail/a/b/deep.txt", "d");
  put(p / "abook.sqlite", "a");
  put(p / "history.sqlite-wal", "h");
  // Address books count only at the top of the profile.
  put(p / "extensions/abook.sqlite", "a");
  put(p / "calendar-data/local.sqlite", "c");
  // One folder deep and small, this text file would pass the rules, so its absence shows that the
  // folder itself is skipped.
  put(p / "cache2/notes.txt", "never entered");
  // Symbolic links are never followed nor listed.
  put(home_ / "outside/Inbox", "o");
  fs::create_directory_symlink(home_ / "outside", p / "Mail/linked");
  fs::create_symlink(home_ / "outside/Inbox", p / "Mail/Local Folders/Linked");
  EXPECT_EQ(files_of(p),
            "ImapMail/server/msgFilterRules.dat=1;Mail/Local Folders/Inbox=7;Mail/Local Folders/msgFilterRules.dat=0;"
            "abook.sqlite=1;calendar-data/local.sqlite=1;history.sqlite-wal=1;notes.txt=1048576;prefs.js=9;");
}

TEST_F(Thunderbird, NamesWithBackslashAreLeftOut) {
  fs::path p = profile(".thunderbird/p");
  put(".thunderbird/profiles.ini", "[Profile0]\nPath=p\n");
  // Both files have 5 bytes and would appear under the same name if "\" were turned into "/" in
  // the listing. The contents differ, so the read below shows which one is reached.
  put(p / "Mail/a\\b", "wrong");
  put(p / "Mail/a/b", "right");
  put(p / "Mail/x\\y/Inbox", "below a bad folder");
  put(p / "Mail/ok/Inbox", "ok");
  EXPECT_EQ(files_of(p), "Mail/a/b=5;Mail/ok/Inbox=2;prefs.js=9;");
  // Reads keep turning "\" into "/".
  EXPECT_EQ(read(p, "Mail\\a\\b").text, "right");
}

TEST_F(Thunderbird, DeepTreesStopAtTenLevels) {
  fs::path p = profile(".thunderbird/p");
  put(".thunderbird/profiles.ini", "[Profile0]\nPath=p\n");
  fs::path d = p / "Mail";
  // File number i lies i folders below Mail, hence in level i + 1. Eleven rounds put files on both
  // sides of the limit.
  for (int i = 1; i <= 11; ++i) {
    d /= "d";
    put(d / ("f" + std::to_string(i)), "x");
  }
  std::string listed = files_of(p);
  // Mail is level 1; f9 lies in level 10, f10 one below.
  EXPECT_NE(listed.find("/f9=1"), std::string::npos);
  // The slash and "=" around the name keep the search from matching part of another name.
  EXPECT_EQ(listed.find("/f10="), std::string::npos);
}

TEST_F(Thunderbird, ReadsAreConfined) {
  fs::path p = profile(".thunderbird/p", "user_pref(\"x\", 1);\n");
  put(".thunderbird/profiles.ini", "[Profile0]\nPath=p\n");
  put(p / "Mail/Local Folders/Inbox", "From a\n");
  fs::path secret = put("secret.txt", "geheim");
  // The link's own name would pass as a small text file at the top; it is refused because the
  // target is resolved before the comparison with the profile.
  fs::create_symlink(secret, p / "link.txt");
  fs::create_directories(p / "Mail/dir");
  struct Row {
    const char* name;
    // A std::string, because a plain C string would end at the NUL in the last row. That row's 12
    // bytes are "key4.db", the NUL and ".txt".
    std::string path;
    std::string kind, text;
  } rows[] = {
      {"settings", "prefs.js", "raw", "user_pref(\"x\", 1);\n"},
      {"backslashes", "Mail\\Local Folders\\Inbox", "raw", "From a\n"},
      {"through dot-dot", "Mail/../prefs.js", "err", "Diese Datei wird für die Übernahme nicht gelesen"},
      {"absolute outside", secret.string(), "err", "Außerhalb des Profils"},
      {"link leading outside", "link.txt", "err", "Außerhalb des Profils"},
      {"missing", "Mail/none", "err", "Datei nicht gefunden"},
      {"folder", "Mail/dir", "err", "Diese Datei wird für die Übernahme nicht gelesen"},
      {"NUL cuts no name short", std::string("key4.db\0.txt", 12), "err", "Datei nicht gefunden"},
  };
  // The file must exist for the NUL row to mean something: a name cut at the NUL would open it,
  // although the full name ends in ".txt".
  put(p / "key4.db", "keys");
  for (const Row& r : rows) {
    auto got = read(p, r.path);
    EXPECT_EQ(got.kind, r.kind) << r.name;
    EXPECT_EQ(got.text, r.text) << r.name;
  }
  // The size is checked apart from the file rules, so the answer names the limit instead of saying
  // that the file is not read.
  put_sized(p / "Mail/huge", kMaxImportRead + 1);
  EXPECT_EQ(read(p, "Mail/huge").text, "Datei zu groß (über 1,9 GB)");
  fs::path unreadable = put(p / "Mail/locked", "x");
  // Removing a file needs write permission on its folder, not on the file, so TearDown can still
  // delete it.
  fs::permissions(unreadable, fs::perms::none);
  // Root reads through the mode bits; everyone else gets the system's text.
  EXPECT_EQ(read(p, "Mail/locked").text,
            ::geteuid() == 0 ? "x" : "Nicht lesbar: Permission denied (os error 13)");
}

TEST_F(Thunderbird, SignatureFilesNamedByThePrefs) {
  fs::path sig = put("sigs/a.txt", "-- \nGruß");
  fs::path odd = put("sigs/b\\c \"d\".txt", "odd");
  fs::path big = put_sized("sigs/big.txt", kMaxSignatureFile + 1);
  fs::path edge = put_sized("sigs/edge.txt", kMaxSignatureFile);
  fs::create_directories(home_ / "sigs/folder");
  std::string prefs;
  // The folder and the missing file are named as well, so their requests pass the check against
  // prefs.js and fail only at the file itself.
  for (const fs::path& f : {sig, odd, big, edge, home_ / "sigs/folder", home_ / "sigs/gone.txt"})
    prefs += "user_pref(\"mail.identity.id1.sig_file\", " + prefs_quoted(f.string()) + ");\n";
  // Named only under sig_file-rel, which does not permit reading; the file exists, so the refusal
  // rests on the key alone.
  prefs += "user_pref(\"mail.identity.id2.sig_file-rel\", \"" + (home_ / "secret").string() + "\");\n";
  // The explicit length 2 keeps the NUL. The full name stands in prefs.js and so passes that
  // check, but it must not be shortened to a.txt, which exists.
  const std::string with_nul = sig.string() + std::string("\0x", 2);
  prefs += "user_pref(\"mail.identity.id3.sig_file\", " + prefs_quoted(with_nul) + ");\n";
  put("secret", "s");
  // The text has to be complete by now, since profile() writes it to disk at once.
  fs::path p = profile(".thunderbird/p", prefs);
  put(".thunderbird/profiles.ini", "[Profile0]\nPath=p\n");
  auto sigread = [&](const fs::path& f) { return call("thunderbird_read_signature", {{"profile", p.string()}, {"file", f.string()}}); };
  EXPECT_EQ(sigread(sig).text, "-- \nGruß");
  EXPECT_EQ(sigread(odd).text, "odd");
  // A file of exactly the permitted size is still read in full.
  EXPECT_EQ(sigread(edge).text.size(), kMaxSignatureFile);
  EXPECT_EQ(sigread(big).text, "Signaturdatei zu groß");
  // The message about size fits the bounded read, which reports a folder as too big.
  EXPECT_EQ(sigread(home_ / "sigs/folder").text, "Signaturdatei zu groß");
  EXPECT_EQ(sigread(home_ / "sigs/gone.txt").text, "Signaturdatei nicht gefunden");
  EXPECT_EQ(sigread(home_ / "secret").text, "Keine Signaturdatei dieses Profils");
  EXPECT_EQ(call("thunderbird_read_signature", {{"profile", p.string()}, {"file", with_nul}}).text,
            "Signaturdatei nicht gefunden");
  // The profile is checked before the file: this signature is readable through the real profile
  // but not through a folder that is none.
  EXPECT_EQ(call("thunderbird_read_signature", {{"profile", (home_ / "sigs").string()}, {"file", sig.string()}}).text,
            "Kein Thunderbird-Profil");
}

}  // namespace
