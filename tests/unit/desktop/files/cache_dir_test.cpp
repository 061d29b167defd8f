/*
 * Checks where the app keeps its cache folders, how old entries are pruned and what is cleared.
 * The base is taken from XDG_CACHE_HOME, then HOME, and as a last resort the temporary folder,
 * where other users can write and an existing entry must therefore be examined before use. The
 * fixture redirects all three variables, so each test starts by shaping that environment and then
 * calls app_cache_dir. Pruning is tested with a fixed current time and entries whose names carry
 * their age.
 */
#include "desktop/files/cache_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/sys_error.h"

namespace fs = std::filesystem;
using namespace qdx;
using namespace qdx::desktop::files;

namespace {

// Reads the entry itself and not a link's target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky, so a stray special bit shows up too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A link counts as present even when its target is gone, and an error reads as absent instead of
// throwing.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Every test runs with XDG_CACHE_HOME, HOME and TMPDIR pointing into a
// private temporary folder.
class CacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"XDG_CACHE_HOME", "HOME", "TMPDIR"})
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
    // temp_directory_path reads TMPDIR, so this has to come before the variable is redirected. The
    // folder "xdg" is not created here, which lets a test put a plain file in its place.
    std::string t = (fs::temp_directory_path() / "qdx-cache-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    ::setenv("XDG_CACHE_HOME", (root_ / "xdg").c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // All three are unset first because saved_ lists only those that had a value; the others must
    // end up unset again.
    for (const char* v : {"XDG_CACHE_HOME", "HOME", "TMPDIR"}) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    // With an error code, a failed clean-up does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Only TMPDIR left: the fallback is taken.
  void no_cache_base() {
    ::setenv("XDG_CACHE_HOME", "", 1);
    ::unsetenv("HOME");
  }

  fs::path root_, home_, tmp_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(CacheDir, RelativeXdgFallsBackToHomeAndTightensModes) {
  ::setenv("XDG_CACHE_HOME", "cache", 1);
  fs::path app = home_ / ".cache" / "quendarimox.app";
  // Both levels exist with mode 0755 before the call, so the 0700 below shows that existing
  // folders are tightened, not just new ones.
  fs::create_directories(app / kDragOutDir);
  fs::permissions(app, fs::perms(0755));
  fs::permissions(app / kDragOutDir, fs::perms(0755));

  EXPECT_EQ(app_cache_dir(kDragOutDir), app / kDragOutDir);
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_EQ(mode_of(app / kDragOutDir), 0700u);
}

TEST_F(CacheDir, AbsoluteXdgIsTheBase) {
  EXPECT_EQ(app_cache_dir(kSnipDir), root_ / "xdg" / "quendarimox.app" / kSnipDir);
  EXPECT_TRUE(fs::is_directory(root_ / "xdg" / "quendarimox.app" / kSnipDir));
}

TEST_F(CacheDir, NoBaseUsesTempFolderWithoutProductLevel) {
  no_cache_base();
  fs::path dir = app_cache_dir(kDragOutDir);
  EXPECT_EQ(dir, tmp_ / kDragOutDir);
  EXPECT_TRUE(fs::is_directory(dir));
  // The mask 077 picks the rights of group and others; none may be left.
  EXPECT_EQ(mode_of(dir) & 077, 0u) << "made private";
}

TEST_F(CacheDir, UncreatableBaseUsesTempFolder) {
  std::ofstream(root_ / "xdg") << "a file, not a folder";
  // HOME is still set to a usable folder here, yet the answer is the temporary folder: a base that
  // cannot be created does not lead on to HOME.
  EXPECT_EQ(app_cache_dir(kDragOutDir), tmp_ / kDragOutDir);
}

TEST_F(CacheDir, WithoutTmpdirTheSystemTempFolderIsUsed) {
  no_cache_base();
  ::unsetenv("TMPDIR");
  // This test works in the real /tmp, so the process id keeps its folder apart from those of other
  // runs.
  const std::string sub = "qdx-cache-test-" + std::to_string(::getpid());
  fs::path dir = app_cache_dir(sub);
  EXPECT_EQ(dir.parent_path(), fs::path("/tmp"));
  // Only the start is compared, because a name that is already taken gets a suffix.
  EXPECT_EQ(dir.filename().string().rfind(sub, 0), 0u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
  // The folder lies outside root_, so TearDown would not remove it.
  fs::remove_all(dir);
}

// The shared temp folder is writable by others; what they planted under
// our fixed name must not be used.
TEST_F(CacheDir, PlantedFallbackEntriesAreRefused) {
  no_cache_base();
  // Each make function puts something unwanted at the fixed name; elsewhere is an empty folder for
  // the symlink to point to.
  struct Plant {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& elsewhere);
  };
  const Plant plants[] = {
      {"symlink to a folder",
       [](const fs::path& at, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, at); }},
      {"folder writable by all",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         // Set separately, since the umask limits the mode that create_directory gives.
         fs::permissions(at, fs::perms(0777));
       }},
      {"folder of another user",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         // Private mode, so the owner is the only thing wrong with this folder. The group id of -1
         // below leaves the group as it is.
         fs::permissions(at, fs::perms(0700));
         if (::chown(at.c_str(), ::geteuid() + 4711, static_cast<gid_t>(-1)) != 0) ADD_FAILURE();
       }},
      {"regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }},
  };
  int n = 0;
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    // Giving a folder to another user needs root, so the case is passed over for ordinary users.
    if (plant.what == std::string("folder of another user") && ::geteuid() != 0) continue;
    // A new name per case, so that no folder chosen for an earlier case can be found again.
    const std::string sub = "qdx-planted-" + std::to_string(n++);
    fs::path elsewhere = root_ / ("elsewhere-" + sub);
    fs::create_directory(elsewhere);
    plant.make(tmp_ / sub, elsewhere);

    fs::path dir = app_cache_dir(sub);
    // The planted entry is avoided, not repaired: the answer is a sibling whose name is the fixed
    // one with a dash and a suffix.
    EXPECT_NE(dir, tmp_ / sub);
    EXPECT_EQ(dir.parent_path(), tmp_);
    EXPECT_EQ(dir.filename().string().rfind(sub + "-", 0), 0u) << dir;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing went through the link";
    // Without this a second call could pick yet another folder, and files stored through the first
    // would not be found.
    EXPECT_EQ(app_cache_dir(sub), dir) << "later calls agree on the folder";
  }
}

TEST_F(CacheDir, OwnPrivateFallbackFolderIsReused) {
  no_cache_base();
  fs::create_directory(tmp_ / kLocalEditDir);
  // Others may read this folder but not write to it, which unlike mode 0777 above does not rule it
  // out.
  fs::permissions(tmp_ / kLocalEditDir, fs::perms(0755));
  EXPECT_EQ(app_cache_dir(kLocalEditDir), tmp_ / kLocalEditDir);
}

constexpr unsigned __int128 kSec = 1'000'000'000;
const unsigned __int128 kNow = static_cast<unsigned __int128>(1'700'000'000) * kSec;

// Writes the lowest four bits first and puts each digit in front: 0x1f gives "f", then "1f". The
// do loop runs at least once, so zero becomes "0".
std::string hex(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xF)]);
    v >>= 4;
  } while (v);
  return s;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold; hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(CacheDir, PruneKeepsOnlyFreshStagedEntries) {
  enum Kind { Folder, File, Link };
  struct Row {
    const char* what;
    std::string name;
    // In seconds, while the stamp in the name counts nanoseconds.
    std::uint64_t max_age;
    Kind kind;
    bool kept;
  };
  const std::string fresh = hex(kNow - 5 * kSec);
  // The limit is inclusive: 600 seconds old stays at a limit of 600, and 660 goes. A stamp 1800
  // seconds ahead is tolerated, one 7200 ahead is not. A stamp may have 64 digits if leading zeros
  // fill it up, but 33 significant digits are 132 bits and do not fit in 128.
  const Row rows[] = {
      {"11 min old, day limit", hex(kNow - 660 * kSec) + "-1a", 86400, Folder, true},
      {"11 min old, start-up limit", hex(kNow - 660 * kSec) + "-1a", 600, Folder, false},
      {"exactly at the limit", hex(kNow - 600 * kSec) + "-0", 600, Folder, true},
      {"30 min ahead", hex(kNow + 1800 * kSec) + "-2b", 600, Folder, true},
      {"2 h ahead", hex(kNow + 7200 * kSec) + "-2b", 600, Folder, false},
      {"non-hex characters", "abc-xyz", 86400, Folder, false},
      {"empty stamp", "-1f", 86400, Folder, false},
      {"65 hex digits", std::string(65, 'a'), 86400, Folder, false},
      {"64 digits, leading zeros", std::string(64 - fresh.size(), '0') + fresh, 86400, Folder, true},
      {"33 significant digits", "1" + std::string(32, '0'), 86400, Folder, false},
      {"ordinary file name", "notes.txt", 86400, File, false},
      {"fresh stamp without suffix", fresh, 600, File, true},
      {"uppercase hex", upper(fresh) + "-FF", 600, Folder, true},
      {"link with a foreign name", "link", 86400, Link, false},
  };
  fs::path target = root_ / "target";
  fs::create_directory(target);
  std::ofstream(target / "keep.txt") << "x";

  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::path dir = root_ / "prune";
    // Names repeat between rows and kept entries stay behind, so every row starts with an empty
    // folder.
    fs::remove_all(dir);
    fs::create_directory(dir);
    fs::path p = dir / r.name;
    if (r.kind == Folder) {
      fs::create_directory(p);
      // A file inside means that removing the folder has to be recursive.
      std::ofstream(p / "file.bin") << "data";
    } else if (r.kind == File) {
      std::ofstream(p) << "data";
    } else {
      fs::create_directory_symlink(target, p);
    }
    // The entries were made a moment ago, so their file times say nothing; the age comes from the
    // name and the fixed kNow.
    prune_temp_entries(dir, kNow, r.max_age);
    EXPECT_EQ(exists_no_follow(p), r.kept);
  }
  EXPECT_TRUE(fs::exists(target / "keep.txt")) << "the link's target is untouched";
  prune_temp_entries(root_ / "missing", kNow, 600);  // no folder, no failure
}

TEST_F(CacheDir, ClearTempFilesLeavesDragOutFolder) {
  fs::path base = root_ / "xdg" / "quendarimox.app";
  for (const char* sub : {kAttachmentsDir, kSnipDir, kDragOutDir, kLocalEditDir}) {
    fs::create_directories(base / sub / "x");
    // Each folder has content two levels down, so clearing must remove whole trees.
    std::ofstream(base / sub / "x" / "f") << "x";
  }
  clear_temp_files();
  EXPECT_FALSE(fs::exists(base / kAttachmentsDir));
  EXPECT_FALSE(fs::exists(base / kSnipDir));
  EXPECT_FALSE(fs::exists(base / kLocalEditDir));
  // Staged files for dragging out are left to the pruning by age.
  EXPECT_TRUE(fs::exists(base / kDragOutDir / "x" / "f"));

  clear_temp_files();  // nothing there: still fine
  EXPECT_FALSE(fs::exists(base / kAttachmentsDir));
}

TEST(SystemErrorText, MessageAndNumber) {
  // Pins the wording and the number; the tests that compare with system_error_text itself would
  // not notice a change in its format.
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
