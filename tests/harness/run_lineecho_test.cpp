// The harness that runs lineecho (run_lineecho.h) and its fault layers
// (faults/faulty_directory.h), on what the test passes its children: a
// harness that let the shell's settings through would make other tests pass
// or fail for a reason none of them names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "faults/faulty_directory.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

// Sets an environment variable of the test process for as long as it lives,
// as the shell that ran the suite would have.
class ShellSetting {
 public:
  ShellSetting(const char* name, const char* value) : name_{name} { ::setenv(name, value, 1); }
  ShellSetting(const ShellSetting&) = delete;
  ShellSetting& operator=(const ShellSetting&) = delete;
  ~ShellSetting() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class RunLineechoTest : public LineechoFixture {};

// A child has each setting its test gives, once, in the place of the
// shell's; and no fault setting that the test does not give.
TEST_F(RunLineechoTest, AChildHasTheSettingsItsTestGivesAndNoOthers) {
  const ShellSetting word("LINEECHO_TEST_WORD", "the shell's");
  const ShellSetting fault("LINEECHO_FAULT_WRITE_SHORT", "1");
  const ShellSetting log(lineecho_faults::kLogSetting, "the shell's");
  const Outcome outcome =
      run({.environment = {"LINEECHO_TEST_WORD=the test's", "LINEECHO_FAULT_NTH_WRITE=2",
                           "LINEECHO_TEST_TWICE=first", "LINEECHO_TEST_TWICE=second"},
           .tool = findOnPath("env")});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  std::vector<std::string> ours;
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("LINEECHO_TEST_") || line.starts_with("LINEECHO_FAULT_"))
      ours.push_back(line);
  }
  EXPECT_EQ(ours,
            (std::vector<std::string>{"LINEECHO_TEST_WORD=the test's", "LINEECHO_FAULT_NTH_WRITE=2",
                                      "LINEECHO_TEST_TWICE=second"}));
}

// The fault layer makes the faults its test gives, and not one the shell
// had set: a write of a line is taken whole.
TEST_F(RunLineechoTest, AFaultLayerHasTheSettingsItsTestGivesAndNoOthers) {
  SKIP_UNLESS_FAULTS();
  const ShellSetting shortWrites("LINEECHO_FAULT_WRITE_SHORT", "1");
  const ShellSetting again("LINEECHO_FAULT_WRITE_AGAIN", "0");
  const FaultyDirectory faulty(dir_ / "faulty", {"LINEECHO_FAULT_NTH_WRITE=2"});
  faulty.writeInput("one\ntwo\n");
  const Outcome outcome = faulty.run();
  EXPECT_EQ(outcome.exitStatus, 2) << outcome.err;
  std::vector<std::string> writes;
  for (const Call& call : faulty.calls()) {
    if (call.name == lineecho_faults::calls::kWrite)
      writes.push_back(std::to_string(call.asked) + " " +
                       (call.result < 0 ? "failed" : std::to_string(call.result)));
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"4 4", "4 failed"}))
      << "the second write failed, as the test's setting says, and no write cut short";
}

// A setting that this system's layer has not would make no fault, and its
// test would pass without one: it is refused, as is one no layer has.
TEST_F(RunLineechoTest, AFaultLayerRefusesASettingItHasNot) {
  const bool windows = faultSystem() == lineecho_faults::System::kWindows;
  for (const char* setting : {"LINEECHO_FAULT_NO_SUCH=1", windows ? "LINEECHO_FAULT_WRITE_AGAIN=1"
                                                                  : "LINEECHO_FAULT_FILE_ID=87"}) {
    SCOPED_TRACE(setting);
    EXPECT_THROW(FaultyDirectory(dir_ / "faulty", {setting}), std::invalid_argument);
  }
}

}  // namespace
}  // namespace lineecho_test
