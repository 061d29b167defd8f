// The autostart entry in a temporary XDG_CONFIG_HOME: written whole with
// the one argument, removed again, and Exec values quoted by the
// desktop-entry rules.
#include "shell/modules/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unit/shell/modules/module_call.h"

namespace fs = std::filesystem;
using qdx::test::call;
using qdx::test::error_text;
using qdx::shell::Answer;
using qdx::shell::Json;

namespace {

// Each test points XDG_CONFIG_HOME at a temporary directory, builds a handler from an
// AutostartSettings, drives it through call() with enable, disable and is_enabled, and then looks
// at what is on disk. The variable belongs to the whole process, so a ConfigHome is made before
// the handler and must outlive its calls. The last test needs no directory and hands argument
// lists straight to desktop_exec_line.
struct ConfigHome : qdx::test::TempDir {
  ConfigHome() : TempDir("qdx-autostart") { ::setenv("XDG_CONFIG_HOME", path.c_str(), 1); }
  // The directory still exists here: the base's destructor runs after this body.
  ~ConfigHome() { ::unsetenv("XDG_CONFIG_HOME"); }
};

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt) {
  ConfigHome home;
  qdx::shell::modules::AutostartSettings s;
  s.args = {"--minimized"};
  s.program = "/usr/bin/torvik-mail";
  auto h = qdx::shell::modules::make_autostart_module(s);
  EXPECT_EQ(call(h, "is_enabled", Json::object()).value, false);
  EXPECT_EQ(call(h, "disable", Json::object()).kind, Answer::Kind::Ok);  // nothing there: fine

  ASSERT_EQ(call(h, "enable", Json::object()).kind, Answer::Kind::Ok);
  // The settings above give only the program and its arguments, so this name must not follow from
  // torvik-mail.
  fs::path file = home.path / "autostart" / "quendarimox.app.desktop";
  std::ifstream f(file);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Compared as a whole, so a key that is added, lost or moved fails too.
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quendarimox.app\n"
            "Comment=Quendarimox.app startup script\nExec=/usr/bin/torvik-mail --minimized\n"
            "StartupNotify=false\nTerminal=false\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(call(h, "is_enabled", Json::object()).value, true);
  // Enabling twice leaves one entry and no temporary file.
  ASSERT_EQ(call(h, "enable", Json::object()).kind, Answer::Kind::Ok);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path / "autostart"), fs::directory_iterator()), 1);

  ASSERT_EQ(call(h, "disable", Json::object()).kind, Answer::Kind::Ok);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call(h, "is_enabled", Json::object()).value, false);
}

TEST(Autostart, ALinkInPlaceIsReplacedNotFollowed) {
  ConfigHome home;
  fs::create_directories(home.path / "autostart");
  std::ofstream(home.path / "ziel") << "fremd";
  // The link leads to a file that exists, so a check that follows links would report the entry as
  // enabled, and a plain write would overwrite "fremd".
  fs::create_symlink(home.path / "ziel", home.path / "autostart" / "quendarimox.app.desktop");
  qdx::shell::modules::AutostartSettings s;
  s.program = "/usr/bin/torvik-mail";
  auto h = qdx::shell::modules::make_autostart_module(s);
  EXPECT_EQ(call(h, "is_enabled", Json::object()).value, false);
  ASSERT_EQ(call(h, "enable", Json::object()).kind, Answer::Kind::Ok);
  EXPECT_FALSE(fs::is_symlink(home.path / "autostart" / "quendarimox.app.desktop"));
  std::ifstream f(home.path / "ziel");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "fremd");
}

TEST(Autostart, AnEntryThatCannotBeWrittenIsAnError) {
  ConfigHome home;
  // A regular file in the folder's place stops root as well, which missing permissions would not.
  std::ofstream(home.path / "autostart") << "a file where the folder belongs";
  qdx::shell::modules::AutostartSettings s;
  s.program = "/usr/bin/torvik-mail";
  auto h = qdx::shell::modules::make_autostart_module(s);
  EXPECT_TRUE(error_text(call(h, "enable", Json::object())).starts_with("Autostart-Ordner fehlt")) ;
}

TEST(Autostart, ExecValuesAreQuoted) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* line;
  };
  // Quoting and the escaping of string values apply one after the other: the backslash in a\b
  // becomes two inside the quotes, then four in the file. A percent sign is doubled because a
  // single one starts a field code, and needs no quotes.
  const std::vector<Case> cases = {
      {"plain", {"/usr/bin/torvik-mail", "--minimized"}, "/usr/bin/torvik-mail --minimized"},
      {"space in the path", {"/opt/Mein Programm/app", "--minimized"}, "\"/opt/Mein Programm/app\" --minimized"},
      {"percent doubled", {"/opt/100%/app"}, "/opt/100%%/app"},
      {"quote and dollar escaped", {"/opt/a\"b$c/app"}, "\"/opt/a\\\\\"b\\\\$c/app\""},
      {"backslash escaped twice", {"/opt/a\\b"}, "\"/opt/a\\\\\\\\b\""},
      {"empty argument kept", {"/app", ""}, "/app \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(qdx::shell::modules::desktop_exec_line(c.argv), c.line) << c.name;
}

}  // namespace
