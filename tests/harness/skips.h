// Which skips a build expects: tests/expected_skips.txt, the one list of
// them, each with its kind of build and its reason. Where CI is set in the
// environment, a test that skips for a reason its build does not expect is
// a failure: such a machine has what the suite needs, so a test that could
// not run there hides a fault. Elsewhere (a packager's chroot, a machine
// without FUSE) it skips as it says.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lineecho_test {

// A kind of build, by the names the list uses: runner, optimized,
// sanitized and static, each with its value ("native", "yes"...).
using Build = std::map<std::string, std::string, std::less<>>;

// Whether CI is set, by the value of the environment's CI (nullptr where
// it has none): a value, and not "false" or "0".
bool ciIsSet(const char* value);

// The build here, as under_test.h describes it.
const Build& thisBuild();

// One row of the list: the kind of build, the test, the reason.
struct ExpectedSkip {
  int line = 0;
  std::string build;   // as written, for messages
  bool holds = false;  // whether the build it was read for is of that kind
  std::string test;    // a test's name, or a pattern with '*'
  std::string reason;  // text that the skip's message holds
};

// The list as read for one build, and what in it could not be read.
struct ExpectedSkips {
  std::vector<ExpectedSkip> rows;
  std::string error;
};

// Reads a list in expected_skips.txt's form (its top comment) for `build`:
// blank lines and lines starting with '#' are left out; a row is the kind
// of build, the test and the reason, the last the rest of the line.
ExpectedSkips readExpectedSkips(std::istream& text, const Build& build);

// What is made of a skip. An allowed one prints a line that starts with
// kSkipMarker (under_test.h), then the test's name and reason, with whether
// the build expects it: what tests/skipped lists after a run.
struct SkipVerdict {
  bool allowed = false;  // false: the test fails, saying `said`
  std::string reason;    // the reason, on one line
  std::string said;      // the marker line, or why the test fails
};

// Judges the skip of `test` (Suite.Name, or a ctest test's name) for
// `reason` against `list`, read for `build`; `ci` says whether CI is set.
SkipVerdict judgeSkip(const ExpectedSkips& list, const Build& build, bool ci, std::string_view test,
                      std::string_view reason);

// The same against tests/expected_skips.txt, for this build, where CI is
// set or not as the environment says.
SkipVerdict judgeSkip(std::string_view test, std::string_view reason);

// The same for the test that is running; an allowed skip's line is
// printed on standard output, where ctest keeps it.
SkipVerdict judgeThisSkip(const std::string& reason);

// Says what is wrong with `list` (a row it cannot read, or that names none
// of `tests`, each Suite.Name), or, where `ci` says CI is set, that one of
// `tests` is disabled; or nothing.
std::string checkExpectedSkips(const ExpectedSkips& list, const std::vector<std::string>& tests,
                               bool ci);

// The same for tests/expected_skips.txt and this suite's tests, where CI
// is set or not as the environment says. Call once the tests are
// registered.
std::string checkExpectedSkips();

}  // namespace lineecho_test
