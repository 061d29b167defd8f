// The main of every unit and gui test binary. A binary whose tests all
// passed but some of which could not run here (GTEST_SKIP: no root, no
// second file system) exits 77, which CTest reports as skipped rather than
// passed; the skipped tests are listed with their reasons.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/worker_pool.h"

namespace {

constexpr int kSkipped = 77;

std::string skip_reason(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (part.skipped()) return part.message();
  }
  return {};
}

// The program stops its blocking pool once, for good; the tests of a
// binary run app loops one after another, each ending with that stop.
class ReopenSharedPool : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { qdx::shared_workers().reopen(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ReopenSharedPool);
  const int status = RUN_ALL_TESTS();
  const auto& unit = *testing::UnitTest::GetInstance();
  if (status != 0 || unit.skipped_test_count() == 0) return status;

  std::printf("%d of %d tests skipped; the binary reports as skipped (exit %d):\n", unit.skipped_test_count(),
              unit.test_to_run_count(), kSkipped);
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& info = *suite.GetTestInfo(t);
      if (!info.should_run() || !info.result()->Skipped()) continue;
      std::string reason = skip_reason(*info.result());
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
      std::printf("  skipped %s.%s%s%s\n", suite.name(), info.name(), reason.empty() ? "" : ": ", reason.c_str());
    }
  }
  std::fflush(stdout);
  return kSkipped;
}
