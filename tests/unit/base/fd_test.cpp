#include "base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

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
