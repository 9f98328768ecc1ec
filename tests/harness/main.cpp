// The suite's main: GoogleTest's, once tests/expected_skips.txt has been
// read and found to name only tests that there are (harness/skips.h).
//
// Every skip goes through SKIP_BECAUSE (harness/run_lineecho.h), which
// judges it against the list and, where CI is set and the build does not
// expect it, fails the test instead. A failure, not a skip with a failing
// status: ctest calls a test whose output holds its skip marker (for
// GoogleTest's tests "[  SKIPPED ]", which GoogleTest prints for every
// skip) skipped whatever status it exits with, and a test list's
// properties can only add markers to the one gtest_discover_tests gives.
//
//   lineecho_tests --skip=NAME REASON...
// judges the skip of a ctest test that is not this suite's (the
// simulation's replays, where they cannot run) the same way: an allowed
// skip prints its line, which starts with the marker such a test is given,
// and exits 0; an unexpected one says why it fails and exits 1.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>

#include "harness/skips.h"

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
  return RUN_ALL_TESTS();
}
