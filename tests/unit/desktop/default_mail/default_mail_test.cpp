/*
 * Checks how the program finds its own desktop entry, asks whether it is the default mail program
 * and makes itself the default. The fixture's temporary home and XDG folders keep the user's
 * settings out of it, and small scripts take the place of xdg-mime wherever its output or failure
 * has to be controlled. Setting looks for an existing entry first, writes one when running as an
 * AppImage, and then calls xdg-mime with the entry's name. One test uses the real xdg-mime, and
 * another launches the written entry through GLib.
 */
#include "desktop/default_mail/default_mail.h"

#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "desktop/default_mail/commands.h"
#include "desktop/files/entry_text.h"
#include "unit/desktop/desktop_env.h"

namespace {

namespace fs = std::filesystem;
using namespace qdx::desktop;
using namespace qdx::desktop::default_mail;
using qdx::desktop::files::desktop_entry_text;
using qdx::desktop::files::DesktopToolLimits;

const DesktopToolLimits kLimits{.child = std::chrono::milliseconds(2000)};
// For scripts that hang on purpose: each such case costs 300 ms instead of the full two seconds.
const DesktopToolLimits kShort{.child = std::chrono::milliseconds(300)};

const char* kOwnEntry =
    "[Desktop Entry]\nType=Application\nName=Torvik\nExec=/usr/bin/torvik-mail %U\n"
    "MimeType=x-scheme-handler/mailto;message/rfc822;\n";

class DefaultMail : public qdx::test::DesktopEnv {
 protected:
  std::string status(const DesktopToolLimits& l = kLimits) { return default_mail_status(l)["state"]; }
  // Folds success and failure into one string, the failure marked with "err ", so a single
  // comparison checks both which one it was and its text.
  std::string set_answer(std::optional<std::string> kind, const DesktopToolLimits& l = kLimits) {
    auto r = default_mail_set(kind, l);
    return r ? *r : "err " + r.error();
  }
};

TEST_F(DefaultMail, FindOwnEntry) {
  // The program's file name is enough for a match, whatever its folder. Blanks and CRLF around
  // keys and values are tolerated, doubled quotes are not. Of a repeated key the last one counts,
  // so a later MimeType without mailto undoes an earlier match.
  struct Case {
    const char* what;
    std::string text;
    bool match;
  } cases[] = {
      {"same path", kOwnEntry, true},
      {"other folder, same file name", "Exec=\"/opt/x/torvik-mail\" --x\nMimeType=x-scheme-handler/mailto\n", true},
      {"CRLF, blanks, quoted", "  Exec=  \"\"/usr/bin/torvik-mail\"\"  %U \r\n MimeType = ;x-scheme-handler/mailto ; \r\n",
       false},
      {"CRLF and blanks", "  Exec=/usr/bin/torvik-mail  %U \r\n MimeType=text/plain; x-scheme-handler/mailto ;\r\n", true},
      {"last MimeType decides", "Exec=/usr/bin/torvik-mail\nMimeType=x-scheme-handler/mailto;\nMimeType=text/plain;\n",
       false},
      {"last Exec decides", "Exec=/usr/bin/torvik-mail\nExec=/usr/bin/other\nMimeType=x-scheme-handler/mailto;\n",
       false},
      {"no mailto", "Exec=/usr/bin/torvik-mail\nMimeType=message/rfc822;\n", false},
      {"invalid UTF-8", "Exec=/usr/bin/torvik-mail\nMimeType=x-scheme-handler/mailto;\nName=\xFF\n", false},
  };
  for (const auto& c : cases) {
    fs::path dir = root_ / "case";
    // Emptied for each case, so a match can only come from the text just written.
    fs::remove_all(dir);
    write(dir / "t.desktop", c.text);
    EXPECT_EQ(find_own_desktop_entry_in({dir}, "/usr/bin/torvik-mail").has_value(), c.match) << c.what;
  }
}

TEST_F(DefaultMail, SearchOrderAndSkippedFiles) {
  fs::path user = root_ / "data/applications", sys = root_ / "sys/applications";
  // Decoys in the folder that is searched first: a name that is nothing but the suffix, an entry
  // one level deeper and a wrong suffix. None of them may win over the system entry.
  write(user / ".desktop", kOwnEntry);
  write(user / "sub/deep.desktop", kOwnEntry);
  write(user / "own.desktop.bak", kOwnEntry);
  // Opening a FIFO for reading blocks until a writer appears, so the search has to skip it by its
  // type or this test would hang.
  ASSERT_EQ(::mkfifo((user / "fifo.desktop").c_str(), 0644), 0);
  write(sys / "torvik-mail.desktop", kOwnEntry);
  EXPECT_EQ(application_folders(), (std::vector<fs::path>{user, sys}));
  EXPECT_EQ(find_own_desktop_entry_in(application_folders(), "/usr/bin/torvik-mail"), "torvik-mail.desktop");
  // The same entry in the user's folder now goes before the system one.
  write(user / "mine.desktop", kOwnEntry);
  EXPECT_EQ(find_own_desktop_entry_in(application_folders(), "/usr/bin/torvik-mail"), "mine.desktop");
  // A path ending in a slash has no file name, so there is nothing an entry could match.
  EXPECT_EQ(find_own_desktop_entry_in(application_folders(), "/usr/bin/"), std::nullopt);

  unset("XDG_DATA_HOME");
  set("XDG_DATA_DIRS", "");
  // With XDG_DATA_HOME unset the folder below HOME is used, and an empty XDG_DATA_DIRS counts as
  // unset and gives the two standard folders.
  EXPECT_EQ(application_folders(), (std::vector<fs::path>{root_ / "home/.local/share/applications",
                                                          "/usr/local/share/applications", "/usr/share/applications"}));
  set("XDG_DATA_DIRS", ":/a::/b:");
  unset("HOME");
  // Without HOME the user's folder is left out, and the empty elements in ":/a::/b:" are skipped.
  EXPECT_EQ(application_folders(), (std::vector<fs::path>{"/a/applications", "/b/applications"}));
}

// The real xdg-mime in the temporary home.
TEST_F(DefaultMail, StatusAndSetWithRealXdgMime) {
  // The program path stands in for an installed copy: its file name is the
  // one the system entry names.
  set("APPIMAGE", "/opt/elsewhere/torvik-mail");
  EXPECT_EQ(status(), "unknown");
  // xdg-mime only names an entry whose program exists.
  auto exe = tool("torvik-mail", "true");
  write(root_ / "sys/applications/torvik-mail.desktop",
        "[Desktop Entry]\nType=Application\nName=Torvik\nExec=" + exe.string() +
            " %U\nMimeType=x-scheme-handler/mailto;message/rfc822;\n");
  write(root_ / "sys/applications/other.desktop",
        "[Desktop Entry]\nType=Application\nName=O\nExec=" + exe.string() + " %u\nMimeType=x-scheme-handler/mailto;\n");
  // No kind means the mail types only, mailto and message/rfc822. The calendar and contact types
  // wait for "files", which the missing text/calendar below confirms.
  EXPECT_EQ(set_answer(std::nullopt), "set");
  EXPECT_EQ(status(), "default");
  std::string mimeapps = read(root_ / "config/mimeapps.list");
  EXPECT_NE(mimeapps.find("x-scheme-handler/mailto=torvik-mail.desktop"), std::string::npos) << mimeapps;
  EXPECT_NE(mimeapps.find("message/rfc822=torvik-mail.desktop"), std::string::npos) << mimeapps;
  EXPECT_EQ(mimeapps.find("text/calendar"), std::string::npos) << mimeapps;
  EXPECT_EQ(set_answer("files"), "set");
  mimeapps = read(root_ / "config/mimeapps.list");
  for (const char* t : {"text/calendar", "text/vcard", "text/x-vcard"})
    EXPECT_NE(mimeapps.find(std::string(t) + "=torvik-mail.desktop"), std::string::npos) << t;
  // Nothing was written into the system folder or the user's.
  EXPECT_FALSE(fs::exists(root_ / "data/applications/quendarimox-app.desktop"));

  // The default is changed behind the program's back. The status has to follow, so it can't rest
  // on what was set earlier.
  ASSERT_EQ(std::system(("xdg-mime default other.desktop x-scheme-handler/mailto"
                         " >/dev/null 2>&1")),
            0);
  EXPECT_EQ(status(), "other");
}

TEST_F(DefaultMail, AppImageWithoutEntryWritesOneGLibCanRead) {
  // Every character the Exec quoting and the key-file escape must carry
  // ("%" no entry can carry: GLib looks for the program under its
  // unexpanded name; see FailuresOfSet).
  fs::path dir = root_ / "it's \"$HOME\" \\n `x`";
  fs::create_directories(dir);
  const std::string appimage = (dir / "Quendarimox.AppImage").string();
  set("APPIMAGE", appimage);
  // The AppImage records how it was started.
  write(appimage, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$HOME/started\"\n");
  ::chmod(appimage.c_str(), 0755);
  // Both scripts append to one file, so the order of the two calls can be checked as well as their
  // arguments: the database is refreshed before the default is set.
  tool("xdg-mime", "printf '%s\\n' \"$*\" >> \"$HOME/calls\"");
  tool("update-desktop-database", "printf 'udd %s\\n' \"$1\" >> \"$HOME/calls\"");
  EXPECT_EQ(set_answer("files"), "set");
  fs::path entry = root_ / "data/applications/quendarimox-app.desktop";
  EXPECT_EQ(read(root_ / "home/calls"), "udd " + (root_ / "data/applications").string() +
                                            "\ndefault quendarimox-app.desktop text/calendar text/vcard text/x-vcard\n");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << read(entry);
  // A list of one element on the stack; nothing has to be freed.
  GList uris{const_cast<char*>("mailto:a@b.example"), nullptr, nullptr};
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error)) << error->message;
  g_object_unref(info);
  // The launch returns before the program has run. This waits up to 500 times 10 ms, five seconds,
  // for its file, and the pause after it gives the script time to finish writing.
  for (int i = 0; i < 500 && !fs::exists(root_ / "home/started"); ++i) ::usleep(10000);
  ::usleep(50000);
  // The first line is the path the program was started under, the second the address put in for
  // %U; both came through the quoting unchanged.
  EXPECT_EQ(read(root_ / "home/started"), appimage + "\nmailto:a@b.example\n");
}

TEST_F(DefaultMail, FailuresOfSet) {
  // Not an AppImage, no entry: nothing written.
  EXPECT_EQ(set_answer(std::nullopt), "err Keine .desktop-Datei gefunden");
  EXPECT_FALSE(fs::exists(root_ / "data/applications"));

  set("APPIMAGE", "/opt/q/Quendarimox.AppImage");
  // Either variable is enough to find the user's data folder, so both have to go.
  unset("XDG_DATA_HOME");
  unset("HOME");
  EXPECT_EQ(set_answer(std::nullopt), "err Kein Benutzerordner");
  set("XDG_DATA_HOME", root_ / "data");

  set("APPIMAGE", "/opt/q/line\nbreak");
  // A line break would end the Exec line early. The path is refused before even the folder is
  // made.
  EXPECT_EQ(set_answer(std::nullopt), "err Programmpfad enthält Steuerzeichen");
  EXPECT_FALSE(fs::exists(root_ / "data/applications"));

  // GIO, which opens mail links on most desktops, refuses the entry such a
  // path would get, though the program is there: no "set" for it.
  fs::path odd = root_ / "100% sicher/Quendarimox.AppImage";
  write(odd, "#!/bin/sh\n");
  ::chmod(odd.c_str(), 0755);
  write(root_ / "probe.desktop", desktop_entry_text(odd.string()));
  // Asks GLib itself, to show that the refusal below has a ground: a null result means it would
  // not load an entry for this path.
  GDesktopAppInfo* probe = g_desktop_app_info_new_from_filename((root_ / "probe.desktop").c_str());
  EXPECT_EQ(probe, nullptr);
  if (probe) g_object_unref(probe);
  // Leaves a trace if it is run at all; the missing "calls" file below proves that the refusal
  // comes before any tool is started.
  tool("xdg-mime", "echo \"$*\" >> '" + (root_ / "calls").string() + "'");
  set("APPIMAGE", odd);
  EXPECT_EQ(set_answer(std::nullopt), "err Programmpfad enthält ein Prozentzeichen");
  EXPECT_FALSE(fs::exists(root_ / "data/applications"));
  EXPECT_FALSE(fs::exists(root_ / "calls"));
  // Taken away again so that the missing-program case further down really finds none.
  fs::remove(root_ / "bin/xdg-mime");
  set("APPIMAGE", "/opt/q/Quendarimox.AppImage");

  // A plain file in place of the data folder makes creating the folders below it fail with error
  // 20.
  write(root_ / "blocker", "");
  set("XDG_DATA_HOME", root_ / "blocker");
  EXPECT_EQ(set_answer(std::nullopt), "err Not a directory (os error 20)");
  set("XDG_DATA_HOME", root_ / "data");

  // xdg-mime missing: the entry stays written.
  set("PATH", root_ / "bin");
  EXPECT_EQ(set_answer(std::nullopt), "err No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(root_ / "data/applications/quendarimox-app.desktop"));

  tool("xdg-mime", "exit 4");
  EXPECT_EQ(set_answer(std::nullopt), "err xdg-mime meldet einen Fehler");
  // A hang, also of a grandchild holding the streams: killed at the limit.
  tool("xdg-mime", "/bin/sleep 30 & wait");
  // PATH holds only root_/bin by now, which is why the hanging script names /bin/sleep in full.
  EXPECT_EQ(set_answer(std::nullopt, kShort), "err xdg-mime meldet einen Fehler");
}

TEST_F(DefaultMail, StatusFromOddToolOutput) {
  // The first line that is not blank decides, with its blanks cut off, so a later "other.desktop"
  // has no say. A failed exit or a hang gives "unknown" even if the right name was printed, and a
  // stray byte FF makes it a different name.
  struct Case {
    const char* script;
    const char* state;
  } cases[] = {
      {"printf '\\n  \\n quendarimox-app.desktop \\nother.desktop\\n'", "default"},
      {"echo other.desktop", "other"},
      {"echo quendarimox-app.desktop; exit 1", "unknown"},
      {"printf '\\n\\n'", "unknown"},
      {"printf 'quendarimox-app.desktop\\377\\n'", "other"},
      {"echo quendarimox-app.desktop; sleep 30 & wait", "unknown"},
  };
  for (const auto& c : cases) {
    tool("xdg-mime", c.script);
    EXPECT_EQ(status(kShort), c.state) << c.script;
  }
  fs::remove(root_ / "bin/xdg-mime");
  set("PATH", root_ / "bin");
  // A missing xdg-mime is no error for the status, only "unknown".
  EXPECT_EQ(status(), "unknown");
}

TEST_F(DefaultMail, CommandsThroughTheDispatcher) {
  auto rows = qdx::desktop::default_mail::command_rows();
  tool("xdg-mime", "echo quendarimox-app.desktop");
  EXPECT_EQ(call(rows, "default_mail_status"), R"(ok {"platform":"linux","state":"default","canSet":true})");
  EXPECT_EQ(call(rows, "default_mail_mapi", {{"action", "senden"}}), "err nicht unterstützt");
  // The argument is checked before the command says that it is not supported, so leaving it out
  // gives a different failure.
  EXPECT_NE(call(rows, "default_mail_mapi").find("missing required key action"), std::string::npos);
  EXPECT_EQ(call(rows, "default_mail_set", {{"kind", nullptr}}), "err Keine .desktop-Datei gefunden");
  // A null kind is accepted as none given, while a number is an argument error. Only the start of
  // the message is compared.
  EXPECT_EQ(call(rows, "default_mail_set", {{"kind", 3}}).rfind("err invalid args `kind` for command `default_mail_set`", 0),
            0u);
  // The bundle's value is left out of the comparison; the next test covers its values.
  EXPECT_EQ(call(rows, "desktop_info").rfind(R"(ok {"os":"linux","bundle":)", 0), 0u);
}

TEST(DesktopInfo, EveryKind) {
  using qdx::config::BundleKind;
  EXPECT_EQ(desktop_info(std::nullopt).dump(), R"({"os":"linux","bundle":null})");
  EXPECT_EQ(desktop_info(BundleKind::Rpm).dump(), R"({"os":"linux","bundle":"rpm"})");
  EXPECT_EQ(desktop_info(BundleKind::Deb).dump(), R"({"os":"linux","bundle":"deb"})");
  EXPECT_EQ(desktop_info(BundleKind::AppImage).dump(), R"({"os":"linux","bundle":"appimage"})");
  // The "os" field does not follow the bundle kind: it says "linux" even for msi and nsis.
  EXPECT_EQ(desktop_info(BundleKind::Msi).dump(), R"({"os":"linux","bundle":"msi"})");
  EXPECT_EQ(desktop_info(BundleKind::Nsis).dump(), R"({"os":"linux","bundle":"nsis"})");
  EXPECT_EQ(qdx::config::parse_bundle_kind("app"), std::nullopt);
}

}  // namespace
