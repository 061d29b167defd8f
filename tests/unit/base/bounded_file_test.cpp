#include "base/bounded_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using qdx::BoundedFile;

TEST(BoundedFile, ReadStopsOneByteOverTheCap) {
  // A character device has no size to go by and never ends.
  auto f = BoundedFile::open("/dev/zero");
  ASSERT_TRUE(f.is_open());
  auto r = f.read_capped(100000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 100001u);
}

TEST(BoundedFile, StatusOfWhatCouldNotBeOpened) {
  fs::path dir = fs::temp_directory_path() / ("qdx-bounded-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto missing = BoundedFile::open(dir / "none");
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(missing.open_error(), ENOENT);
  EXPECT_EQ(missing.status_error(), ENOENT);
  EXPECT_EQ(missing.read_capped(10).error(), ENOENT);

  // A FIFO without a writer would block a plain open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = BoundedFile::open(dir / "fifo");
  EXPECT_TRUE(fifo.is_open());
  EXPECT_TRUE(S_ISFIFO(fifo.status().st_mode));

  std::ofstream(dir / "f") << "abc";
  auto f = BoundedFile::open(dir / "f");
  EXPECT_EQ(f.status().st_size, 3);
  auto r = f.read_capped(3);
  EXPECT_EQ(std::string(r->begin(), r->end()), "abc");
  fs::remove_all(dir);
}

}  // namespace
