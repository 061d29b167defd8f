// Which tool a capture picks, with which arguments, and how the portal's
// answer names a file; no program runs here.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/snip/capture.h"
#include "desktop/snip/portal.h"

namespace qdx::desktop::snip {
namespace {

namespace fs = std::filesystem;

// Turns the pick into text so that a failed comparison shows names instead of enum numbers. No
// tool found gives "none". The switch has no default, so a compiler that warns about unhandled
// enumerators can point here when a tool is added.
const char* name_of(std::optional<Tool> t) {
  if (!t) return "none";
  switch (*t) {
    case Tool::GnomeScreenshot: return "gnome-screenshot";
    case Tool::Spectacle: return "spectacle";
    case Tool::Flameshot: return "flameshot";
    case Tool::Grim: return "grim";
  }
  return "?";
}

class FindTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart; the remove_all after it
    // clears what an ended process with the same id left behind.
    dir_ = fs::temp_directory_path() / ("qdx-snip-tools-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (const char* d : {"a", "b", "e", "cwd"}) fs::create_directories(dir_ / d);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void file(const std::string& rel, mode_t mode = 0755) {
    // The unnamed stream closes at the end of this statement, so the file is complete before chmod
    // gives it the exact mode, whatever the umask.
    std::ofstream(dir_ / rel) << "#!/bin/sh\n";
    ::chmod((dir_ / rel).c_str(), mode);
  }
  std::string path(std::initializer_list<const char*> entries) {
    std::string out;
    // The colon goes in only between entries: a leading one would be an empty entry, which means
    // the working directory. An empty list gives an empty PATH.
    for (const char* e : entries) out += (out.empty() ? "" : ":") + (dir_ / e).string();
    return out;
  }
  fs::path dir_;
};

TEST_F(FindTool, OrderByDesktopAndPrograms) {
  file("a/spectacle");
  file("a/grim");
  file("b/slurp");
  file("b/flameshot", 0644);  // not executable still counts
  fs::create_directories(dir_ / "a/gnome-screenshot");  // a folder does not
  fs::create_symlink(dir_ / "b/flameshot", dir_ / "a/link-target");
  const std::string ab = path({"a", "b"});
  const std::string a_only = path({"a"});
  // For sway, grim lies in a and slurp in b, so the pair may be spread over two PATH entries. With
  // a alone slurp is gone, and hyprland falls back to spectacle.
  struct Case {
    const char* desktop;
    std::string path_env;
    const char* want;
  } cases[] = {
      {"kde", ab, "spectacle"},
      {"sway", ab, "grim"},
      {"hyprland", a_only, "spectacle"},  // grim without slurp does not count; flameshot is not in a
      {"niri", path({"b"}), "flameshot"},
      {"", ab, "spectacle"},  // no gnome-screenshot file: a folder of that name is not one
      {"x-cinnamon", ab, "spectacle"},
      {"", "", "none"},
      {"", path({"b"}), "flameshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + " / " + c.path_env);
    EXPECT_STREQ(name_of(find_tool(c.desktop, c.path_env)), c.want);
  }
}

// An empty PATH entry stands for the working directory; links are followed.
TEST_F(FindTool, EmptyEntryAndLinks) {
  file("cwd/gnome-screenshot");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. The checks below are EXPECTs, which do not
  // return early, so it is put back before TearDown deletes the folder.
  fs::current_path(dir_ / "cwd");
  EXPECT_STREQ(name_of(find_tool("", ":" + path({"e"}))), "gnome-screenshot");
  EXPECT_STREQ(name_of(find_tool("", path({"e"}) + ":")), "gnome-screenshot");
  // Still inside cwd, but without an empty entry the program there must not be found.
  EXPECT_STREQ(name_of(find_tool("", path({"e"}))), "none");
  fs::current_path(before);
  fs::create_symlink(dir_ / "cwd/gnome-screenshot", dir_ / "b/gnome-screenshot");
  // A dangling link does not count as a program, so the search passes it by and takes
  // gnome-screenshot through the good link in b.
  fs::create_symlink(dir_ / "missing", dir_ / "a/spectacle");
  EXPECT_STREQ(name_of(find_tool("kde", path({"a", "b"}))), "gnome-screenshot");
}

TEST(SnipDesktop, TextAndPortalFirst) {
  // Only ASCII letters are lowered, so Ä keeps its case. A value that is not UTF-8 gives the same
  // empty text as an unset variable, and the empty text does not put the portal first.
  struct Case {
    const char* value;  // null: unset
    const char* text;
    bool portal;
  } cases[] = {
      {"ubuntu:GNOME", "ubuntu:gnome", true}, {"KDE", "kde", false},         {"X-Cinnamon", "x-cinnamon", true},
      {"Unity", "unity", true},               {"Pantheon", "pantheon", true}, {nullptr, "", false},
      {"\xff" "GNOME", "", false},            {"ÄGNOME", "Ägnome", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    c.value ? ::setenv("XDG_CURRENT_DESKTOP", c.value, 1) : ::unsetenv("XDG_CURRENT_DESKTOP");
    EXPECT_EQ(desktop_text(), c.text);
    EXPECT_EQ(portal_first(desktop_text()), c.portal);
  }
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

TEST(SnipTools, Arguments) {
  using V = std::vector<std::string>;
  // The output file comes last in each of these lists. SnipEnv's scripted tools depend on that, as
  // they take their last argument for the file to write.
  EXPECT_EQ(screenshot_tool_args("gnome-screenshot", "/f.png"), (V{"-a", "-f", "/f.png"}));
  EXPECT_EQ(screenshot_tool_args("spectacle", "/f.png"), (V{"-r", "-b", "-n", "-o", "/f.png"}));
  EXPECT_EQ(screenshot_tool_args("flameshot", "/f.png"), (V{"gui", "-p", "/f.png"}));
  EXPECT_EQ(screenshot_tool_args("grim", "/f.png"), (V{"-a", "-f", "/f.png"}));
}

TEST(PortalUri, LocalAbsolutePathsOnly) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///tmp/shot.png", "/tmp/shot.png"},
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file:///tmp/%zz%4", "/tmp/%zz%4"},
      {"file:///%41%6a%2F", "/Aj/"},
      {"file:///%", "/%"},
      {"file:///a%2", "/a%2"},
      {"file:///x%FF", "/x\xEF\xBF\xBD"},
      {"file:///", "/"},
      {"file://host/tmp/x", std::nullopt},
      {"file://", std::nullopt},
      {"file:/tmp/x", std::nullopt},
      {"FILE:///tmp/x", std::nullopt},
      {"https:///tmp/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(portal_uri_path(c.uri), c.path);
  }
}

TEST(PortalRequest, TokenAndPath) {
  EXPECT_EQ(portal_handle_token(7), "qdx_" + std::to_string(::getpid()) + "_7");
  // The bus name loses its leading colons and its dots become underscores: :1.42 turns into 1_42.
  // The portal forms the same path from sender and token, so a different result would mean
  // listening for the answer on the wrong object.
  EXPECT_EQ(portal_request_path(":1.42", "qdx_5_0"), "/org/freedesktop/portal/desktop/request/1_42/qdx_5_0");
  EXPECT_EQ(portal_request_path("::1.2.3", "t"), "/org/freedesktop/portal/desktop/request/1_2_3/t");
}

}  // namespace
}  // namespace qdx::desktop::snip
