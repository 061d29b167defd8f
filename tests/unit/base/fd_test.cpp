#include "base/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/file_text.h"
#include "support/temp_dir.h"

namespace qdx {
namespace {

struct Pipe {
  Fd read, write;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read.reset(p[0]);
    write.reset(p[1]);
  }
};

std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(WriteAll, MoreThanThePipeHoldsArrivesWholeAndInOrder) {
  Pipe p;
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] { got = drain(p.read.get()); });
  EXPECT_EQ(write_all(p.write.get(), text), 0);
  EXPECT_TRUE(p.write.close());
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(WriteAll, FailuresAreTheWritesErrno) {
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write touches nothing
  Pipe p;
  p.read.reset();
  // write has no flag against SIGPIPE; callers that may meet a gone reader
  // ignore it, as this test does.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(p.write.get(), "x"), EPIPE);
  std::signal(SIGPIPE, old);
}

TEST(WriteFile, ReplacesTheContentWithTheModeAndNamesTheFailure) {
  std::string dir = "/tmp/qdx-fd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/f";
  ASSERT_EQ(write_file(path.c_str(), "ein langer Text", 0600), 0);
  ASSERT_EQ(write_file(path.c_str(), "kurz", 0644), 0);  // truncated; the mode stays the first one
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(drain(fd.get()), "kurz");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(write_file((dir + "/fehlt/f").c_str(), "x", 0600), ENOENT);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for one scope: the modes below are the ones asked less it.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(ReplaceFile, TheNewBytesTakeThePlaceWithTheModeAndNothingBeside) {
  test::TempDir dir("qdx-replace");
  Umask umask(022);
  const fs::path file = dir.path / "f.desktop";
  ASSERT_EQ(replace_file(file.c_str(), "neu", 0640), 0);  // none there yet
  EXPECT_EQ(test::read_text(file), "neu");
  EXPECT_EQ(mode_of(file), 0640u);
  ASSERT_EQ(write_file(file.c_str(), "ein langer alter Text", 0600), 0);
  ASSERT_EQ(replace_file(file.c_str(), "kurz", 0666), 0);
  EXPECT_EQ(test::read_text(file), "kurz");
  EXPECT_EQ(mode_of(file), 0644u);  // the mode asked, not the old file's
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"f.desktop"});

  // A link there is replaced by the file; what it named stays.
  ASSERT_EQ(write_file((dir.path / "ziel").c_str(), "ziel", 0600), 0);
  fs::create_symlink(dir.path / "ziel", dir.path / "link");
  ASSERT_EQ(replace_file((dir.path / "link").c_str(), "neu", 0600), 0);
  EXPECT_FALSE(fs::is_symlink(dir.path / "link"));
  EXPECT_EQ(test::read_text(dir.path / "link"), "neu");
  EXPECT_EQ(test::read_text(dir.path / "ziel"), "ziel");

  // The longest name the folder takes: the temporary name must fit too.
  const std::string longest(255, 'n');
  ASSERT_EQ(replace_file((dir.path / longest).c_str(), "lang", 0600), 0);
  EXPECT_EQ(test::read_text(dir.path / longest), "lang");
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"f.desktop", "link", "ziel", longest}));
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporary) {
  struct Row {
    const char* name;
    const char* target;  // in the folder, which holds "alt" with "alte Zeilen"
    std::function<void()> fault;
    int expected;
  };
  const Row rows[] = {
      // A file-size limit stands in for a full disk.
      {"the write fails", "alt",
       [] {
         struct rlimit small {};
         ::getrlimit(RLIMIT_FSIZE, &small);
         small.rlim_cur = 4;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       EFBIG},
      {"the rename fails: a folder in the place", "ordner", [] {}, EISDIR},
      {"the folder is missing", "fehlt/alt", [] {}, ENOENT},
  };
  Umask umask(022);
  for (const auto& r : rows) {
    test::TempDir dir("qdx-replace");
    ASSERT_EQ(write_file((dir.path / "alt").c_str(), "alte Zeilen", 0640), 0);
    fs::create_directory(dir.path / "ordner");
    fs::create_directory(dir.path / "ordner" / "drin");
    struct rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    r.fault();
    const int e = replace_file((dir.path / r.target).c_str(), "neue Zeilen, viele", 0600);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(e, r.expected) << r.name;
    EXPECT_EQ(test::read_text(dir.path / "alt"), "alte Zeilen") << r.name;
    EXPECT_EQ(mode_of(dir.path / "alt"), 0640u) << r.name;
    EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"alt", "ordner"})) << r.name;
    EXPECT_EQ(names_in(dir.path / "ordner"), std::set<std::string>{"drin"}) << r.name;
  }
}

TEST(SendAll, APeerThatWentIsEpipeWithoutTheSignal) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  Fd mine(s[0]);
  {
    Fd peer(s[1]);
    std::string got;
    std::thread reader([&] { got = drain(peer.get()); });
    const std::string text(300000, 'q');
    EXPECT_EQ(send_all(mine.get(), text), 0);
    ::shutdown(mine.get(), SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), text.size());
  }
  // The default SIGPIPE action would end the test here.
  EXPECT_EQ(send_all(mine.get(), "noch was"), EPIPE);
}

TEST(Fd, OwnsOneDescriptorAndReportsItsClose) {
  Pipe p;
  const int fd = p.write.get();
  Fd moved = std::move(p.write);
  EXPECT_FALSE(p.write);
  EXPECT_EQ(moved.get(), fd);
  EXPECT_TRUE(moved.close());
  EXPECT_FALSE(moved);
  EXPECT_TRUE(moved.close());  // nothing held: nothing to fail
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed, not leaked
  // The read end sees the writer gone.
  EXPECT_EQ(drain(p.read.get()), "");
}

}  // namespace
}  // namespace qdx
