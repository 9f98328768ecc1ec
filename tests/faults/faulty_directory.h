// Faults made on demand, for every lineecho binary: a directory served by
// the suite's own FUSE file system (faultfs.cpp), whose myFileIn.txt and
// standard output fail as its settings say and which logs every call
// lineecho makes on them. It works in the kernel, so it reaches static
// binaries and those run under qemu-user alike. The Wine server cannot see
// such a mount, so under Wine the directory is a plain one and the faults
// come from lineecho_faults, lineecho built with the fault layer of
// faults_win32.cpp, which takes the same settings and logs the same way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "faults/fault_layer.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {

// Why lineecho's calls cannot be made to fail here, or empty when they can.
std::string whyNoFaults();

// The system whose fault layer makes this build's faults: Windows' under
// Wine, the fault file system's elsewhere.
lineecho_faults::System faultSystem();

// A test that needs faults skips where they cannot be made, saying why. No
// build expects that (tests/expected_skips.txt): where CI is set, it fails.
#define SKIP_UNLESS_FAULTS() SKIP_UNLESS(whyNoFaults())

// Under Wine, lineecho_writer.exe (writer_win32.cpp), which the build makes
// beside lineecho_faults: a Windows program that holds a file open for
// writing, deletes or renames it, or says Windows' text for an error. Empty where lineecho is no
// Windows program; under Wine, why there is none goes to `why`.
std::filesystem::path windowsWriter(std::string& why);

// Under Wine, the text that Windows gives for its error `code`, as
// lineecho_writer says it under the same Wine, without the line break that
// ends it: what lineecho's message says. Empty where Windows has none, and
// where it cannot be asked, saying why in `why`.
std::string windowsErrorText(unsigned long code, std::string& why);

// The text that lineecho under test gives for an error of its system, as
// the promises' judge asks for it: strerror's, or under Wine Windows' own
// (windowsErrorText), or lineecho's "unknown error" where Windows has none.
// A text that cannot be asked for throws std::runtime_error: an error of
// the test.
lineecho_promises::ErrorText errorTextHere();

// One call that the fault layer saw, as it logged it (fault_layer.h).
using lineecho_faults::Call;

// A new, empty directory of the fault file system, mounted in `where` with
// the settings given ("LINEECHO_FAULT_...=value", from fault_layer.h's
// table), which count from each process's first call. A setting that this
// system's layer does not have is refused (std::invalid_argument), since it
// would make no fault. Unmounted when it goes.
class FaultyDirectory {
 public:
  FaultyDirectory(const std::filesystem::path& where, const std::vector<std::string>& settings);
  FaultyDirectory(const FaultyDirectory&) = delete;
  FaultyDirectory& operator=(const FaultyDirectory&) = delete;
  ~FaultyDirectory();

  // Where lineecho runs.
  [[nodiscard]] const std::filesystem::path& path() const { return mount_; }
  // Puts myFileIn.txt there, or takes it away.
  void writeInput(std::string_view bytes) const;
  void removeInput() const;

  // Runs lineecho there with its standard output on the file system's
  // "output", or with Output::kAppendToInput on its myFileIn.txt, and
  // forgets the calls of any earlier run. Options' tool, or under Wine its
  // program (a Windows program linked with the fault layer), runs instead.
  // What the fault layer's guard said, when it ended the program, is added
  // to standard error as "faults: WHY".
  [[nodiscard]] Outcome run(Options options = {}) const;
  // The calls of the last run, in order. A line of the log in no call's
  // format is a fault of the layer: std::runtime_error.
  [[nodiscard]] std::vector<Call> calls() const;

 private:
  std::filesystem::path files_;
  std::filesystem::path mount_;
  std::filesystem::path log_;
  std::vector<std::string> settings_;  // under Wine, for lineecho's environment
  pid_t server_ = -1;
};

}  // namespace lineecho_test
