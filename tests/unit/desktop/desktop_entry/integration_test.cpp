/*
 * Runs the desktop integration against a temporary home and checks which file manager actions and
 * desktop entries it leaves behind. The function under test takes its folders, program path and
 * search path from an IntegrationEnv, so a test changes that struct and calls run() again to act
 * out the next start. It reports nothing back, so results are read from the files, their modes and
 * the calls recorded by scripts standing in for tools. Later tests read the files back with GLib
 * and start the program through them, to prove that odd paths survive the quoting.
 */
#include "desktop/desktop_entry/integration.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "desktop/desktop_entry/commands.h"
#include "desktop/desktop_entry/send_actions.h"
#include "desktop/files/entry_text.h"
#include "unit/desktop/desktop_env.h"

namespace {

namespace fs = std::filesystem;
using namespace qdx::desktop;
using namespace qdx::desktop::desktop_entry;
using namespace qdx::desktop::files;

const qdx::desktop::files::DesktopToolLimits kLimits{.child = std::chrono::milliseconds(2000)};

class Integration : public qdx::test::DesktopEnv {
 protected:
  void SetUp() override {
    // The base class has to go first: root_ and the folders below it come from there.
    DesktopEnv::SetUp();
    fs::create_directories(root_ / "fm");
    env_.home = root_ / "home";
    env_.data = root_ / "data";
    env_.config = root_ / "config";
    env_.program = "/opt/quendarimox/torvik-mail";
    // The only folder searched for file managers, so those installed on the test machine have no
    // influence.
    env_.path_var = (root_ / "fm").string();
  }
  // A file manager "installed" as a plain file; the executable bit is not
  // what counts.
  void manager(const char* name) { write(root_ / "fm" / name, ""); }
  fs::path nautilus() { return root_ / "data/nautilus/scripts" / kSendActionName; }
  fs::path caja() { return root_ / "config/caja/scripts" / kSendActionName; }
  fs::path nemo() { return root_ / "data/nemo/actions/quendarimox-senden.nemo_action"; }
  fs::path dolphin() { return root_ / "data/kio/servicemenus/quendarimox-senden.desktop"; }
  fs::path entry() { return root_ / "data/applications/quendarimox-app.desktop"; }
  // A missing file gives 0, so comparing with an expected mode fails instead of passing by
  // accident.
  static mode_t mode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  void run() { install_desktop_integration(env_, kLimits); }
  // The order in each expected list is nautilus, caja, nemo, dolphin.
  std::vector<bool> written() {
    return {fs::exists(nautilus()), fs::exists(caja()), fs::exists(nemo()), fs::exists(dolphin())};
  }

  IntegrationEnv env_;
};

TEST_F(Integration, OnlyInstalledManagersGetTheirFile) {
  manager("dolphin");
  run();
  EXPECT_EQ(written(), (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(mode(dolphin()), 0755u);
  EXPECT_EQ(read(dolphin()), service_menu(env_.program));

  // Found in a later PATH element, and an empty element is the current folder.
  fs::create_directories(root_ / "cwd");
  write(root_ / "cwd/nemo", "");
  fs::create_directories(root_ / "fm2/caja");  // a folder is not the program
  // The first element holds only a folder named caja, the second the dolphin file from before, and
  // the "::" at the end adds empty elements, which lead to nemo in the current folder.
  env_.path_var = (root_ / "fm2").string() + ":" + (root_ / "fm").string() + "::";
  fs::path old = fs::current_path();
  fs::current_path(root_ / "cwd");
  run();
  // The current folder belongs to the whole process, so it is put back right after the run.
  fs::current_path(old);
  EXPECT_EQ(written(), (std::vector<bool>{false, false, true, true}));
  // Unlike the scripts and the service menu, the nemo action gets no executable bit.
  EXPECT_EQ(mode(nemo()) & 0111, 0u);

  env_.path_var.reset();
  // Files from earlier runs are not removed by a later one and would still count as written, so
  // they are cleared by hand.
  fs::remove_all(root_ / "data");
  run();
  EXPECT_EQ(written(), (std::vector<bool>{false, false, false, false}));
}

TEST_F(Integration, SecondRunWritesNothingButMendsModes) {
  for (const char* m : {"nautilus", "caja", "nemo", "dolphin"}) manager(m);
  run();
  EXPECT_EQ(written(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(read(nautilus()), send_script(env_.program));
  EXPECT_EQ(read(caja()), send_script(env_.program));
  // The nemo action is left out because it is not meant to be executable.
  for (const auto& p : {nautilus(), caja(), dolphin()}) ::chmod(p.c_str(), 0600);
  const auto before = fs::last_write_time(nautilus());
  ::usleep(20000);
  run();
  // The pause before the run makes a rewrite show up as a later time; an equal time means that the
  // content was compared and left alone.
  EXPECT_EQ(fs::last_write_time(nautilus()), before);
  for (const auto& p : {nautilus(), caja(), dolphin()}) EXPECT_EQ(mode(p), 0755u) << p;

  // A moved program is written on the next start; a longer old file too.
  env_.program = "/opt/neu/torvik-mail";
  write(nemo(), nemo_action(env_.program) + "extra");
  run();
  EXPECT_EQ(read(nautilus()), send_script(env_.program));
  // The old file began with exactly the new text, so comparing only the beginning, or writing
  // without cutting the rest off, would leave "extra" in place.
  EXPECT_EQ(read(nemo()), nemo_action(env_.program));
}

TEST_F(Integration, AFailedWriteGoesOnWithTheNext) {
  for (const char* m : {"nautilus", "caja"}) manager(m);
  // The scripts folder can't be made below a plain file, so the nautilus step fails. The caja file
  // must still be written.
  write(root_ / "data/nautilus", "a file where the folder should be");
  run();
  EXPECT_EQ(written(), (std::vector<bool>{false, true, false, false}));
}

TEST_F(Integration, NothingForDevelopmentBuildsOrControlCharacters) {
  for (const char* m : {"nautilus", "caja", "nemo", "dolphin"}) manager(m);
  env_.appimage = true;
  // An existing entry would normally be brought up to date for an AppImage, so "old" shows that
  // this step is skipped as well.
  write(entry(), "old");
  // Two build folders, then paths with a line break, a tab, DEL and U+0085, a control character
  // that takes two bytes in UTF-8.
  for (const char* p : {"/home/u/src/target/debug/torvik-mail", "/x/target/release/torvik-mail",
                        "/opt/a\nb/torvik-mail", "/opt/a\tb", "/opt/\x7F", "/opt/\xC2\x85"}) {
    env_.program = p;
    run();
    EXPECT_EQ(written(), (std::vector<bool>{false, false, false, false})) << p;
    EXPECT_EQ(read(entry()), "old");
  }
}

TEST_F(Integration, AppImageEntryIsKeptCurrentNeverMade) {
  tool("update-desktop-database", "printf '%s\\n' \"$*\" >> \"$HOME/calls\"");
  env_.appimage = true;
  env_.path_var.reset();
  run();
  // Without an entry the run neither makes one nor refreshes the database; from here on the test
  // supplies the entry itself.
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(root_ / "home/calls"));

  write(entry(), "[Desktop Entry]\nExec=/old/path %U\n");
  run();
  EXPECT_EQ(read(entry()), desktop_entry_text(env_.program));
  // One line for one refresh. The script appends, so a second call would show as a second line.
  EXPECT_EQ(read(root_ / "home/calls"), (root_ / "data/applications").string() + "\n");
  run();  // equal now: no second refresh
  EXPECT_EQ(read(root_ / "home/calls"), (root_ / "data/applications").string() + "\n");

  // GIO would refuse the entry for a path holding "%": the old one stays.
  const std::string before = env_.program;
  env_.program = "/opt/100%/Quendarimox.AppImage";
  run();
  EXPECT_EQ(read(entry()), desktop_entry_text(before));
  env_.program = before;

  // A hanging refresh is ended at the limit.
  tool("update-desktop-database", "/bin/sleep 30 & wait");
  write(entry(), "stale");
  // The script would hang for 30 seconds. The entry is current afterwards all the same, so a
  // failed refresh does not undo the write.
  install_desktop_integration(env_, {.child = std::chrono::milliseconds(200)});
  EXPECT_EQ(read(entry()), desktop_entry_text(env_.program));
}

TEST_F(Integration, AFailedRewriteKeepsTheOldEntryWhole) {
  env_.appimage = true;
  env_.path_var.reset();
  const std::string old = "[Desktop Entry]\nExec=/old/path %U\n";
  write(entry(), old);
  // A file-size limit stands in for a full disk.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Ignored, because by default the signal for exceeding the limit would end the test process
  // instead of letting the write fail.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Sixteen bytes are too few for an entry, so the write breaks off partway. The old entry was
  // written before the limit applied.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  run();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read(entry()), old);
  // Only the entry itself is left in its folder, no partial file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
}

// Read back the way the file managers' libraries read them: GKeyFile, then
// the Exec line split as GLib does, "%%" standing for "%".
std::vector<std::string> exec_argv(GKeyFile* kf, const char* group) {
  char* exec = g_key_file_get_string(kf, group, "Exec", nullptr);
  EXPECT_NE(exec, nullptr);
  // The check above does not stop the function, so a missing key has to return here before null
  // reaches the parser.
  if (!exec) return {};
  int argc = 0;
  char** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    std::string a, s = argv[i];
    for (std::size_t j = 0; j < s.size(); ++j) {
      // Skips the first of two percent signs, so "100%%" becomes "100%", while "%F" stays as it is
      // because no second sign follows.
      if (s[j] == '%' && j + 1 < s.size() && s[j + 1] == '%') ++j;
      a += s[j];
    }
    out.push_back(a);
  }
  // Both the argument array and the string from the key file belong to the caller and are freed
  // here.
  g_strfreev(argv);
  g_free(exec);
  return out;
}

TEST_F(Integration, OddPathsReadBackUnchanged) {
  for (const char* m : {"nautilus", "nemo", "dolphin"}) manager(m);
  // Holds both kinds of quotes, a dollar sign, a backslash, backticks, a percent sign, blanks and
  // a semicolon, the list separator in key files.
  fs::path dir = root_ / "it's \"$HOME\" \\$x `id` 100% a;b";
  fs::create_directories(dir);
  env_.program = (dir / "torvik mail").string();
  // The program records how it was started.
  write(env_.program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/started\"\n");
  ::chmod(env_.program.c_str(), 0755);
  run();

  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, dolphin().c_str(), G_KEY_FILE_NONE, nullptr));
  char* try_exec = g_key_file_get_string(kf, "Desktop Entry", "TryExec", nullptr);
  // TryExec is a plain path without field codes, so its "%" is not doubled and only the key-file
  // escape has to be undone.
  EXPECT_EQ(std::string(try_exec ? try_exec : ""), env_.program);
  g_free(try_exec);
  EXPECT_EQ(exec_argv(kf, "Desktop Action senden"), (std::vector<std::string>{env_.program, "--senden", "%F"}));
  g_key_file_free(kf);

  kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, nemo().c_str(), G_KEY_FILE_NONE, nullptr));
  EXPECT_EQ(exec_argv(kf, "Nemo Action"), (std::vector<std::string>{env_.program, "--senden", "%F"}));
  gsize n = 0;
  char** deps = g_key_file_get_string_list(kf, "Nemo Action", "Dependencies", &n, nullptr);
  // One element, although the path has a semicolon in it; left unescaped, it would split the path
  // into two dependencies.
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(std::string(deps[0]), env_.program);
  g_strfreev(deps);
  g_key_file_free(kf);

  // The send script as a file manager runs it.
  std::string cmd = "'" + nautilus().string() + "' 'a b.pdf' c.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Each file arrives as an argument of its own after --senden, and the blank in "a b.pdf" does
  // not split it.
  EXPECT_EQ(read(root_ / "home/started"), "--senden\na b.pdf\nc.txt\n");
}

TEST_F(Integration, AppImageEntryLaunchesThroughGLib) {
  // GLib looks the program up under its unexpanded name, so "%" is left
  // to the key-file test above.
  fs::path dir = root_ / "it's \"$HOME\" \\$x `id`";
  fs::create_directories(dir);
  env_.program = (dir / "Quendarimox.AppImage").string();
  env_.appimage = true;
  write(env_.program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/started\"\n");
  ::chmod(env_.program.c_str(), 0755);
  tool("update-desktop-database", "true");
  // The run only brings an existing entry up to date, so one has to be there first.
  write(entry(), "old");
  run();
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr) << read(entry());
  GList uris{const_cast<char*>("mailto:a@b.example"), nullptr, nullptr};
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error)) << error->message;
  g_object_unref(info);
  // Waits for text and not just for the file, since the shell creates the file before printf
  // writes to it. The limit is 500 times 10 ms, five seconds.
  for (int i = 0; i < 500 && read(root_ / "home/started").empty(); ++i) ::usleep(10000);
  ::usleep(50000);
  EXPECT_EQ(read(root_ / "home/started"), "mailto:a@b.example\n");
}

TEST(EntryText, Forms) {
  // Within single quotes only the quote itself needs care: it closes the string, adds an escaped
  // quote and opens the string again.
  EXPECT_EQ(shell_form("/opt/it's/app"), "'/opt/it'\\''s/app'");
  // Quoting rule first ("\$" for "$"), then the key-file escape doubles it.
  EXPECT_EQ(exec_form("/a\"b$c\\d`e%f"), "\"/a\\\\\"b\\\\$c\\\\\\\\d\\\\`e%%f\"");
  // A leading blank would be lost when the key file is read, so it becomes "\s"; a trailing one
  // may stay.
  EXPECT_EQ(string_escape(" a\\b "), "\\sa\\\\b ");
  EXPECT_TRUE(desktop_entry_text("/x").find("\nExec=\"/x\" %U\n") != std::string::npos);
  EXPECT_FALSE(has_control_character("/opt/ä ü/\xFF"));
  // The length is given because the text holds a zero byte, where a plain C string would end.
  EXPECT_TRUE(has_control_character(std::string("/a\0b", 4)));
}

TEST(QuickActions, Labels) {
  const std::string bad = "err Beschriftungen ungültig";
  // Exactly four labels are needed, each with at least one character that is neither blank nor
  // control. U+3000 counts as blank and U+0085 as control, while " \x01 x" passes because of its
  // "x".
  struct Case {
    qdx::shell::Json labels;
    std::string want;
  } cases[] = {
      {{"Senden", "Antworten", "Weiterleiten", "Archivieren"}, "ok null"},
      {{"a", "b", "c"}, bad},
      {{"a", "b", "c", "d", "e"}, bad},
      {{"a", "b", "c", " \t\u3000"}, bad},
      {{"a", "b", "c", "\x01\x7f\u0085"}, bad},
      {{"a", "b", "c", " \x01 x"}, "ok null"},
      {{"a", "b", "c", std::string(100, 'x')}, "ok null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qdx::test::DesktopEnv::call(qdx::desktop::desktop_entry::command_rows(), "quick_actions_set",
                                          {{"labels", c.labels}}),
              c.want)
        << c.labels.dump();
  // A label that is no string fails as an argument error, before the rule for the labels
  // themselves is applied.
  EXPECT_NE(qdx::test::DesktopEnv::call(qdx::desktop::desktop_entry::command_rows(), "quick_actions_set",
                                        {{"labels", {"a", 1, "c", "d"}}})
                .find("invalid args `labels`"),
            std::string::npos);
}

}  // namespace
