// Each fault layer's guard (faults/fault_layer.h), shown ending a program
// that cannot make progress: lineecho_misbehaving makes each mistake on
// purpose under the layer of this build, the fault file system's or, under
// Wine, Windows', and the guard must end it and say why. A guard that let
// a mistake pass would leave lineecho's own such mistakes to its tests'
// time limits.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "faults/faulty_directory.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;
namespace why = lineecho_faults::why;
using lineecho_faults::Systems;

using lineecho_faults::kWindowsGuardStatus;

// The misbehaving program `name` for this build's layer; under Wine, `why`
// is set where it is missing.
fs::path misbehaving(const std::string& name, std::string& why) {
  if (runner() != Runner::kWine) return kMisbehavingPath;
  fs::path program = fs::path(kFaultLayerPath).parent_path() / (name + ".exe");
  if (!fs::exists(program))
    why = "under Wine, and the misbehaving program is missing: " + program.string();
  return program;
}

struct GuardCase {
  const char* mistake;  // lineecho_misbehaving's argument
  std::vector<std::string> faults;
  const char* why;  // the guard's verdict
  Systems systems = Systems::kEvery;
  const char* program = "lineecho_misbehaving";  // under Wine
};

class FaultGuardTest : public LineechoFixture {};

// Each mistake the layer's system can make, and the guard's verdict. A
// program still running at the end is killed by the layer on POSIX
// (SIGKILL), and ended with the layer's own status on Windows.
TEST_F(FaultGuardTest, EndsAProgramThatCannotMakeProgressAndSaysWhy) {
  SKIP_UNLESS_FAULTS();
  const std::string again = "=" + std::to_string(EAGAIN);
  const GuardCase cases[] = {
      // Each way the rules refuse a write: each must tell the guard.
      {"write-without-waiting",
       {"LINEECHO_FAULT_WRITE_AGAIN=2"},
       why::kDidNotWait,
       Systems::kPosix},
      {"write-without-waiting", {"LINEECHO_FAULT_RANDOM=1"}, why::kDidNotWait, Systems::kPosix},
      {"write-without-waiting",
       {"LINEECHO_FAULT_NTH_WRITE=3", "LINEECHO_FAULT_NTH_ERROR" + again},
       why::kDidNotWait,
       Systems::kPosix},
      {"write-without-waiting",
       {"LINEECHO_FAULT_WRITE_ERROR_AFTER=4", "LINEECHO_FAULT_WRITE_ERROR" + again},
       why::kDidNotWait,
       Systems::kPosix},
      {"retry-zero-write", {"LINEECHO_FAULT_WRITE_ZERO_AFTER=0"}, why::kRetried},
      {"retry-failed-read", {"LINEECHO_FAULT_READ_EIO_AFTER=0"}, why::kRetried},
      {"retry-failed-write",
       {"LINEECHO_FAULT_WRITE_ERROR_AFTER=0"},
       why::kRetried,
       Systems::kWindows},
      {"poll-without-end", {}, why::kPolled, Systems::kPosix},
      // Bytes written that were never read: the fault file system, which
      // holds the input, sees at the first of them that they are not the
      // copy's; Windows' layer, which holds only counts, once they are more
      // than the input and a message.
      {"write-more-than-read", {}, why::kWroteOther, Systems::kPosix},
      {"write-more-than-read", {}, why::kWroteMore, Systems::kWindows},
      {"retry-zero-write",
       {"LINEECHO_FAULT_WRITE_ZERO_AFTER=0"},
       why::kNotWrapped,
       Systems::kWindows,
       "lineecho_unwrapped"},
  };
  const bool windows = faultSystem() == lineecho_faults::System::kWindows;
  std::size_t ran = 0;
  for (const GuardCase& row : cases) {
    if (!lineecho_faults::has(row.systems, faultSystem())) continue;
    ++ran;
    std::string trace = row.mistake;
    for (const std::string& fault : row.faults) trace += " " + fault;
    SCOPED_TRACE(trace + (windows ? std::string(", ") + row.program : ""));
    std::string whyMissing;
    const fs::path program = misbehaving(row.program, whyMissing);
    if (!whyMissing.empty()) SKIP_BECAUSE(whyMissing);
    const FaultyDirectory faulty(dir_ / "faulty", row.faults);
    // Lines enough that each way of refusing a write meets the copy before
    // its end.
    std::string input;
    for (int line = 0; line < 64; ++line) input += "line " + std::to_string(line) + "\n";
    faulty.writeInput(input);
    Options options{.arguments = {row.mistake}};
    if (windows) {
      options.program = program;
    } else {
      options.tool = program;
    }
    const Outcome outcome = faulty.run(options);
    EXPECT_EQ(outcome.err, "faults: " + std::string(row.why) + "\n");
    if (windows) {
      EXPECT_EQ(outcome.exitStatus, kWindowsGuardStatus);
    } else {
      EXPECT_EQ(outcome.signal, SIGKILL);
    }
  }
  EXPECT_GT(ran, 0U);
}

}  // namespace
}  // namespace lineecho_test
