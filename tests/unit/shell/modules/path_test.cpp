// Path rules of the path module and the menu-text marks, as tables.
#include <gtest/gtest.h>

#include "shell/modules/menu.h"
#include "shell/modules/path.h"

namespace {

using namespace qdx::shell::paths;

// Feeds strings to the path functions, the folder lookup and the menu label conversion and
// compares the complete results. Tests in which one input gives one output share this struct,
// while the folder test has its own row type with a null for an expected error. The name goes into
// the failure message, and the loops use EXPECT so that one wrong row does not hide the next;
// ASSERT stands where the following line needs the value.
struct Case {
  const char* name;
  const char* in;
  const char* out;
};

// A parent segment removes the segment before it, so /a/b/../c becomes /a/c. At the root there is
// nothing to remove and it vanishes, while at the start of a relative path it has to stay, as in
// ../../a.
TEST(Paths, Normalize) {
  const Case cases[] = {
      {"empty is the current folder", "", "."},
      {"doubled slashes", "/a//b", "/a/b"},
      {"dot segments", "./a/./b", "a/b"},
      {"parent segments", "/a/b/../c", "/a/c"},
      {"no way above the root", "/../../a", "/a"},
      {"relative parents stay", "../../a", "../../a"},
      {"parent of a relative name", "a/..", "."},
      {"trailing slash kept", "/a/b/", "/a/b/"},
      {"root alone", "///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.name;
}

// Unlike normalize, these ignore a trailing slash: /a/b/ has the folder /a and the base name b.
TEST(Paths, DirnameBasenameExtname) {
  const Case dir[] = {
      {"file in a folder", "/a/b/c.txt", "/a/b"},
      {"trailing slash", "/a/b/", "/a"},
      {"top level", "/a", "/"},
      {"root", "/", "/"},
      {"bare name", "a", "."},
      {"empty", "", "."},
  };
  for (const auto& c : dir) EXPECT_EQ(dirname(c.in), c.out) << c.name;
  const Case base[] = {
      {"file", "/a/b.txt", "b.txt"},
      {"trailing slash", "/a/b/", "b"},
      {"root has none", "/", ""},
  };
  // Written with its full namespace because the C library can declare a global basename, which
  // would make the short call ambiguous.
  for (const auto& c : base) EXPECT_EQ(qdx::shell::paths::basename(c.in), c.out) << c.name;
  EXPECT_EQ(qdx::shell::paths::basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(qdx::shell::paths::basename("/a/.txt", ".txt"), ".txt") << "a name that is only the extension stays";
  // The last dot of the last segment decides, and a dot that starts the name does not count. So
  // x.tar.gz gives .gz and .bashrc gives nothing.
  const Case ext[] = {
      {"last extension", "x.tar.gz", ".gz"},
      {"hidden file has none", "/h/.bashrc", ""},
      {"trailing dot", "a.", "."},
      {"no dot", "/a/b", ""},
      {"dot in a folder name only", "/a.d/b", ""},
  };
  for (const auto& c : ext) EXPECT_EQ(extname(c.in), c.out) << c.name;
}

TEST(Paths, JoinAndResolve) {
  // The empty part adds nothing and b/.. cancels out, leaving a/c.
  EXPECT_EQ(join({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(join({}), ".");
  EXPECT_EQ(join({"/a", "/b"}), "/a/b") << "join never restarts at an absolute part";
  // /tmp is absolute, so /cwd is not used, and ".." takes away x before y is added.
  EXPECT_EQ(resolve({"/tmp", "x", "..", "y"}, "/cwd"), "/tmp/y");
  EXPECT_EQ(resolve({"a", "/b", "c"}, "/cwd"), "/b/c") << "the last absolute part starts over";
  // resolve drops a trailing slash that normalize would keep.
  EXPECT_EQ(resolve({"a/"}, "/cwd"), "/cwd/a");
  EXPECT_EQ(resolve({}, "/cwd"), "/cwd");
}

// Environment and user folders are passed in as maps, so the result does not depend on the
// machine's own settings.
TEST(Paths, FoldersFollowXdg) {
  const std::map<std::string, std::string, std::less<>> env = {
      {"XDG_CONFIG_HOME", "/xdg/config"}, {"XDG_DATA_HOME", "relative/is/ignored"}, {"XDG_RUNTIME_DIR", "/run/u"}};
  const std::map<std::string, std::string, std::less<>> user = {{"DOWNLOAD", "/home/u/Downloads"}};
  // The program path at the end supplies the "resource" folder: /opt/q/bin/q gives /opt/q/bin.
  auto f = Folders::from("app.id", "/home/u", env, user, "/opt/q/bin/q");
  struct Dir {
    const char* name;
    const char* dir;
    const char* sub;
    const char* want;  // nullptr: an error
  };
  // A sub path is judged after its parent segments are worked out: a/../b ends as b inside the
  // folder, a/../../x would end one level above it. Directory names are case-sensitive, so AppData
  // is unknown although appData exists. The runtime folder gets no app id added.
  const Dir dirs[] = {
      {"config from XDG", "appConfig", "", "/xdg/config/app.id"},
      {"relative XDG value falls back", "appData", "", "/home/u/.local/share/app.id"},
      {"cache default", "appCache", "x/y.json", "/home/u/.cache/app.id/x/y.json"},
      {"logs under data", "appLog", "", "/home/u/.local/share/app.id/logs"},
      {"user folder", "download", "a.pdf", "/home/u/Downloads/a.pdf"},
      {"user folder not named", "video", "", nullptr},
      {"runtime", "runtime", "", "/run/u"},
      {"resources beside the program", "resource", "", "/opt/q/bin"},
      {"a sub path stays inside", "appData", "a/../b", "/home/u/.local/share/app.id/b"},
      {"no parent escape", "appData", "a/../../x", nullptr},
      {"no absolute sub path", "appData", "/etc/passwd", nullptr},
      {"unknown name", "AppData", "", nullptr},
  };
  for (const auto& d : dirs) {
    auto r = resolve_directory(f, d.dir, d.sub);
    if (d.want) {
      // Stops the test before value() is read from a failed result.
      ASSERT_TRUE(r.ok()) << d.name << ": " << r.error();
      EXPECT_EQ(r.value(), d.want) << d.name;
    } else {
      EXPECT_FALSE(r.ok()) << d.name;
    }
  }
}

TEST(MenuText, AmpersandMarksTheAccessKey) {
  // GTK marks the access key with an underscore, so a literal underscore has to be doubled. "&&"
  // yields one plain "&", and an "&" with no character after it stays as it is.
  const Case cases[] = {
      {"marked letter", "&Öffnen", "_Öffnen"},
      {"doubled ampersand is literal", "A && B", "A & B"},
      {"underscore is literal", "a_b", "a__b"},
      {"lone trailing ampersand", "x&", "x&"},
      {"cleaned label of an event", "Treffen && Co", "Treffen & Co"},
  };
  for (const auto& c : cases) EXPECT_EQ(qdx::shell::gtk_mnemonic_label(c.in), c.out) << c.name;
}

}  // namespace
