// The ThreadSanitizer rules the tsan preset runs with hide only what the software drivers do
// themselves: a condition variable and a mutex our own code destroys while another thread still
// uses them are reported under them.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

TEST(SanitizerRules, OurOwnDestroyOfALockInUseIsReported) {
  const kestrun::test::ScopedEnv options("TSAN_OPTIONS", std::string("exitcode=66 suppressions=") + TSAN_RULES);
  const kestrun::test::ProcessResult run = kestrun::test::runProgram({DESTROY_IN_USE});
  EXPECT_EQ(run.status, 66) << "the run ends as one with reports: " << run.output;
  // The sanitizer's name for the call may carry its interceptor prefix.
  for (const char* call : {"pthread_cond_destroy", "pthread_mutex_destroy"}) {
    const std::regex onTop(std::string(R"(WARNING: ThreadSanitizer: data race[^\n]*\n[^\n]*\n +#0 (__interceptor_)?)") +
                           call + " ");
    EXPECT_TRUE(std::regex_search(run.output, onTop)) << call << " is not reported: " << run.output;
  }
}

}  // namespace
