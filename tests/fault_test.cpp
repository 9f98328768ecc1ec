// What lineecho does when its reads, writes and the close of its output
// fail as the fault layers make them fail: the table of faults, each row a
// test of its own, and the waits for the output that fail or are
// interrupted. Each gives the bytes, the one message and the status it
// promises. The tiny-buffer build runs these too, where every fault meets
// the copy's buffer edges.

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faults/faulty_directory.h"
#include "faults/settings.h"
#include "harness/promises.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;
using lineecho_promises::kInputSubject;
using lineecho_promises::kWriteErrorSubject;

// One run with faults injected into lineecho's reads and writes, and what
// it must give.
struct FaultCase {
  const char* name;
  std::optional<std::string> input;  // none: there is no myFileIn.txt
  std::vector<std::string> faults;   // the fault settings (faultfs.cpp, faults_win32.cpp)
  // Standard output, exactly: where a failure leaves the copy, which the
  // promises' judge bounds but this row says.
  std::string out;
  // The subject of the one message on standard error, with its error: the
  // failure of the several a row may inject that is said; none: nothing
  // is said. Its text, and the status, are the promises' judge's.
  std::optional<std::string_view> said;
  Error error;
  Systems systems = Systems::kEvery;
  // The call whose injected fault the run must have met.
  const char* injectedIn = nullptr;
};
void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

// The fault settings the rows are made of.
std::string readable(std::size_t bytes) { return setting("READ_EIO_AFTER", bytes); }
std::string zeroAfter(std::size_t writes) { return setting("WRITE_ZERO_AFTER", writes); }
std::string writable(std::size_t bytes) { return setting("WRITE_ERROR_AFTER", bytes); }
std::string writeFails(Error error) { return setting("WRITE_ERROR", error); }
std::string closeFails(Error error) { return setting("CLOSE", error); }

// The error whose text is the system's longest, so that no bound cuts a
// text lineecho says: the C library's here, strerror's.
Error longestText() {
  Error longest{};
  std::size_t length = 0;
  for (int error = 1; error < 4096; ++error) {
    const std::string_view text = std::strerror(error);
    if (!text.starts_with("Unknown error") && text.size() > length) {
      length = text.size();
      longest.posix = error;
    }
  }
  return longest;
}

// Each row is one way the system fails a careful tool: a read error part way
// (what was read before is written as it stands: whole lines, a started
// line without a break), a write that takes nothing (a faulty driver or FUSE
// file system: retried, it would spin forever), a disk or quota that fills,
// a device error, a close of standard output that reports lost bytes (NFS,
// SMB, quotas). A run says at most one message: after the first failure,
// nothing more is tried or said. Short and refused writes lose nothing.
// Under Wine the faults come from the fault layer, with Windows' own error
// codes, and each message holds Windows' own text for its code, which
// lineecho_writer asks of the same Wine. Rows for one kind of system say so: a refused write
// (EAGAIN) is POSIX's alone, since Windows' standard output is never
// non-blocking; a gone reader without SIGPIPE, a pipe's end of input, an
// error without a text, a missing standard output and the identity calls
// are Windows' own.
std::vector<FaultCase> faultCases() {
  const std::string lines = "first\nsecond\n" + repeated(2 * kBufferSize, 'L') + "\nlast\n";
  const std::size_t insideLongLine = 13 + kBufferSize + 7;
  const std::size_t insideSecondBuffer = 13 + kBufferSize + kBufferSize / 2 + 1;
  const std::string copied = "one\ntwo\n\n";
  const Error longest = longestText();
  return {
      {.name = "read error at once",
       .input = lines,
       .faults = {readable(0)},
       .said = kInputSubject,
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error after a whole line",
       .input = lines,
       .faults = {readable(6)},
       .out = "first\n",
       .said = kInputSubject,
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error inside a line",
       .input = lines,
       .faults = {readable(9)},
       .out = "first\nsec",
       .said = kInputSubject,
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error inside a line longer than the buffer",
       .input = lines,
       .faults = {readable(insideLongLine)},
       .out = lines.substr(0, insideLongLine),
       .said = kInputSubject,
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error, then the close would fail: only the read error is said",
       .input = "one\ntwo\n",
       .faults = {readable(4), closeFails(kDeviceError)},
       .out = "one\n",
       .said = kInputSubject,
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error inside a line, and the bytes held cannot be written: only the "
               "write error is said",
       .input = "first\nsecond\n",
       .faults = {readable(9), writable(6)},
       .out = "first\n",
       .said = kWriteErrorSubject,
       .error = kDiskFull,
       .injectedIn = "write"},
      {.name = "a pipe's writer closes it after a line: the end of the input",
       .input = "one\ntwo\n",
       .faults = {readable(4), setting("READ_ERROR", kWindowsBrokenPipe)},
       .out = "one\n\n",
       .systems = Systems::kWindows,
       .injectedIn = "read"},
      {.name = "write takes nothing after two lines",
       .input = "one\ntwo\nthree\n",
       .faults = {zeroAfter(2)},
       .out = "one\ntwo\n",
       .said = kWriteErrorSubject,
       .error = kDiskFull,
       .injectedIn = "write"},
      {.name = "the closing write takes nothing",
       .input = "a\nb",
       .faults = {zeroAfter(1)},
       .out = "a\n",
       .said = kWriteErrorSubject,
       .error = kDiskFull,
       .injectedIn = "write"},
      {.name = "the cannot-open message takes nothing",
       .faults = {zeroAfter(0)},
       .said = kWriteErrorSubject,
       .error = kDiskFull,
       .injectedIn = "write"},
      {.name = "the disk fills inside a line longer than the buffer",
       .input = lines,
       .faults = {writable(insideSecondBuffer)},
       .out = lines.substr(0, insideSecondBuffer),
       .said = kWriteErrorSubject,
       .error = kDiskFull,
       .injectedIn = "write"},
      {.name = "over quota after a whole line",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails(kQuotaExceeded)},
       .out = "one\n",
       .said = kWriteErrorSubject,
       .error = kQuotaExceeded,
       .injectedIn = "write"},
      {.name = "a device error inside a line",
       .input = "one\ntwo\n",
       .faults = {writable(6), writeFails(kDeviceError)},
       .out = "one\ntw",
       .said = kWriteErrorSubject,
       .error = kDeviceError,
       .injectedIn = "write"},
      {.name = "access denied after a whole line",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails(kAccessDenied)},
       .out = "one\n",
       .said = kWriteErrorSubject,
       .error = kAccessDenied,
       .injectedIn = "write"},
      {.name = "a write error with a long text (ESHUTDOWN's)",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails({ESHUTDOWN})},
       .out = "one\n",
       .said = kWriteErrorSubject,
       .error = {ESHUTDOWN},
       .systems = Systems::kPosix,
       .injectedIn = "write"},
      {.name = "a write error with the system's longest text",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails(longest)},
       .out = "one\n",
       .said = kWriteErrorSubject,
       .error = longest,
       .systems = Systems::kPosix,
       .injectedIn = "write"},
      {.name = "a write error that has no text",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails({0, kWindowsTextless})},
       .out = "one\n",
       .said = kWriteErrorSubject,
       .error = {0, kWindowsTextless},
       .systems = Systems::kWindows,
       .injectedIn = "write"},
      {.name = "the pipe's reader is going away (ERROR_NO_DATA): nothing is said",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails({0, kWindowsNoData})},
       .out = "one\n",
       .systems = Systems::kWindows,
       .injectedIn = "write"},
      {.name = "the pipe's reader has gone (ERROR_BROKEN_PIPE): nothing is said",
       .input = "one\ntwo\n",
       .faults = {writable(0), writeFails({0, kWindowsBrokenPipe})},
       .systems = Systems::kWindows,
       .injectedIn = "write"},
      {.name = "the pipe has no reader (ERROR_PIPE_NOT_CONNECTED): nothing is said",
       .input = "one\ntwo\n",
       .faults = {writable(8), writeFails({0, kWindowsNotConnected})},
       .out = "one\ntwo\n",
       .systems = Systems::kWindows,
       .injectedIn = "write"},
      {.name = "close fails after the copy",
       .input = "one\n",
       .faults = {closeFails(kDeviceError)},
       .out = "one\n\n",
       .said = kWriteErrorSubject,
       .error = kDeviceError,
       .injectedIn = "close"},
      {.name = "close fails after the copy, over quota",
       .input = "one\n",
       .faults = {closeFails(kQuotaExceeded)},
       .out = "one\n\n",
       .said = kWriteErrorSubject,
       .error = kQuotaExceeded,
       .injectedIn = "close"},
      {.name = "close fails after the copy, the disk full",
       .input = "one\n",
       .faults = {closeFails(kDiskFull)},
       .out = "one\n\n",
       .said = kWriteErrorSubject,
       .error = kDiskFull,
       .injectedIn = "close"},
      // Linux frees the descriptor of a close that is interrupted, and the
      // bytes the file system had still to store may be lost: a failure,
      // said, never taken for a copy made.
      {.name = "close interrupted after the copy",
       .input = "one\n",
       .faults = {closeFails({EINTR})},
       .out = "one\n\n",
       .said = kWriteErrorSubject,
       .error = {EINTR},
       .systems = Systems::kPosix,
       .injectedIn = "close"},
      {.name = "close fails after the copy, the reader gone: nothing is said",
       .input = "one\n",
       .faults = {closeFails({0, kWindowsNoData})},
       .out = "one\n\n",
       .systems = Systems::kWindows,
       .injectedIn = "close"},
      {.name = "close fails after the cannot-open message",
       .faults = {closeFails(kDeviceError)},
       .out = kCannotOpen,
       .said = kWriteErrorSubject,
       .error = kDeviceError,
       .injectedIn = "close"},
      {.name = "after a failed write, standard output is not closed and checked",
       .input = "one\n",
       .faults = {writable(0), closeFails(kDeviceError)},
       .said = kWriteErrorSubject,
       .error = kDiskFull,
       .injectedIn = "write"},
      {.name = "writes of three bytes at a time are resumed",
       .input = "one\ntwo lines\nand a last",
       .faults = {setting("WRITE_SHORT", 3)},
       .out = "one\ntwo lines\nand a last\n",
       .injectedIn = "write"},
      {.name = "writes refused as by a full non-blocking output are waited for",
       .input = lines,
       .faults = {setting("WRITE_AGAIN", 2)},
       .out = lines + "\n",
       .systems = Systems::kPosix,
       .injectedIn = "write"},
      {.name = "started without standard output: the write fails",
       .input = "one\n",
       .faults = {"LINEECHO_FAULT_STDOUT_HANDLE=0"},
       .said = kWriteErrorSubject,
       .error = kBadHandle,
       .systems = Systems::kWindows,
       .injectedIn = "stdout"},
      {.name = "standard output an invalid handle: the write fails",
       .input = "one\n",
       .faults = {"LINEECHO_FAULT_STDOUT_HANDLE=-1"},
       .said = kWriteErrorSubject,
       .error = kBadHandle,
       .systems = Systems::kWindows,
       .injectedIn = "stdout"},
      {.name = "no file system with 128-bit file ids: the identities from the fallback",
       .input = "one\ntwo\n",
       .faults = {setting("FILE_ID", kWindowsInvalidParameter)},
       .out = copied,
       .systems = Systems::kWindows,
       .injectedIn = "fileid"},
      {.name = "the input alone without 128-bit file ids: its identity from the fallback",
       .input = "one\ntwo\n",
       .faults = {setting("FILE_ID_AFTER", 1), setting("FILE_ID", kWindowsInvalidParameter)},
       .out = copied,
       .systems = Systems::kWindows,
       .injectedIn = "fileid"},
      {.name = "the input's identity cannot be read: the copy goes on",
       .input = "one\ntwo\n",
       .faults = {setting("FILE_ID_AFTER", 1), setting("FILE_ID", kWindowsInvalidParameter),
                  setting("FILE_INFO", kWindowsAccessDenied)},
       .out = copied,
       .systems = Systems::kWindows,
       .injectedIn = "fileinfo"},
  };
}

// Each row is a test of its own, named for it, run by the tiny-buffer
// build too, where every fault meets the copy's buffer edges.
class FaultTest : public LineechoFixture, public testing::WithParamInterface<FaultCase> {};

// The row says what the run met and where the copy stops; the manual page's
// promises (harness/promises.h), from the calls the layer logged, say the
// rest: the status, the message's text, and that it goes out in one write,
// so that the messages of several programs do not interleave.
TEST_P(FaultTest, InjectedFaultsGiveTheirOutputMessageAndStatus) {
  const FaultCase& row = GetParam();
  SKIP_UNLESS(notForThisSystem(row.systems));
  SKIP_UNLESS_FAULTS();
  const FaultyDirectory faulty(dir_ / "faulty", row.faults);
  if (row.input) faulty.writeInput(*row.input);
  const Outcome outcome = faulty.run();
  const std::vector<Call> calls = faulty.calls();
  const lineecho_faults::System system = faultSystem();
  const lineecho_promises::ErrorText errorText = errorTextHere();
  std::string fault;
  const lineecho_promises::Facts facts =
      lineecho_promises::factsFromCalls(system, row.input.has_value(), calls, fault);
  EXPECT_EQ(fault, "");
  const lineecho_promises::Verdict verdict =
      lineecho_promises::judge(row.input, facts, ranOf(outcome), errorText);
  EXPECT_TRUE(verdict) << verdict.reason;
  EXPECT_EQ(difference(outcome.out, row.out), "");
  const long long error = system == lineecho_faults::System::kWindows
                              ? static_cast<long long>(row.error.windows)
                              : static_cast<long long>(row.error.posix);
  EXPECT_EQ(outcome.err, row.said ? lineecho_promises::message(*row.said, errorText(error)) : "");
  EXPECT_TRUE(
      std::any_of(calls.begin(), calls.end(),
                  [&](const Call& call) { return call.name == row.injectedIn && call.injected; }))
      << "no fault was injected into " << row.injectedIn;
}

INSTANTIATE_TEST_SUITE_P(, FaultTest, testing::ValuesIn(faultCases()), rowTestName<FaultCase>);

// The shipped lineecho.exe has no fault layer: the settings that make the
// test build fail its read are nothing to it, and it logs nothing. The test
// build, given the same, shows that they would be seen.
TEST_F(FaultTest, TheShippedProgramHasNoFaultLayer) {
  if (runner() != Runner::kWine)
    SKIP_BECAUSE("not a Windows program: its faults come from a file system, not from itself");
  SKIP_UNLESS_FAULTS();
  const fs::path log = dir_ / "calls.log";
  const std::vector<std::string> faults = {setting("READ_EIO_AFTER", 0),
                                           "LINEECHO_FAULT_LOG=" + log.string()};
  writeInput("one\n");
  for (const bool shipped : {true, false}) {
    SCOPED_TRACE(shipped ? "shipped" : "test build");
    fs::remove(log);
    const Outcome outcome =
        run({.environment = faults, .program = shipped ? lineechoPath() : kFaultLayerPath});
    EXPECT_EQ(outcome.exitStatus, shipped ? 0 : 2);
    EXPECT_EQ(fs::exists(log), !shipped);
  }
}

// What the file system cannot make, a wait for the output that fails or is
// interrupted, ptrace can: strace fails lineecho's poll, while the file
// system refuses each write once, as a full non-blocking output does, so
// that every line waits. A failed wait is a write error; an interrupted one
// is resumed and loses nothing; one that answers that the output cannot be
// written (POLLERR, POLLHUP) is followed by the write that says how, which
// here finds that it can.
TEST_F(FaultTest, FailedOrInterruptedWaitForTheOutput) {
  SKIP_UNLESS_FAULTS();
  SKIP_UNLESS(whyNoStrace());
  const std::string input = "one\ntwo\n" + repeated(kBufferSize + 1, 'L') + "\nlast";
  const struct {
    const char* name;
    std::string injection;  // strace's -e inject= for poll
    std::string shown;      // what strace's trace shows of it
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"the first wait fails", "error=ENOMEM:when=1", "ENOMEM (Cannot allocate memory) (INJECTED",
       "", errorMessage("write error", ENOMEM), 2},
      {"every other wait is interrupted", "error=EINTR:when=1+2",
       "EINTR (Interrupted system call) (INJECTED", input + "\n", "", 0},
      {"the first wait answers POLLERR", pollAnswering(POLLERR) + ":when=1",
       pollAnswerShown(POLLERR), input + "\n", "", 0},
      {"every wait answers POLLHUP", pollAnswering(POLLHUP), pollAnswerShown(POLLHUP), input + "\n",
       "", 0},
  };
  const fs::path trace = dir_ / "strace.log";
  for (const auto& [name, injection, shown, out, err, status] : cases) {
    SCOPED_TRACE(name);
    const FaultyDirectory faulty(dir_ / "faulty", {setting("WRITE_AGAIN", 1)});
    faulty.writeInput(input);
    const Outcome outcome = faulty.run(underStrace(pollInjection(trace, injection)));
    EXPECT_EQ(difference(outcome.out, out), "");
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.exitStatus, status);
    EXPECT_NE(readFile(trace).find(shown), std::string::npos)
        << "strace injected no " << shown << ":\n"
        << readFile(trace);
  }
}

}  // namespace
}  // namespace lineecho_test
