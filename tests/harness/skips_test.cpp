// The skip judge (skips.h) on a list and builds of the test's own: a skip
// is allowed where CI is set only by a row whose kind of build holds here,
// whose test is this one and whose reason the skip's message holds.

#include "harness/skips.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace lineecho_test {
namespace {

const Build kRelease = {
    {"runner", "native"}, {"optimized", "yes"}, {"sanitized", "no"}, {"static", "no"}};
const Build kSanitized = {
    {"runner", "native"}, {"optimized", "yes"}, {"sanitized", "yes"}, {"static", "no"}};
const Build kDebug = {
    {"runner", "native"}, {"optimized", "no"}, {"sanitized", "no"}, {"static", "no"}};
const Build kStaticDebug = {
    {"runner", "native"}, {"optimized", "no"}, {"sanitized", "no"}, {"static", "yes"}};
const Build kStaticUnderQemu = {
    {"runner", "qemu"}, {"optimized", "yes"}, {"sanitized", "no"}, {"static", "yes"}};
const Build kWine = {
    {"runner", "wine"}, {"optimized", "yes"}, {"sanitized", "no"}, {"static", "no"}};

constexpr const char* kList = R"(# a comment, and a blank line

sanitized=yes  Memory.Limit  the sanitizer runtime reserves more
runner=qemu|wine  Calls.Counted  strace would count the emulator's calls
optimized=no,static=yes  Cost.Budget  not optimized and static
any  Windows.*  not a Windows program
)";

ExpectedSkips listFor(const Build& build) {
  std::istringstream text(kList);
  return readExpectedSkips(text, build);
}

TEST(SkipJudgeTest, AllowsASkipOnlyForItsKindOfBuildTestAndReason) {
  struct Case {
    const char* name;
    const Build& build;
    const char* test;
    const char* reason;
    bool allowed;
  };
  const Case cases[] = {
      {"the row's kind of build", kSanitized, "Memory.Limit", "the sanitizer runtime reserves more",
       true},
      {"another kind of build, the same test and reason", kRelease, "Memory.Limit",
       "the sanitizer runtime reserves more", false},
      {"the reason within a longer message", kSanitized, "Memory.Limit",
       "sanitizer build: the sanitizer runtime reserves more than 64 MiB", true},
      {"another reason", kSanitized, "Memory.Limit", "no space left beside the test", false},
      {"another test with the row's reason", kSanitized, "Memory.Other",
       "the sanitizer runtime reserves more", false},
      {"one of the values a setting allows", kWine, "Calls.Counted",
       "strace would count the emulator's calls", true},
      {"the other of them", kStaticUnderQemu, "Calls.Counted",
       "strace would count the emulator's calls", true},
      {"none of them", kRelease, "Calls.Counted", "strace would count the emulator's calls", false},
      {"every setting of a row holds", kStaticDebug, "Cost.Budget", "not optimized and static",
       true},
      {"one of them does not", kDebug, "Cost.Budget", "not optimized and static", false},
      {"a pattern, for any build", kRelease, "Windows.NoFaultLayer", "not a Windows program", true},
      {"a name that the pattern does not match", kRelease, "Linux.NoFaultLayer",
       "not a Windows program", false},
      {"a pattern, over the rows of a table", kRelease, "Windows.Table/a_row",
       "not a Windows program", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const SkipVerdict verdict =
        judgeSkip(listFor(row.build), row.build, true, row.test, row.reason);
    EXPECT_EQ(verdict.allowed, row.allowed) << verdict.said;
    EXPECT_EQ(verdict.reason, row.reason);
    if (row.allowed) {
      EXPECT_TRUE(verdict.said.find("[expected for ") != std::string::npos) << verdict.said;
    } else {
      EXPECT_TRUE(verdict.said.starts_with("an unexpected skip: " + std::string(row.test)))
          << verdict.said;
    }
    // Where CI is not set, every skip is allowed, and says whether the
    // build expects it.
    const SkipVerdict outsideCi =
        judgeSkip(listFor(row.build), row.build, false, row.test, row.reason);
    EXPECT_TRUE(outsideCi.allowed);
    EXPECT_EQ(outsideCi.said.find("[not expected for this build") == std::string::npos, row.allowed)
        << outsideCi.said;
  }
}

// A refused skip names the rows of its test that are for other builds or
// reasons, so that the one who reads it sees what the list expects.
TEST(SkipJudgeTest, ARefusedSkipSaysWhatTheListExpectsOfItsTest) {
  const SkipVerdict verdict =
      judgeSkip(listFor(kRelease), kRelease, true, "Memory.Limit", "line one\nline two");
  EXPECT_FALSE(verdict.allowed);
  EXPECT_EQ(verdict.reason, "line one line two");
  EXPECT_TRUE(verdict.said.find("tests/expected_skips.txt:3: for sanitized=yes: \"the sanitizer "
                                "runtime reserves more\"") != std::string::npos)
      << verdict.said;
}

// A skip without a reason says so.
TEST(SkipJudgeTest, ASkipWithoutAReasonSaysThatItGaveNone) {
  const SkipVerdict verdict = judgeSkip(listFor(kRelease), kRelease, false, "Memory.Limit", "");
  EXPECT_EQ(verdict.reason, "(no reason given)");
}

// CI is set by any value but none, an empty one, "false" and "0".
TEST(SkipJudgeTest, CiIsSetByAValueOtherThanFalse) {
  EXPECT_TRUE(ciIsSet("true"));
  EXPECT_TRUE(ciIsSet("1"));
  EXPECT_FALSE(ciIsSet(nullptr));
  EXPECT_FALSE(ciIsSet(""));
  EXPECT_FALSE(ciIsSet("false"));
  EXPECT_FALSE(ciIsSet("0"));
}

TEST(SkipJudgeTest, RowsItCannotReadAreSaidWithTheirLine) {
  struct Case {
    const char* row;
    const char* error;
  };
  const Case cases[] = {
      {"colour=blue  Some.Test  a reason",
       "tests/expected_skips.txt:1: \"colour=blue\" is not one "
       "of runner=, optimized=, sanitized=, static="},
      {"sanitized  Some.Test  a reason",
       "tests/expected_skips.txt:1: \"sanitized\" is not one of "},
      {"any  Some.Test",
       "tests/expected_skips.txt:1: a row is the kind of build, the test and the "
       "reason"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.row);
    std::istringstream text(row.row);
    const ExpectedSkips list = readExpectedSkips(text, kRelease);
    EXPECT_TRUE(list.error.starts_with(row.error)) << list.error;
    // A row it cannot read allows nothing, and a refusal says what is wrong
    // with the list.
    const SkipVerdict verdict = judgeSkip(list, kRelease, true, "Some.Test", "a reason");
    EXPECT_FALSE(verdict.allowed);
    EXPECT_TRUE(verdict.said.find(row.error) != std::string::npos) << verdict.said;
  }
}

// The list names only tests there are, and, where CI is set, no test is
// disabled, which ctest would leave out without a word.
TEST(SkipJudgeTest, TheListNamesOnlyTestsThereAreAndNoneIsDisabled) {
  const std::vector<std::string> listed = {"Memory.Limit", "Calls.Counted", "Cost.Budget",
                                           "Windows.NoFaultLayer"};
  struct Case {
    const char* name;
    std::vector<std::string> more;  // tests beside the listed ones
    std::size_t without;            // the listed test left out, or listed.size()
    bool ci;
    std::string error;
  };
  const Case cases[] = {
      {"every row's test there", {"Other.Test"}, listed.size(), true, ""},
      {"a row's test missing",
       {},
       2,
       true,
       "tests/expected_skips.txt:5: no test is named "
       "Cost.Budget\n"},
      {"a row's pattern matching none",
       {},
       3,
       true,
       "tests/expected_skips.txt:6: no test is "
       "named Windows.*\n"},
      {"a disabled test",
       {"Other.DISABLED_Test"},
       listed.size(),
       true,
       "Other.DISABLED_Test is disabled, which no build expects where CI is set\n"},
      {"a disabled suite",
       {"DISABLED_Other.Test"},
       listed.size(),
       true,
       "DISABLED_Other.Test is disabled, which no build expects where CI is set\n"},
      {"a disabled test outside CI", {"Other.DISABLED_Test"}, listed.size(), false, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> tests = row.more;
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (i != row.without) tests.push_back(listed[i]);
    EXPECT_EQ(checkExpectedSkips(listFor(kRelease), tests, row.ci), row.error);
  }
}

}  // namespace
}  // namespace lineecho_test
