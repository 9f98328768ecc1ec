#include "harness/skips.h"

#include <fnmatch.h>

#include <gtest/gtest.h>

#include "harness/under_test.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace lineecho_test {
namespace {

std::string describe(const Build& build) {
  std::string text;
  for (const auto& [name, value] : build) {
    if (!text.empty()) text += ',';
    text += name;
    text += '=';
    text += value;
  }
  return text;
}

// Whether `build` is of the kind `kind` names: "any", or settings joined
// by commas that all hold, each NAME=VALUE or NAME=VALUE|VALUE... Says in
// `error` what it cannot read.
bool buildHolds(const std::string& kind, const Build& build, std::string& error) {
  if (kind == "any") return true;
  bool holds = true;
  std::istringstream settings(kind);
  for (std::string setting; std::getline(settings, setting, ',');) {
    const auto equals = setting.find('=');
    const auto known = build.find(setting.substr(0, equals));
    if (equals == std::string::npos || known == build.end()) {
      error = "\"" + setting + "\" is not one of runner=, optimized=, sanitized=, static=";
      return false;
    }
    bool matches = false;
    std::istringstream values(setting.substr(equals + 1));
    for (std::string value; std::getline(values, value, '|');) matches |= value == known->second;
    holds &= matches;
  }
  return holds;
}

// tests/expected_skips.txt, read once, for this build.
const ExpectedSkips& expectedSkips() {
  static const ExpectedSkips list = [] {
    std::ifstream file(kExpectedSkipsPath);
    if (!file) return ExpectedSkips{.error = std::string("cannot read ") + kExpectedSkipsPath};
    return readExpectedSkips(file, thisBuild());
  }();
  return list;
}

// Whether CI is set in this process's environment.
bool ciIsSetHere() { return ciIsSet(std::getenv("CI")); }

}  // namespace

bool ciIsSet(const char* value) {
  return value != nullptr && *value != '\0' && std::string_view{value} != "false" &&
         std::string_view{value} != "0";
}

const Build& thisBuild() {
  static const Build build = {
      {"runner", kRunnerName},
      {"optimized", kOptimized ? "yes" : "no"},
      {"sanitized", kSanitized ? "yes" : "no"},
      {"static", kStatic ? "yes" : "no"},
  };
  return build;
}

ExpectedSkips readExpectedSkips(std::istream& text, const Build& build) {
  ExpectedSkips read;
  int number = 0;
  for (std::string line; std::getline(text, line);) {
    ++number;
    std::istringstream words(line);
    ExpectedSkip row{.line = number};
    if (!(words >> row.build) || row.build.starts_with('#')) continue;
    words >> row.test;
    std::getline(words >> std::ws, row.reason);
    const std::string where = "tests/expected_skips.txt:" + std::to_string(number) + ": ";
    if (row.reason.empty()) {
      read.error += where + "a row is the kind of build, the test and the reason\n";
      continue;
    }
    std::string error;
    row.holds = buildHolds(row.build, build, error);
    if (!error.empty()) read.error += where + error + "\n";
    read.rows.push_back(row);
  }
  return read;
}

SkipVerdict judgeSkip(const ExpectedSkips& list, const Build& build, bool ci, std::string_view test,
                      std::string_view reason) {
  std::string oneLine(reason.empty() ? "(no reason given)" : reason);
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  std::string others;  // what the list expects of this test, for other builds or reasons
  for (const ExpectedSkip& row : list.rows) {
    if (::fnmatch(row.test.c_str(), std::string(test).c_str(), 0) != 0) continue;
    if (row.holds && oneLine.find(row.reason) != std::string::npos) {
      return {true, oneLine,
              std::string(kSkipMarker) + std::string(test) + ": " + oneLine + " [expected for " +
                  row.build + ": tests/expected_skips.txt:" + std::to_string(row.line) + "]"};
    }
    others += "\n  tests/expected_skips.txt:" + std::to_string(row.line) + ": for " + row.build +
              ": \"" + row.reason + "\"";
  }
  if (!ci) {
    return {true, oneLine,
            std::string(kSkipMarker) + std::string(test) + ": " + oneLine +
                " [not expected for this build (" + describe(build) +
                "): a failure where CI is set]"};
  }
  std::string message = "an unexpected skip: " + std::string(test) + " skipped here (" +
                        describe(build) + "), where CI is set, saying: " + oneLine +
                        "\nNo row of tests/expected_skips.txt expects that.";
  if (!list.error.empty()) message += "\n" + list.error;
  if (!others.empty()) message += " What it expects of this test:" + others;
  return {false, oneLine, message};
}

SkipVerdict judgeSkip(std::string_view test, std::string_view reason) {
  return judgeSkip(expectedSkips(), thisBuild(), ciIsSetHere(), test, reason);
}

SkipVerdict judgeThisSkip(const std::string& reason) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  SkipVerdict verdict = judgeSkip(
      test == nullptr ? "(no test)" : std::string(test->test_suite_name()) + "." + test->name(),
      reason);
  // A test that has failed already is a failure, not a skip.
  if (verdict.allowed && !testing::Test::HasFailure()) std::cout << verdict.said << std::endl;
  return verdict;
}

std::string checkExpectedSkips(const ExpectedSkips& list, const std::vector<std::string>& tests,
                               bool ci) {
  std::string error = list.error;
  for (const std::string& test : tests) {
    // ctest never runs a disabled test, nor says why: a skip that no
    // build expects.
    if (ci && (test.starts_with("DISABLED_") || test.find(".DISABLED_") != std::string::npos))
      error += test + " is disabled, which no build expects where CI is set\n";
  }
  for (const ExpectedSkip& row : list.rows) {
    // The simulation's replays and the documents' examples are ctest's
    // tests beside this suite's.
    if (row.test.starts_with("simulation.") || row.test.starts_with("docs.")) continue;
    const bool found = std::any_of(tests.begin(), tests.end(), [&](const std::string& test) {
      return ::fnmatch(row.test.c_str(), test.c_str(), 0) == 0;
    });
    if (!found) {
      error += "tests/expected_skips.txt:" + std::to_string(row.line) + ": no test is named " +
               row.test + "\n";
    }
  }
  return error;
}

std::string checkExpectedSkips() {
  std::vector<std::string> tests;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int suite = 0; suite < unit.total_test_suite_count(); ++suite) {
    const testing::TestSuite& suiteTests = *unit.GetTestSuite(suite);
    for (int test = 0; test < suiteTests.total_test_count(); ++test)
      tests.push_back(std::string(suiteTests.name()) + "." + suiteTests.GetTestInfo(test)->name());
  }
  return checkExpectedSkips(expectedSkips(), tests, ciIsSetHere());
}

}  // namespace lineecho_test
