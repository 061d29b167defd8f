// The process module: exit hands the code to the shell; restart runs the
// configured program in this process once the program ends through exit().
#include "shell/modules/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "unit/shell/modules/module_call.h"

namespace fs = std::filesystem;
using qdx::test::call;
using qdx::test::error_text;
using qdx::shell::Answer;
using qdx::shell::Json;

namespace {

// Calls the exit and restart commands with an app double that records the code or, with really
// set, ends the process through std::exit. The table of exit codes uses the recording mode inside
// the test process. Restart replaces the running program, so it is tried in a forked child whose
// exit status and written file the parent checks. The last test looks at the default settings
// alone.
class ExitingApp : public qdx::test::FakeApp {
 public:
  void exit(int code) override {
    codes.push_back(code);
    if (really) std::exit(code);
  }
  std::vector<int> codes;
  bool really = false;
};

TEST(Process, ExitHandsTheCodeToTheShell) {
  auto app = std::make_shared<ExitingApp>();
  auto h = qdx::shell::modules::make_process_module({"/bin/true", {"true"}});
  struct Case {
    const char* name;
    Json args;
    std::optional<int> code;  // none: refused
  };
  // 1LL << 40 does not fit in an int. It has to be refused rather than cut down, which would give
  // 0 and look like success.
  const std::vector<Case> cases = {
      {"no code is 0", Json::object(), 0},
      {"a code", {{"code", 3}}, 3},
      {"negative", {{"code", -2}}, -2},
      {"not a number", {{"code", "3"}}, std::nullopt},
      {"too large", {{"code", 1LL << 40}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The app is shared by the rows, so a code from the row before must not be left in the list.
    app->codes.clear();
    Answer a = call(h, "exit", c.args, {}, app);
    if (!c.code) {
      EXPECT_EQ(a.kind, Answer::Kind::Err) << c.name;
      EXPECT_TRUE(app->codes.empty()) << c.name;
    } else {
      EXPECT_EQ(a.kind, Answer::Kind::Ok) << c.name;
      EXPECT_EQ(app->codes, std::vector<int>{*c.code}) << c.name;
    }
  }
}

TEST(Process, RestartRunsTheProgramAgainAfterTheEnd) {
  char tmpl[] = "/tmp/qdx-restart-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path mark = dir / "again";
  // The child becomes the new program, so the test runner itself survives.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto app = std::make_shared<ExitingApp>();
    app->really = true;
    // After "sh -c script" the next argument becomes $0, so the script writes its word to the mark
    // file and then ends with 7.
    auto h = qdx::shell::modules::make_process_module(
        {"/bin/sh", {"sh", "-c", "echo neu > \"$0\"; exit 7", mark.string()}});
    call(h, "restart", Json::object(), {}, app);
    ::_exit(99);  // exit() above never returns
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);  // the new image's code, in the same process
  std::ifstream f(mark);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "neu\n");
  fs::remove_all(dir);
}

TEST(Process, DefaultsRestartThisProgramWithoutItsArguments) {
  auto s = qdx::shell::modules::ProcessSettings::defaults();
  // canonical() follows the /proc link to the real file, so the setting has to be the resolved
  // path as well.
  EXPECT_EQ(fs::path(s.program), fs::canonical("/proc/self/exe"));
  // The one entry is the program's own argv[0], without further arguments.
  ASSERT_EQ(s.argv.size(), 1u);
}

}  // namespace
