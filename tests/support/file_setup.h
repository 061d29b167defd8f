// Set-up for the tests of one file that changes the whole process (its
// environment, its namespaces). A test binary holds the tests of a whole
// folder and each file's tests run in a process of their own, so such a
// change must not be made at start-up, where it would reach the other
// files' tests too:
//
//   const bool kScaled = qdx::test::before_file_tests(__FILE__, [] { ::setenv(...); });
//
// f runs once, in a process that runs a test of `file`, before that file's
// first test suite starts (ahead of its SetUpTestSuite).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>

namespace qdx::test {

class FileSetUp : public ::testing::EmptyTestEventListener {
 public:
  FileSetUp(const char* file, std::function<void()> f) : file_(file), f_(std::move(f)) {}
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    if (!f_) return;
    for (int i = 0; i < suite.total_test_count(); ++i) {
      const ::testing::TestInfo* t = suite.GetTestInfo(i);
      if (t->should_run() && std::strcmp(t->file(), file_) == 0) {
        auto f = std::move(f_);
        f_ = nullptr;
        f();
        return;
      }
    }
  }

 private:
  const char* file_;
  std::function<void()> f_;
};

inline bool before_file_tests(const char* file, std::function<void()> f) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FileSetUp(file, std::move(f)));
  return true;
}

}  // namespace qdx::test
