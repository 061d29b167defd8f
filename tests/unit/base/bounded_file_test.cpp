/*
 * Exercises BoundedFile against the real file system: a device, a /proc entry, a FIFO and ordinary
 * files in a temporary folder named after the process id. Each test opens a path and then asks the
 * object for its status or reads it through read_capped, which hands back one byte more than the
 * cap when the file is longer. A failed open still yields an object, whose later calls report the
 * same errno.
 */
#include "base/bounded_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
  // The extra byte tells a file that is too long from one that ends exactly at the cap: 100001 is
  // more than 100000.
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

  // The temporary stream is closed at the end of this statement, so the three bytes are in the
  // file before it is opened below.
  std::ofstream(dir / "f") << "abc";
  auto f = BoundedFile::open(dir / "f");
  EXPECT_EQ(f.status().st_size, 3);
  auto r = f.read_capped(3);
  EXPECT_EQ(std::string(r->begin(), r->end()), "abc");
  fs::remove_all(dir);
}

TEST(BoundedFile, ReadsToTheEndWithoutGrowingPastIt) {
  fs::path dir = fs::temp_directory_path() / ("qdx-bounded-end-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string content(200000, 'x');
  std::ofstream(dir / "f", std::ios::binary) << content;
  struct Case {
    const char* name;
    std::size_t max;
    std::size_t size;
  };
  // The size is the smaller of the content and max + 1: a cap of 1000 gives 1001, one of 199999
  // gives 200000. With SIZE_MAX a bare max + 1 would wrap to 0, yet all 200000 bytes must come.
  const Case cases[] = {
      {"under the cap", 300000, 200000},
      {"at the cap", 200000, 200000},
      {"over the cap by one", 199999, 200000},
      {"far over the cap", 1000, 1001},
      {"no cap at all", SIZE_MAX, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = BoundedFile::open(dir / "f");
    auto r = f.read_capped(c.max);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), c.size);
    // The status gave the size: the end is found without a larger buffer.
    EXPECT_EQ(r->capacity(), c.size);
  }
  fs::remove_all(dir);

  // Its status says 0 bytes, its content is longer.
  auto proc = BoundedFile::open("/proc/self/status");
  // A buffer sized from the status alone would come back empty, so the read has to go on until the
  // file ends.
  auto r = proc.read_capped(1 << 20);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(std::string(r->begin(), r->end()).find("Name:"), std::string::npos);
}

}  // namespace
