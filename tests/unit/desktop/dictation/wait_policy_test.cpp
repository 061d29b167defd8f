// How the recognition threads wait at OpenMP barriers: a short spin, then
// sleep, unless the user chose otherwise; what we chose is not passed on
// to the programs we start. libgomp takes it once, at start-up, so each
// case is a fresh run of this binary that shows what libgomp took
// (OMP_DISPLAY_ENV) and what main leaves in the environment.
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
  for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}) {
    const char* left = std::getenv(name);
    std::printf("left: %s=%s\n", name, left ? left : "(unset)");
  }
}

std::string this_binary() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

TEST(OpenMpWaitPolicy, ShortSpinUnlessTheUserChose) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* spin_count;  // what libgomp took
    const char* left_policy;
    const char* left_spin_count;
  };
  const Case cases[] = {
      {"nothing chosen: a short spin, not passed on", {}, "3000", "(unset)", "(unset)"},
      {"the user's passive policy is kept", {"OMP_WAIT_POLICY=passive"}, "0", "passive", "(unset)"},
      {"the user's spin count is kept", {"GOMP_SPINCOUNT=5"}, "5", "(unset)", "5"},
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
    for (const std::string& left : {std::string("OMP_WAIT_POLICY=") + c.left_policy,
                                    std::string("GOMP_SPINCOUNT=") + c.left_spin_count})
      EXPECT_NE(run.output.find("left: " + left + "\n"), std::string::npos) << c.name << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace qdx::desktop::dictation
