// Which skips a build expects: tests/expected_skips.txt, the one list of
// them, each with its kind of build and its reason. Where CI is set in the
// environment, a test that skips for a reason its build does not expect is
// a failure: such a machine has what the suite needs, so a test that could
// not run there hides a fault. Elsewhere (a packager's chroot, a machine
// without FUSE) it skips as it says.
#pragma once

#include <string>
#include <string_view>

namespace lineecho_test {

// What is made of a skip. An allowed one prints a line that starts with
// kSkipMarker (under_test.h), then the test's name and reason, with whether
// the build expects it: what tests/skipped lists after a run.
struct SkipVerdict {
  bool allowed = false;  // false: the test fails, saying `said`
  std::string reason;    // the reason, on one line
  std::string said;      // the marker line, or why the test fails
};

// Judges the skip of `test` (Suite.Name, or a ctest test's name) for
// `reason` against the list, for this build.
SkipVerdict judgeSkip(std::string_view test, std::string_view reason);

// The same for the test that is running; an allowed skip's line is
// printed on standard output, where ctest keeps it.
SkipVerdict judgeThisSkip(const std::string& reason);

// Says what is wrong with the list (a row it cannot read, or that names no
// test this suite has), or, where CI is set, that a test is disabled; or
// nothing. Call once the tests are registered.
std::string checkExpectedSkips();

}  // namespace lineecho_test
