/*
 * Checks how the desktop's colour preference is read at start-up: first the parsing of the reply
 * text alone, then the whole probe, which runs a tool named gdbus. The fixture puts a directory of
 * its own first on PATH and writes a shell script there as that tool, so each row decides what the
 * probe gets to see. Whatever goes wrong, be it a bad status, odd bytes, too much output, a hang
 * or a missing tool, must come out as "not dark".
 */
#include "desktop/appearance/appearance.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>


namespace fs = std::filesystem;
using namespace qdx;
using namespace qdx::desktop::appearance;

namespace {

TEST(ParseColorSchemeReply, Table) {
  struct Row {
    const char* reply;
    ColorScheme expected;
  };
  // The number after the first "uint32" decides: 1 is dark, 2 light, anything else none. White
  // space before it is optional, and all digits are read, so "uint321" is dark but "uint32 12" is
  // none.
  const Row rows[] = {
      {"(<<uint32 1>>,)\n", ColorScheme::Dark},
      {"(<uint32 1>,)", ColorScheme::Dark},
      {"(<<uint32 2>>,)\n", ColorScheme::Light},
      {"(<<uint32 0>>,)\n", ColorScheme::None},
      {"(<<uint32 3>>,)", ColorScheme::None},
      {"uint32\t\u00a0 1", ColorScheme::Dark},  // Unicode white space is skipped
      {"uint32 0001", ColorScheme::Dark},
      {"uint321", ColorScheme::Dark},
      {"uint32 12", ColorScheme::None},
      {"(<<int32 1>>,)", ColorScheme::None},
      {"(<<uint32 x1>>,)", ColorScheme::None},
      {"", ColorScheme::None},
      {"uint32 4294967297", ColorScheme::None},  // 2^32 + 1 must not wrap to 1
      {"uint32 99999999999999999999", ColorScheme::None},
      {"uint32 2 uint32 1", ColorScheme::Light},  // the first one counts
  };
  for (const auto& r : rows) EXPECT_EQ(parse_color_scheme_reply(r.reply), r.expected) << r.reply;
}

// A fake gdbus first on PATH.
class ReadColorScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    std::string t = (fs::temp_directory_path() / "qdx-gdbus-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    dir_ = ::mkdtemp(t.data());
    ::setenv("PATH", (dir_.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    // An unset PATH is restored as unset, not as empty.
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void fake_gdbus(const std::string& body) {
    fs::path p = dir_ / "gdbus";
    // The stream is a temporary, so the script is written out and closed before it is made
    // executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
  }

  fs::path dir_;
  std::optional<std::string> old_path_;
};

TEST_F(ReadColorScheme, AnswersOfTheTool) {
  const std::string args =
      "call --session --timeout 1 --dest org.freedesktop.portal.Desktop --object-path "
      "/org/freedesktop/portal/desktop --method org.freedesktop.portal.Settings.Read "
      "org.freedesktop.appearance color-scheme";
  struct Row {
    const char* what;
    std::string script;
    bool dark;
  };
  // In the first row "$*" joins the arguments with spaces; any difference exits with 3 and the row
  // fails. In the last, 70000 blanks would be skipped as white space, so only the size bound keeps
  // the answer from being dark.
  const Row rows[] = {
      {"dark, exact arguments", "[ \"$*\" = \"" + args + "\" ] || exit 3\necho '(<<uint32 1>>,)'", true},
      {"light", "echo '(<<uint32 2>>,)'", false},
      {"no preference", "echo '(<<uint32 0>>,)'", false},
      {"failure status", "echo '(<<uint32 1>>,)'; exit 1", false},
      {"output not UTF-8", "printf '\\377(<<uint32 1>>,)'", false},
      {"stdin is empty", "read x && exit 1; echo 'uint32 1'", true},
      {"reply past the size bound", "head -c 70000 /dev/zero | tr '\\0' ' '; echo 'uint32 1'", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fake_gdbus(r.script);
    EXPECT_EQ(read_color_scheme(ColourProbeLimits{}), r.dark);
  }
}

TEST_F(ReadColorScheme, OverstayingToolIsNotDark) {
  // The limit of 200 ms is far below the scripts' 5 s. Without it the first script would in the
  // end answer dark.
  ColourProbeLimits t;
  t.max = std::chrono::milliseconds(200);
  t.poll = std::chrono::milliseconds(5);
  struct Row {
    const char* what;
    const char* script;
  };
  const Row rows[] = {
      // The shell and its sleeping child, which holds the pipe, are killed.
      {"tool hangs", "sleep 5; echo 'uint32 1'"},
      // The answer came, but a helper left behind keeps the pipe open.
      {"helper holds the pipe", "echo 'uint32 1'; sleep 5 &"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fake_gdbus(r.script);
    EXPECT_FALSE(read_color_scheme(t));
  }
}

TEST_F(ReadColorScheme, MissingToolIsNotDark) {
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now holds only the fixture's empty directory, so no gdbus can be found, not even an
  // installed one.
  EXPECT_FALSE(read_color_scheme(ColourProbeLimits{}));
}

}  // namespace
