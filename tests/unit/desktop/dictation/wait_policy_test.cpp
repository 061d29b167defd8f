// The OpenMP wait policy of the recognition threads: passive unless the
// user chose one, and not passed on to the programs we start. libgomp
// takes it once, at start-up, so each case is a fresh run of this binary
// that shows what libgomp took (OMP_DISPLAY_ENV) and what main leaves in
// the environment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "desktop/dictation/transcribe.h"

namespace qdx::desktop::dictation {
namespace {

// Only in the fresh runs below.
TEST(OpenMpWaitPolicy, DISABLED_Report) {
  drop_wait_policy_from_environment();
  const char* left = std::getenv("OMP_WAIT_POLICY");
  std::printf("left: %s\n", left ? left : "(unset)");
}

std::string this_binary() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

TEST(OpenMpWaitPolicy, PassiveUnlessTheUserChoseOne) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* spin_count;  // libgomp's, 0 when passive
    const char* left;
  };
  const Case cases[] = {
      {"nothing chosen: passive, not passed on", {}, "0", "(unset)"},
      {"the user's policy is kept", {"OMP_WAIT_POLICY=active"}, "30000000000", "active"},
      {"the user's spin count is kept", {"GOMP_SPINCOUNT=1000"}, "1000", "(unset)"},
  };
  const std::string self = this_binary();
  ASSERT_FALSE(self.empty());
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = "env";
    spec.args = {"-u", "OMP_WAIT_POLICY", "-u", "GOMP_SPINCOUNT", "OMP_DISPLAY_ENV=VERBOSE"};
    spec.args.insert(spec.args.end(), c.env.begin(), c.env.end());
    spec.args.insert(spec.args.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", self,
                                       "--gtest_filter=OpenMpWaitPolicy.DISABLED_Report",
                                       "--gtest_also_run_disabled_tests"});
    ProcessLimits limits;
    limits.max = std::chrono::seconds(120);
    ProcessResult run = run_process(spec, limits);
    ASSERT_TRUE(run.succeeded()) << c.name << ":\n" << run.output;
    EXPECT_NE(run.output.find(std::string("GOMP_SPINCOUNT = '") + c.spin_count + "'"), std::string::npos)
        << c.name << ":\n" << run.output;
    EXPECT_NE(run.output.find(std::string("left: ") + c.left + "\n"), std::string::npos) << c.name << ":\n"
                                                                                         << run.output;
  }
}

}  // namespace
}  // namespace qdx::desktop::dictation
