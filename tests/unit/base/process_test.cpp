#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qdx {
namespace {

using std::chrono::milliseconds;

ProcessSpec sh(std::string script) { return ProcessSpec{.program = "sh", .args = {"-c", std::move(script)}}; }

// No child of ours is left, reaped or not.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(RunProcess, ChildTable) {
  ::setenv("QDX_PROCESS_TEST", "inherited", 1);
  ::setenv("QDX_PROCESS_KEEP", "kept", 1);
  const ProcessLimits none;
  const ProcessLimits short_time{.max = milliseconds(300), .max_output = 1 << 20, .poll = milliseconds(5)};
  struct Case {
    const char* name;
    ProcessSpec child;
    ProcessLimits limits;
    ProcessEnd end;
    int value;
    std::string output;
  } cases[] = {
      {"exits 0", sh("printf 'a\\nb'"), none, ProcessEnd::Exited, 0, "a\nb"},
      {"exits 3, output kept", sh("echo x; exit 3"), none, ProcessEnd::Exited, 3, "x\n"},
      {"killed by a signal", sh("kill -TERM $$"), none, ProcessEnd::Signaled, SIGTERM, ""},
      {"writes more than the bound", sh("head -c 100000 /dev/zero | tr '\\0' z"),
       ProcessLimits{.max_output = 1000}, ProcessEnd::OutputTooLarge, 0, std::string(1000, 'z')},
      {"much output within the bound", sh("head -c 3000000 /dev/zero | tr '\\0' z; echo >&2 err"),
       ProcessLimits{.max_output = 3000000}, ProcessEnd::Exited, 0, std::string(3000000, 'z')},
      {"sleeps past the deadline", sh("echo early; sleep 20"), short_time, ProcessEnd::TimedOut, 0, "early\n"},
      {"closes its output, then overstays", sh("exec >&-; sleep 20"), short_time, ProcessEnd::TimedOut, 0, ""},
      {"ends within the deadline", sh("exec >&-; sleep 0.05; exit 4"), short_time, ProcessEnd::Exited, 4, ""},
      {"program missing", ProcessSpec{.program = "qdx-no-such-program"}, none, ProcessEnd::NotStarted, ENOENT, ""},
      {"no PATH lookup when not asked", ProcessSpec{.program = "sh", .args = {"-c", "true"}, .search_path = false},
       none, ProcessEnd::NotStarted, ENOENT, ""},
      {"full path without lookup", ProcessSpec{.program = "/bin/sh", .args = {"-c", "echo ok"}, .search_path = false},
       none, ProcessEnd::Exited, 0, "ok\n"},
      {"standard input is empty", ProcessSpec{.program = "cat"}, none, ProcessEnd::Exited, 0, ""},
      {"output to the null device", ProcessSpec{.program = "echo", .args = {"x"}, .output = ChildOutput::Null}, none,
       ProcessEnd::Exited, 0, ""},
      {"environment variable replaced once",
       ProcessSpec{.program = "sh",
                   .args = {"-c", "env | grep -c '^QDX_PROCESS_TEST='; printf %s \"$QDX_PROCESS_TEST $QDX_PROCESS_KEEP\""},
                   .env = {{"QDX_PROCESS_TEST", "mine"}}},
       none, ProcessEnd::Exited, 0, "1\nmine kept"},
      {"own process group",
       sh("set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ]"), none, ProcessEnd::Exited, 0, ""},
      {"our process group when asked",
       ProcessSpec{.program = "sh", .args = {"-c", "set -- $(cat /proc/$$/stat); echo $5"}, .own_group = false},
       none, ProcessEnd::Exited, 0, std::to_string(::getpgrp()) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run_process(c.child, c.limits);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.succeeded(), c.end == ProcessEnd::Exited && c.value == 0);
    EXPECT_TRUE(no_children_left());
  }
  ::unsetenv("QDX_PROCESS_TEST");
  ::unsetenv("QDX_PROCESS_KEEP");
}

// Orphans come to us instead of to init, so we can see how they ended.
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Every descendant left over was killed, the grandchild too; one that was
// not would end this wait only after its sleep, unkilled.
void expect_descendants_killed(pid_t grandchild) {
  bool seen = false;
  int status = 0;
  for (pid_t p; (p = ::waitpid(-1, &status, 0)) > 0;) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << p << ": " << status;
    seen = seen || p == grandchild;
  }
  // The shell may reap its background child itself in the instant before
  // its own SIGKILL lands; gone is gone.
  EXPECT_TRUE(seen || ::kill(grandchild, 0) != 0) << grandchild;
}

// The child's descendants share its pipe; at the deadline they are killed
// with it, whether the child itself still runs or has already ended.
TEST(RunProcess, GrandchildHoldingThePipeIsKilledAtTheDeadline) {
  Subreaper subreaper;
  const ProcessLimits limits{.max = milliseconds(300), .poll = milliseconds(5)};
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"child sleeps too", "sleep 20 & echo $!; sleep 20; true"},
      {"child ended at once", "sleep 20 & echo $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run_process(sh(c.script), limits);
    EXPECT_EQ(r.end, ProcessEnd::TimedOut);
    const pid_t grandchild = std::atoi(r.output.c_str());
    EXPECT_GT(grandchild, 0) << r.output;
    expect_descendants_killed(grandchild);
  }
}

// The stop test ends the wait within a poll, with or without a deadline
// and whether or not output is read, and the child's whole group goes: a
// shell's background child does not live on.
TEST(RunProcess, StopTestKillsTheGroup) {
  Subreaper subreaper;
  const auto pid_file = std::filesystem::temp_directory_path() / ("qdx-stop-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    ChildOutput output;
    std::optional<milliseconds> max;
  } cases[] = {
      {"output piped, no deadline", ChildOutput::Pipe, std::nullopt},
      {"output to the null device, far deadline", ChildOutput::Null, milliseconds(60000)},
      {"output to the null device, no deadline", ChildOutput::Null, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    ProcessSpec child = sh("sleep 20 & echo $! >'" + pid_file.string() + "'; sleep 20");
    child.output = c.output;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r =
        run_process(child, ProcessLimits{.max = c.max, .poll = milliseconds(20), .stop = [&] {
                                          return std::filesystem::exists(pid_file) &&
                                                 std::chrono::steady_clock::now() - start > milliseconds(100);
                                        }});
    EXPECT_EQ(r.end, ProcessEnd::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    expect_descendants_killed(grandchild);
  }
  std::filesystem::remove(pid_file);
  // A stop test that never fires leaves the ending to the child.
  const ProcessResult r = run_process(
      ProcessSpec{.program = "sh", .args = {"-c", "sleep 0.05; exit 5"}, .output = ChildOutput::Null},
      ProcessLimits{.poll = milliseconds(5), .stop = [] { return false; }});
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_EQ(r.value, 5);
}

// The leave test ends the wait and leaves the child running (an
// installation that must not be cut off); it is still reaped when it ends.
TEST(RunProcess, LeaveTestLeavesTheChildRunning) {
  const auto pid_file = std::filesystem::temp_directory_path() / ("qdx-leave-" + std::to_string(::getpid()));
  std::filesystem::remove(pid_file);
  const ProcessResult r = run_process(
      ProcessSpec{.program = "sh", .args = {"-c", "echo $$ >'" + pid_file.string() + "'; exec sleep 20"},
                  .output = ChildOutput::Null},
      ProcessLimits{.poll = milliseconds(5), .leave = [&] { return std::filesystem::exists(pid_file); }});
  EXPECT_EQ(r.end, ProcessEnd::Left);
  std::ifstream in(pid_file);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(child, 0), 0) << "the child was ended";
  ::kill(child, SIGKILL);
  for (int i = 0; i < 500 && !no_children_left(); ++i) ::usleep(10000);
  EXPECT_TRUE(no_children_left()) << "the child was not reaped after its end";
  std::filesystem::remove(pid_file);
}

// Signals we ignore or block are not passed on: a tool with SIGPIPE ignored
// would keep writing into a closed pipe. (The C library keeps its own
// signals past 31 to itself.)
TEST(RunProcess, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  const ProcessResult r = run_process(sh("grep -E '^Sig(Blk|Ign)' /proc/self/status | cut -f2"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  std::istringstream masks(r.output);
  std::uint64_t blocked = ~0ull, ignored = ~0ull;
  masks >> std::hex >> blocked >> ignored;
  constexpr std::uint64_t kStandardSignals = (1ull << 31) - 1;  // 1 to 31
  EXPECT_EQ(blocked & kStandardSignals, 0u) << r.output;
  EXPECT_EQ(ignored & kStandardSignals, 0u) << r.output;
}

}  // namespace
}  // namespace qdx
