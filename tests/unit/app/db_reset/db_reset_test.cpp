/*
 * Exercises request_reset, which leaves a marker file, and reset_local_database_at_start, which
 * acts on that marker, against real folders in a temporary directory. Each of those tests lays out
 * database folders or a bare marker under dir, calls one of the two functions and then checks the
 * disk for what moved, vanished or stayed. The last test covers list_subdirectories alone. The
 * fixture makes a fresh root before a test and removes it afterwards.
 */
#include "app/db_reset/db_reset.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace qdx::app::db_reset {
namespace {
namespace fs = std::filesystem;

class Reset : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen suffix into this array, so it can't be a string literal. dir
    // itself is not created, which lets a test start without a data folder.
    char tmpl[] = "/tmp/qdx-dbreset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root / "data" / "app.quendarimox.desktop";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root);
  }
  void db(const fs::path& rel, const char* content) {
    fs::create_directories(dir / rel);
    std::ofstream(dir / rel / "db.sqlite3") << content;
  }
  std::string content(const fs::path& p) {
    // A file that can't be opened reads as an empty string, so a comparison with "1" also proves
    // that the marker exists.
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path root, dir;
};

TEST_F(Reset, MarkerCreatesFolder) {
  EXPECT_EQ(request_reset(dir), std::nullopt);
  EXPECT_EQ(content(dir / kMarker), "1");
  EXPECT_EQ(request_reset(dir), std::nullopt) << "a second request replaces the marker";
}

// Regression: the command answered null although no marker was written,
// so the user was told a reset would happen that never came.
TEST_F(Reset, UnwritableMarkerIsAnError) {
  if (getuid() == 0) {
    // Root writes anywhere; a marker path that is a folder fails for root too.
    fs::create_directories(dir / kMarker);
  } else {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto e = request_reset(dir);
  ASSERT_TRUE(e);
  // rfind with position 0 matches at the start alone, so the text after the colon may vary.
  EXPECT_EQ(e->rfind("Datenbank-Zurücksetzen nicht vorgemerkt: ", 0), 0u) << *e;
  EXPECT_TRUE(request_reset(std::nullopt));
}

TEST_F(Reset, MovesEveryDatabaseIntoNumberedBackup) {
  db("databases/indexeddb", "a");
  db("storage/a/b/IndexedDB", "b");
  db("storage/a/c/IndexedDB", "c");
  fs::create_directories(dir / "storage/a/d");
  std::ofstream(dir / "storage/a/d/IndexedDB") << "a file, not a folder";
  db("Datenbank-Sicherung/0/IndexedDB", "old backup");
  std::ofstream(dir / kMarker) << "1";

  reset_local_database_at_start(dir);
  EXPECT_FALSE(fs::exists(dir / kMarker));
  // The numbers follow the search: databases comes first, then the storage folders by name, so a,
  // b and c land in 0, 1 and 2. The old backup in 0 has to go first, or its content would show
  // here.
  EXPECT_EQ(content(dir / "Datenbank-Sicherung/0/IndexedDB/db.sqlite3"), "a");
  EXPECT_EQ(content(dir / "Datenbank-Sicherung/1/IndexedDB/db.sqlite3"), "b");
  EXPECT_EQ(content(dir / "Datenbank-Sicherung/2/IndexedDB/db.sqlite3"), "c");
  EXPECT_FALSE(fs::exists(dir / "Datenbank-Sicherung/3"));
  EXPECT_FALSE(fs::exists(dir / "databases/indexeddb"));
  EXPECT_FALSE(fs::exists(dir / "storage/a/b/IndexedDB"));
  EXPECT_TRUE(fs::is_regular_file(dir / "storage/a/d/IndexedDB"));
}

TEST_F(Reset, NothingToMoveStillClearsMarkerAndOldBackup) {
  db("Datenbank-Sicherung/0/IndexedDB", "old");
  std::ofstream(dir / kMarker) << "1";
  reset_local_database_at_start(dir);
  EXPECT_FALSE(fs::exists(dir / kMarker));
  EXPECT_FALSE(fs::exists(dir / "Datenbank-Sicherung/0"));
}

TEST_F(Reset, UnmovableDatabaseIsDeleted) {
  // "databases" leads to another file system, where a rename cannot go.
  char tmpl[] = "/dev/shm/qdx-dbreset-XXXXXX";
  struct stat a, b;
  // A rename fails across file systems but works within one, so equal device numbers leave nothing
  // to test.
  if (!mkdtemp(tmpl) || ::stat(tmpl, &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    if (tmpl[0]) fs::remove_all(tmpl);
    GTEST_SKIP() << "no second file system for a failing rename";
  }
  fs::create_directories(fs::path(tmpl) / "indexeddb");
  std::ofstream(fs::path(tmpl) / "indexeddb" / "db.sqlite3") << "a";
  fs::create_directories(dir);
  fs::create_directory_symlink(tmpl, dir / "databases");
  std::ofstream(dir / kMarker) << "1";
  reset_local_database_at_start(dir);
  EXPECT_FALSE(fs::exists(fs::path(tmpl) / "indexeddb"));
  EXPECT_FALSE(fs::exists(dir / "Datenbank-Sicherung/0/IndexedDB"));
  fs::remove_all(tmpl);
}

TEST_F(Reset, SubdirectoriesSortedLinksFollowed) {
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "a");
  std::ofstream(dir / "c") << "";
  fs::create_directory_symlink(dir / "a", dir / "d");
  auto subs = list_subdirectories(dir);
  // a, b and the link d count; c is a plain file.
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].filename(), "a");
  EXPECT_EQ(subs[2].filename(), "d");
  EXPECT_TRUE(list_subdirectories(dir / "missing").empty());
}

}  // namespace
}  // namespace qdx::app::db_reset
