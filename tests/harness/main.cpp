// The suite's main: GoogleTest's, with every skip judged against
// tests/expected_skips.txt (harness/skips.h).
//
// A listener, not a macro in place of GTEST_SKIP: it sees every skip, in a
// test, a helper or a fixture alike, so none can get past it. ctest's skip
// marker is this suite's own line (kSkipMarker), printed only for a skip
// that is allowed, and not GoogleTest's "[  SKIPPED ]": ctest calls a test
// whose output holds its skip marker skipped whatever status it exits
// with, so an unexpected skip that printed it would still be a skip there.
// Such a skip prints why it fails instead, and the run exits 1.
//
//   lineecho_tests --skip=NAME REASON...
// judges the skip of a ctest test that is not this suite's (the
// simulation's replays, where they cannot run) the same way: the marker
// line and status 0, or why it fails and status 1.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>

#include "harness/skips.h"

namespace {

class SkipCheck : public testing::EmptyTestEventListener {
 public:
  [[nodiscard]] bool unexpected() const { return unexpected_; }

 private:
  void OnTestStart(const testing::TestInfo& /*test*/) override { reason_.clear(); }

  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    if (!reason_.empty()) reason_ += "; ";
    reason_ += result.message();
  }

  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Skipped()) return;
    std::string reason = reason_.empty() ? "(no reason given)" : reason_;
    for (char& byte : reason) {
      if (byte == '\n') byte = ' ';
    }
    const lineecho_test::SkipVerdict verdict =
        lineecho_test::judgeSkip(std::string(test.test_suite_name()) + "." + test.name(), reason);
    std::cout << verdict.said << std::endl;
    unexpected_ |= !verdict.allowed;
  }

  std::string reason_;
  bool unexpected_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kSkipOption = "--skip=";
  if (argc > 1 && std::string_view{argv[1]}.starts_with(kSkipOption)) {
    std::string reason;
    for (int i = 2; i < argc; ++i) {
      if (i > 2) reason += ' ';
      reason += argv[i];
    }
    const lineecho_test::SkipVerdict verdict =
        lineecho_test::judgeSkip(std::string_view{argv[1]}.substr(kSkipOption.size()), reason);
    std::cout << verdict.said << std::endl;
    return verdict.allowed ? 0 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  if (const std::string error = lineecho_test::checkExpectedSkips(); !error.empty()) {
    std::cerr << error;
    return 1;
  }
  auto* check = new SkipCheck;  // GoogleTest owns its listeners
  testing::UnitTest::GetInstance()->listeners().Append(check);
  const int status = RUN_ALL_TESTS();
  return status != 0 ? status : check->unexpected() ? 1 : 0;
}
