// What lineecho does when the system around it fails: an input it cannot
// open or read, a standard output that fails, and an output that is the
// input itself. Each gives the bytes, the one message and the status it
// promises.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faults/faulty_directory.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr uid_t kNobody = 65534;

// --- The file cannot be opened: one message on standard output, status 1 --

TEST_F(LineechoTest, MissingFileIsReported) { expectNotOpened(run()); }

// Only the working directory is searched, not the program's own.
TEST_F(LineechoTest, FileBesideTheProgramIsNotRead) {
  fs::create_directory(dir_ / "bin");
  fs::create_directory(dir_ / "work");
  const fs::path copy = dir_ / "bin" / lineechoPath().filename();
  fs::copy_file(lineechoPath(), copy);
  writeFile(dir_ / "bin" / "myFileIn.txt", "beside the program\n");
  expectNotOpened(lineecho_test::run(dir_ / "work", {.program = copy}));
}

TEST_F(LineechoTest, UnreadableFileIsReportedAsNotOpened) {
  // There this process is root, reads every file of its user, and has no
  // other user to become.
  if (inOwnUserNamespace())
    SKIP_BECAUSE(
        "an earlier test of this process made it root of a user namespace of its own for its "
        "mounts; run this test in a process of its own, as ctest does");
  writeInput("secret\n");
  fs::permissions(dir_ / "myFileIn.txt", fs::perms::none);
  Options options;
  if (::geteuid() == 0) {
    SKIP_UNDER_WINE("an ordinary user has no Wine prefix of its own to run in");
    // Root reads anything: run as an ordinary user, from a copy it may run.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(lineechoPath(), dir_ / "lineecho");
    options = {.user = kNobody, .program = dir_ / "lineecho"};
  }
  expectNotOpened(run(options));
}

// Status 1 still says the file was not opened; that the message itself
// could not be written is said on standard error.
TEST_F(LineechoTest, MissingFileWithUnwritableOutputStillGivesStatusOne) {
  const struct {
    Output output;
    int error;
  } cases[] = {{Output::kFullDevice, ENOSPC}, {Output::kClosed, EBADF}};
  for (const auto& [output, error] : cases) {
    SCOPED_TRACE(std::strerror(error));
    const Outcome outcome = run({.output = output});
    expectReported(outcome.err, "write error", error);
    EXPECT_EQ(outcome.exitStatus, 1);
  }
}

// --- Standard streams closed -----------------------------------------------

// Started with standard input closed, as cron and service managers may
// start it, lineecho gets descriptor 0 for myFileIn.txt: a file like any
// other.
TEST_F(LineechoTest, ClosedStandardInputLeavesDescriptorZeroToTheFile) {
  const std::string input = "one\ntwo\n";
  writeInput(input);
  expectCopied(run({.input = Input::kClosed}), input);
}

// With standard output closed too, the file is still descriptor 0, and
// writing is what fails.
TEST_F(LineechoTest, ClosedStandardInputAndOutputGiveTheWriteError) {
  SKIP_UNDER_WINE("Wine gives a program standard handles of its own where descriptors are closed");
  writeInput("one\ntwo\n");
  const Outcome outcome = run({.output = Output::kClosed, .input = Input::kClosed});
  EXPECT_EQ(outcome.out, "");
  expectReported(outcome.err, "write error", EBADF);
  EXPECT_EQ(outcome.exitStatus, 2);
}

// --- Standard output fails: the first failed write ends the copy ----------

// The first write fails, or only the closing one, which carries the final
// line break: either way the copy is not a success.
TEST_F(LineechoTest, FailedWriteIsReportedWithStatusTwo) {
  const struct {
    const char* name;
    std::string input;
    Options options;
    int error;
  } cases[] = {
      {"full device", "one\ntwo\n", {.output = Output::kFullDevice}, ENOSPC},
      {"closed standard output", "one\ntwo\n", {.output = Output::kClosed}, EBADF},
      {"reader gone, SIGPIPE ignored",
       "one\ntwo\n",
       {.output = Output::kBrokenPipe, .ignoreSigpipe = true},
       EPIPE},
      {"closing write of an empty file", "", {.output = Output::kFullDevice}, ENOSPC},
      {"closing write of a line without a break",
       "one line",
       {.output = Output::kFullDevice},
       ENOSPC},
  };
  for (const auto& [name, input, options, error] : cases) {
    SCOPED_TRACE(name);
    writeInput(input);
    const Outcome outcome = run(options);
    if (error == EPIPE && runner() == Runner::kWine) {
      EXPECT_EQ(outcome.err, "");  // Windows has no SIGPIPE: a gone reader is not said
    } else {
      expectReported(outcome.err, "write error", error);
    }
    EXPECT_EQ(outcome.exitStatus, 2);
  }
}

// Windows has no SIGPIPE: there the copy ends at once, without a message,
// and with status 2, never 0.
TEST_F(LineechoTest, ReaderGoneEndsTheProgramBySigpipe) {
  writeInput("one\ntwo\n");
  const Outcome outcome = run({.output = Output::kBrokenPipe});
  if (runner() == Runner::kWine) {
    EXPECT_EQ(outcome.exitStatus, 2);
  } else {
    EXPECT_EQ(outcome.signal, SIGPIPE);
  }
  EXPECT_EQ(outcome.err, "");
}

// A file size limit makes the write that crosses it short and the next one
// fail, as a filling disk does: the output holds every byte up to the limit,
// none after, and the copy stops there.
TEST_F(LineechoTest, OutputThatFillsUpKeepsEveryByteUpToTheFailure) {
  SKIP_UNDER_WINE("a file size limit would end the Wine server's own writes");
  std::string input;
  for (int i = 0; i < 100; ++i) input += "line number " + std::to_string(i) + "\n";
  writeInput(input);
  constexpr std::size_t kLimit = 1000;
  const Outcome outcome = run({.output = Output::kFile, .fileSizeLimit = kLimit});
  EXPECT_EQ(difference(outcome.out, input.substr(0, kLimit)), "");
  EXPECT_EQ(outcome.err, errorMessage("write error", EFBIG));
  EXPECT_EQ(outcome.exitStatus, 2);
}

// A real file system that fills up part way through the copy: the output
// holds what fitted, a prefix of the copy, and the failure is said.
TEST_F(LineechoTest, FullFileSystemIsAWriteError) {
  SKIP_UNDER_WINE(
      "the Wine server, outside this test's mount namespace, cannot see its file system");
  const fs::path disk = dir_ / "disk";
  SKIP_UNLESS(mountSmallFileSystem(disk, "12k"));
  // Two of the file system's three pages hold the input, so the copy can
  // have at most one.
  std::string input;
  while (input.size() < 8192)
    input += repeated(63, static_cast<char>('a' + input.size() % 23)) + "\n";
  writeFile(disk / "myFileIn.txt", input);
  const Outcome outcome = lineecho_test::run(disk, {.output = Output::kFile});
  ::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_LT(outcome.out.size(), input.size());
  EXPECT_EQ(difference(outcome.out, input.substr(0, outcome.out.size())), "");
  expectReported(outcome.err, "write error", ENOSPC);
  EXPECT_EQ(outcome.exitStatus, 2);
}

// --- Standard output is the input file ----------------------------------

// Standard output opened for appending to myFileIn.txt, as a Unix shell's
// `>>` opens it; under Wine that is a handle Wine inherited, whose volume it
// does not tell, so there the file id alone tells the input.
TEST_F(LineechoTest, RefusesToAppendToItsOwnInput) {
  for (const std::string input : {"a\nb\n", "one line, no break"}) {
    SCOPED_TRACE(input);
    writeInput(input);
    // Should the refusal ever go, the size limit ends the endless copy early.
    const Outcome outcome = run({.output = Output::kAppendToInput, .fileSizeLimit = 1 << 20});
    EXPECT_EQ(difference(outcome.out, input), "");  // the file is left as it was
    EXPECT_EQ(outcome.err, "lineecho: myFileIn.txt: input file is output file\n");
    EXPECT_EQ(outcome.exitStatus, 2);
  }
}

// An empty input cannot feed itself: the copy is the one line break.
TEST_F(LineechoTest, EmptyInputMayBeItsOwnOutput) {
  writeInput("");
  const Outcome outcome = run({.output = Output::kAppendToInput});
  EXPECT_EQ(outcome.out, "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitStatus, 0);
}

// Files on two file systems can have one inode number, as the first files
// of two new tmpfs mounts do: only the device and the inode together name a
// file, so this is a copy like any other, not the input as its own output.
TEST_F(LineechoTest, EqualInodeNumbersOnTwoFileSystemsAreTwoFiles) {
  SKIP_UNDER_WINE("the Wine server, outside this test's mount namespace, cannot see its mounts");
  const fs::path in = dir_ / "in";
  const fs::path out = dir_ / "out";
  SKIP_UNLESS(mountSmallFileSystem(in, "64k"));
  SKIP_UNLESS(mountSmallFileSystem(out, "64k"));
  const std::string input = "a\nb\n";
  writeFile(in / "myFileIn.txt", input);
  writeFile(out / "output", "");
  struct stat inputFile = {};
  struct stat outputFile = {};
  ASSERT_EQ(::stat((in / "myFileIn.txt").c_str(), &inputFile), 0);
  ASSERT_EQ(::stat((out / "output").c_str(), &outputFile), 0);
  const Outcome outcome =
      lineecho_test::run(in, {.output = Output::kFile, .outputFile = out / "output"});
  ::umount2(in.c_str(), MNT_DETACH);
  ::umount2(out.c_str(), MNT_DETACH);
  ASSERT_NE(inputFile.st_dev, outputFile.st_dev);
  if (inputFile.st_ino != outputFile.st_ino)
    SKIP_BECAUSE("this kernel gave the two files different inode numbers (" +
                 std::to_string(inputFile.st_ino) + ", " + std::to_string(outputFile.st_ino) +
                 "), so they cannot be confused");
  expectCopied(outcome, input);
}

// --- The input fails after it was opened -----------------------------------

// Nothing was read, so nothing is written: the read error is the one said,
// even where standard output could not have been written either.
// Windows does not open a directory for reading: there it is a file that
// cannot be opened.
TEST_F(LineechoTest, DirectoryAsInputIsAReadError) {
  fs::create_directory(dir_ / "myFileIn.txt");
  for (const Output output : {Output::kPipe, Output::kClosed}) {
    SCOPED_TRACE(output == Output::kPipe ? "pipe" : "closed standard output");
    const Outcome outcome = run({.output = output});
    if (runner() != Runner::kWine) {
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, errorMessage("myFileIn.txt", EISDIR));
      EXPECT_EQ(outcome.exitStatus, 2);
    } else if (output == Output::kPipe) {
      expectNotOpened(outcome);
    } else {
      expectReported(outcome.err, "write error", EBADF);
      EXPECT_EQ(outcome.exitStatus, 1);
    }
  }
}

// --- Faults made on demand by the fault file system ------------------------

// An error as each system gives it: its errno, and Windows' error code.
struct Error {
  int posix = 0;
  unsigned long windows = 0;
};

// Where a row applies: where the system can fail that way.
using lineecho_faults::Systems;

// One run with faults injected into lineecho's reads and writes, and what
// it must give.
struct FaultCase {
  const char* name;
  std::optional<std::string> input;  // none: there is no myFileIn.txt
  std::vector<std::string> faults;   // the fault settings (faultfs.cpp, faults_win32.cpp)
  std::string out;
  // The subject of the one message on standard error, with its error;
  // none: nothing is said.
  const char* said = nullptr;
  Error error;
  Systems systems = Systems::kEvery;
  int status = 2;
  // The call whose injected fault the run must have met.
  const char* injectedIn = nullptr;
};

std::string setting(const char* name, std::size_t value) {
  return std::string("LINEECHO_FAULT_") + name + "=" + std::to_string(value);
}

// A setting that names an error, as the system here gives it.
std::string setting(const char* name, Error error) {
  return setting(name, runner() == Runner::kWine ? error.windows : std::size_t(error.posix));
}

// Windows' error codes, for the rows that differ from POSIX.
constexpr unsigned long kWindowsAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr unsigned long kWindowsInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr unsigned long kWindowsInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr unsigned long kWindowsBrokenPipe = 109;       // ERROR_BROKEN_PIPE
constexpr unsigned long kWindowsDiskFull = 112;         // ERROR_DISK_FULL
constexpr unsigned long kWindowsNoData = 232;           // ERROR_NO_DATA
constexpr unsigned long kWindowsNotConnected = 233;     // ERROR_PIPE_NOT_CONNECTED
constexpr unsigned long kWindowsIoDevice = 1117;        // ERROR_IO_DEVICE
constexpr unsigned long kWindowsQuota = 1295;           // ERROR_DISK_QUOTA_EXCEEDED
// A code with the customer bit, for which Windows has no text.
constexpr unsigned long kWindowsTextless = 0x20001234;

constexpr Error kDeviceError{EIO, kWindowsIoDevice};
constexpr Error kFull{ENOSPC, kWindowsDiskFull};
constexpr Error kQuota{EDQUOT, kWindowsQuota};

// The fault settings the rows are made of.
std::string readable(std::size_t bytes) { return setting("READ_EIO_AFTER", bytes); }
std::string zeroAfter(std::size_t writes) { return setting("WRITE_ZERO_AFTER", writes); }
std::string writable(std::size_t bytes) { return setting("WRITE_ERROR_AFTER", bytes); }
std::string writeFails(Error error) { return setting("WRITE_ERROR", error); }
std::string closeFails(Error error) { return setting("CLOSE", error); }

// Why a row for one kind of system cannot run here, or empty.
std::string notForThisSystem(Systems systems) {
  if (lineecho_faults::has(systems, faultSystem())) return "";
  return systems == Systems::kWindows ? "a row of Windows' alone" : "a row of POSIX's alone";
}

// A parameterized test's name for its row, and the row as GoogleTest
// prints it.
template <typename Row>
std::string rowName(const testing::TestParamInfo<Row>& info) {
  return testNameOf(info.param.name);
}
void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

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
  return {
      {.name = "read error at once",
       .input = lines,
       .faults = {readable(0)},
       .said = "myFileIn.txt",
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error after a whole line",
       .input = lines,
       .faults = {readable(6)},
       .out = "first\n",
       .said = "myFileIn.txt",
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error inside a line",
       .input = lines,
       .faults = {readable(9)},
       .out = "first\nsec",
       .said = "myFileIn.txt",
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error inside a line longer than the buffer",
       .input = lines,
       .faults = {readable(insideLongLine)},
       .out = lines.substr(0, insideLongLine),
       .said = "myFileIn.txt",
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error, then the close would fail: only the read error is said",
       .input = "one\ntwo\n",
       .faults = {readable(4), closeFails(kDeviceError)},
       .out = "one\n",
       .said = "myFileIn.txt",
       .error = kDeviceError,
       .injectedIn = "read"},
      {.name = "read error inside a line, and the bytes held cannot be written: only the "
               "write error is said",
       .input = "first\nsecond\n",
       .faults = {readable(9), writable(6)},
       .out = "first\n",
       .said = "write error",
       .error = kFull,
       .injectedIn = "write"},
      {.name = "a pipe's writer closes it after a line: the end of the input",
       .input = "one\ntwo\n",
       .faults = {readable(4), setting("READ_ERROR", kWindowsBrokenPipe)},
       .out = "one\n\n",
       .systems = Systems::kWindows,
       .status = 0,
       .injectedIn = "read"},
      {.name = "write takes nothing after two lines",
       .input = "one\ntwo\nthree\n",
       .faults = {zeroAfter(2)},
       .out = "one\ntwo\n",
       .said = "write error",
       .error = kFull,
       .injectedIn = "write"},
      {.name = "the closing write takes nothing",
       .input = "a\nb",
       .faults = {zeroAfter(1)},
       .out = "a\n",
       .said = "write error",
       .error = kFull,
       .injectedIn = "write"},
      {.name = "the cannot-open message takes nothing",
       .faults = {zeroAfter(0)},
       .said = "write error",
       .error = kFull,
       .status = 1,
       .injectedIn = "write"},
      {.name = "the disk fills inside a line longer than the buffer",
       .input = lines,
       .faults = {writable(insideSecondBuffer)},
       .out = lines.substr(0, insideSecondBuffer),
       .said = "write error",
       .error = kFull,
       .injectedIn = "write"},
      {.name = "over quota after a whole line",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails(kQuota)},
       .out = "one\n",
       .said = "write error",
       .error = kQuota,
       .injectedIn = "write"},
      {.name = "a device error inside a line",
       .input = "one\ntwo\n",
       .faults = {writable(6), writeFails(kDeviceError)},
       .out = "one\ntw",
       .said = "write error",
       .error = kDeviceError,
       .injectedIn = "write"},
      {.name = "access denied after a whole line",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails({EACCES, kWindowsAccessDenied})},
       .out = "one\n",
       .said = "write error",
       .error = {EACCES, kWindowsAccessDenied},
       .injectedIn = "write"},
      {.name = "a write error that has no text",
       .input = "one\ntwo\n",
       .faults = {writable(4), writeFails({0, kWindowsTextless})},
       .out = "one\n",
       .said = "write error",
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
       .said = "write error",
       .error = kDeviceError,
       .injectedIn = "close"},
      {.name = "close fails after the copy, over quota",
       .input = "one\n",
       .faults = {closeFails(kQuota)},
       .out = "one\n\n",
       .said = "write error",
       .error = kQuota,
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
       .said = "write error",
       .error = kDeviceError,
       .status = 1,
       .injectedIn = "close"},
      {.name = "after a failed write, standard output is not closed and checked",
       .input = "one\n",
       .faults = {writable(0), closeFails(kDeviceError)},
       .said = "write error",
       .error = kFull,
       .injectedIn = "write"},
      {.name = "writes of three bytes at a time are resumed",
       .input = "one\ntwo lines\nand a last",
       .faults = {setting("WRITE_SHORT", 3)},
       .out = "one\ntwo lines\nand a last\n",
       .status = 0,
       .injectedIn = "write"},
      {.name = "writes refused as by a full non-blocking output are waited for",
       .input = lines,
       .faults = {setting("WRITE_AGAIN", 2)},
       .out = lines + "\n",
       .systems = Systems::kPosix,
       .status = 0,
       .injectedIn = "write"},
      {.name = "started without standard output: the write fails",
       .input = "one\n",
       .faults = {"LINEECHO_FAULT_STDOUT_HANDLE=0"},
       .said = "write error",
       .error = {EBADF, kWindowsInvalidHandle},
       .systems = Systems::kWindows,
       .injectedIn = "stdout"},
      {.name = "standard output an invalid handle: the write fails",
       .input = "one\n",
       .faults = {"LINEECHO_FAULT_STDOUT_HANDLE=-1"},
       .said = "write error",
       .error = {EBADF, kWindowsInvalidHandle},
       .systems = Systems::kWindows,
       .injectedIn = "stdout"},
      {.name = "no file system with 128-bit file ids: the identities from the fallback",
       .input = "one\ntwo\n",
       .faults = {setting("FILE_ID", kWindowsInvalidParameter)},
       .out = copied,
       .systems = Systems::kWindows,
       .status = 0,
       .injectedIn = "fileid"},
      {.name = "the input alone without 128-bit file ids: its identity from the fallback",
       .input = "one\ntwo\n",
       .faults = {setting("FILE_ID_AFTER", 1), setting("FILE_ID", kWindowsInvalidParameter)},
       .out = copied,
       .systems = Systems::kWindows,
       .status = 0,
       .injectedIn = "fileid"},
      {.name = "the input's identity cannot be read: the copy goes on",
       .input = "one\ntwo\n",
       .faults = {setting("FILE_ID_AFTER", 1), setting("FILE_ID", kWindowsInvalidParameter),
                  setting("FILE_INFO", kWindowsAccessDenied)},
       .out = copied,
       .systems = Systems::kWindows,
       .status = 0,
       .injectedIn = "fileinfo"},
  };
}

// Each row is a test of its own, named for it, run by the tiny-buffer
// build too, where every fault meets the copy's buffer edges.
class FaultTest : public LineechoTest, public testing::WithParamInterface<FaultCase> {
 protected:
  // Checks that `err` is the one message the row wants, or nothing.
  static void expectSaid(const std::string& err, const FaultCase& row) {
    if (row.said == nullptr) {
      EXPECT_EQ(err, "");
    } else if (runner() == Runner::kWine) {
      // Windows' own text for the code, from the same Wine, or lineecho's
      // word where Windows has none (Wine has none for some codes).
      std::string why;
      const std::string text = windowsErrorText(row.error.windows, why);
      EXPECT_EQ(why, "");
      EXPECT_EQ(err, "lineecho: " + std::string(row.said) + ": " +
                         (text.empty() ? "unknown error" : text) + "\n");
    } else {
      expectReported(err, row.said, row.error.posix);
    }
  }
};

TEST_P(FaultTest, InjectedFaultsGiveTheirOutputMessageAndStatus) {
  const FaultCase& row = GetParam();
  SKIP_UNLESS(notForThisSystem(row.systems));
  SKIP_UNLESS_FAULTS();
  const FaultyDirectory faulty(dir_ / "faulty", row.faults);
  if (row.input) faulty.writeInput(*row.input);
  const Outcome outcome = faulty.run();
  EXPECT_EQ(difference(outcome.out, row.out), "");
  expectSaid(outcome.err, row);
  EXPECT_EQ(outcome.exitStatus, row.status);
  const std::vector<Call> calls = faulty.calls();
  EXPECT_TRUE(
      std::any_of(calls.begin(), calls.end(),
                  [&](const Call& call) { return call.name == row.injectedIn && call.injected; }))
      << "no fault was injected into " << row.injectedIn;
  // A message goes out in one write, so that the messages of several
  // programs do not interleave. Windows' layer sees standard error's
  // writes (the fault file system serves standard output alone).
  if (faultSystem() == lineecho_faults::System::kWindows) {
    std::vector<Call> messages;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(messages),
                 [](const Call& call) { return call.name == lineecho_faults::calls::kErrorWrite; });
    EXPECT_EQ(messages.size(), row.said == nullptr ? 0U : 1U) << "writes on standard error";
    for (const Call& message : messages) EXPECT_EQ(message.result, message.asked);
  }
}

INSTANTIATE_TEST_SUITE_P(, FaultTest, testing::ValuesIn(faultCases()), rowName<FaultCase>);

// What a run whose output may be its input says.
enum class Said { kNothing, kInputIsOutput, kWriteError };

// One run whose standard output may be its input, and what it must give.
struct IdentityCase {
  const char* name;
  std::string input = "a\nb\n";
  std::vector<std::string> windowsFaults;  // under Wine; elsewhere none
  std::string out;
  const char* injectedIn = "fileid";  // under Wine, the identity call the layer answered
  bool volumeUntold = false;          // under Wine, standard output's volume as Wine tells it
  Output output = Output::kAppendToInput;
  Said said = Said::kNothing;
  int status = 0;
  Systems systems = Systems::kEvery;
};
void PrintTo(const IdentityCase& row, std::ostream* out) { *out << row.name; }

// Standard output is the input file only where both identities agree: on
// Windows the volume serial and the 128-bit file id, on POSIX the device and
// the inode; where Windows tells a file's id but not its volume, the id
// alone. Under Wine an inherited handle's volume serial is 0, and the
// fallback fails on it: the rows with LINEECHO_FAULT_VOLUME_SERIAL run
// lineecho_faults with every handle given the volume serial that Windows
// would give, so that the volumes are compared: the same file, the same
// volume and id, is refused; another file, or the same id on another
// volume, even one whose serial is 0, is copied, a copy into its own input
// stopped by a full disk after one line. The rows without it take Wine's
// own answer, a volume untold, where the id alone decides, as it does for
// the shipped lineecho.exe in RefusesToAppendToItsOwnInput. Elsewhere the
// rows that apply run through the fault file system, with no faults.
std::vector<IdentityCase> identityCases() {
  const std::string volume = setting("VOLUME_SERIAL", 0x5EED1234);
  // Should a refusal ever go, a full disk ends the endless copy at 64 KiB.
  const std::string fullSoon = setting("WRITE_ERROR_AFTER", 1 << 16);
  const std::string fullAfterALine = setting("WRITE_ERROR_AFTER", 2);
  return {
      {.name = "standard output appended to the input itself is refused",
       .windowsFaults = {volume, fullSoon},
       .out = "a\nb\n",
       .said = Said::kInputIsOutput,
       .status = 2},
      {.name = "an empty input may be its own output",
       .input = "",
       .windowsFaults = {volume},
       .out = "\n"},
      {.name = "another file on the same volume is copied",
       .windowsFaults = {volume},
       .out = "a\nb\n\n",
       .output = Output::kFile},
      {.name = "no file system with 128-bit file ids: refused through the fallback",
       .windowsFaults = {volume, setting("FILE_ID", kWindowsInvalidParameter), fullSoon},
       .out = "a\nb\n",
       .injectedIn = "fileinfo",
       .said = Said::kInputIsOutput,
       .status = 2,
       .systems = Systems::kWindows},
      {.name = "the same file id on another volume is another file: the copy goes on",
       .windowsFaults = {volume, setting("INPUT_VOLUME_SERIAL", 0x5EED1235), fullAfterALine},
       .out = "a\nb\na\n",
       .said = Said::kWriteError,
       .status = 2,
       .systems = Systems::kWindows},
      {.name = "file ids that differ in their upper half alone are two files: the copy goes on",
       .windowsFaults = {volume, setting("INPUT_FILE_ID_HIGH", 1), fullAfterALine},
       .out = "a\nb\na\n",
       .said = Said::kWriteError,
       .status = 2,
       .systems = Systems::kWindows},
      {.name = "a volume whose serial is 0, told by both calls, is a volume: the copy goes on",
       .windowsFaults = {setting("VOLUME_SERIAL", 0), setting("INPUT_VOLUME_SERIAL", 0x5EED1235),
                         fullAfterALine},
       .out = "a\nb\na\n",
       .injectedIn = "fileinfo",
       .said = Said::kWriteError,
       .status = 2,
       .systems = Systems::kWindows},
      {.name = "standard output's volume untold: the same file id is the input, refused",
       .windowsFaults = {fullSoon},
       .out = "a\nb\n",
       .injectedIn = nullptr,
       .volumeUntold = true,
       .said = Said::kInputIsOutput,
       .status = 2,
       .systems = Systems::kWindows},
      {.name = "standard output's volume untold: another file is copied",
       .windowsFaults = {},
       .out = "a\nb\n\n",
       .injectedIn = nullptr,
       .volumeUntold = true,
       .output = Output::kFile,
       .systems = Systems::kWindows},
      {.name = "standard output's volume untold: ids that differ in their upper half alone differ",
       .windowsFaults = {setting("INPUT_FILE_ID_HIGH", 1), fullAfterALine},
       .out = "a\nb\na\n",
       .volumeUntold = true,
       .said = Said::kWriteError,
       .status = 2,
       .systems = Systems::kWindows},
  };
}

// Each row is a test of its own, named for it.
class OwnOutputTest : public LineechoTest, public testing::WithParamInterface<IdentityCase> {};

TEST_P(OwnOutputTest, OutputIsTheInputWhenVolumeAndFileIdAgree) {
  const IdentityCase& row = GetParam();
  SKIP_UNLESS(notForThisSystem(row.systems));
  SKIP_UNLESS_FAULTS();
  const bool windows = faultSystem() == lineecho_faults::System::kWindows;
  const FaultyDirectory faulty(dir_ / "faulty",
                               windows ? row.windowsFaults : std::vector<std::string>{});
  faulty.writeInput(row.input);
  Options options{.output = row.output};
  // Elsewhere a file size limit ends an endless copy; under Wine it would
  // end the Wine server's own writes.
  if (!windows) options.fileSizeLimit = 1 << 16;
  const Outcome outcome = faulty.run(options);
  EXPECT_EQ(difference(outcome.out, row.out), "");
  switch (row.said) {
    case Said::kNothing:
      EXPECT_EQ(outcome.err, "");
      break;
    case Said::kInputIsOutput:
      EXPECT_EQ(outcome.err, "lineecho: myFileIn.txt: input file is output file\n");
      break;
    case Said::kWriteError:
      expectReported(outcome.err, "write error", ENOSPC);
      break;
  }
  EXPECT_EQ(outcome.exitStatus, row.status);
  if (!windows) return;
  const std::vector<Call> calls = faulty.calls();
  if (row.injectedIn) {
    EXPECT_TRUE(
        std::any_of(calls.begin(), calls.end(),
                    [&](const Call& call) { return call.name == row.injectedIn && call.injected; }))
        << "the layer gave no identity through " << row.injectedIn;
  }
  // Wine's own failure of the fallback, asked for standard output's
  // volume: the one failed fileinfo call of these rows.
  EXPECT_EQ(std::any_of(calls.begin(), calls.end(),
                        [](const Call& call) {
                          return call.name == "fileinfo" && call.result < 0 && !call.injected;
                        }),
            row.volumeUntold)
      << "Wine did not leave standard output's volume untold, as this row needs";
}

INSTANTIATE_TEST_SUITE_P(, OwnOutputTest, testing::ValuesIn(identityCases()),
                         rowName<IdentityCase>);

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

// Why strace cannot inject faults into lineecho's calls here, or empty.
// Under qemu-user it injects them into the emulator's calls that carry
// lineecho's own.
std::string whyNoStrace() {
  if (runner() == Runner::kWine)
    return "under Wine: Windows' standard output is never non-blocking, so lineecho never waits";
  if (findOnPath("strace").empty()) return "strace is not installed (Debian's package strace)";
  return "";
}

// What the file system cannot make, a wait for the output that fails or is
// interrupted, ptrace can: strace fails lineecho's poll, while the file
// system refuses each write once, as a full non-blocking output does, so
// that every line waits. A failed wait is a write error; an interrupted one
// is resumed and loses nothing.
TEST_F(FaultTest, FailedOrInterruptedWaitForTheOutput) {
  SKIP_UNLESS_FAULTS();
  SKIP_UNLESS(whyNoStrace());
  const std::string input = "one\ntwo\n" + repeated(kBufferSize + 1, 'L') + "\nlast";
  const struct {
    const char* name;
    const char* injection;  // strace's -e inject= for poll
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"the first wait fails", "error=ENOMEM:when=1", "", errorMessage("write error", ENOMEM), 2},
      {"every other wait is interrupted", "error=EINTR:when=1+2", input + "\n", "", 0},
  };
  const fs::path trace = dir_ / "strace.log";
  for (const auto& [name, injection, out, err, status] : cases) {
    SCOPED_TRACE(name);
    const FaultyDirectory faulty(dir_ / "faulty", {setting("WRITE_AGAIN", 1)});
    faulty.writeInput(input);
    std::vector<std::string> environment;
    // LeakSanitizer's final check cannot run in a process that is traced.
    if (kSanitized) environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<std::string> command{"-qq",
                                     "-o",
                                     trace.string(),
                                     "-e",
                                     "trace=poll,ppoll",
                                     "-e",
                                     std::string("inject=poll,ppoll:") + injection};
    const std::vector<std::string> lineecho = lineechoCommand();
    command.insert(command.end(), lineecho.begin(), lineecho.end());
    const Outcome outcome = faulty.run(
        {.arguments = command, .environment = environment, .tool = findOnPath("strace")});
    EXPECT_EQ(difference(outcome.out, out), "");
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.exitStatus, status);
    EXPECT_NE(readFile(trace).find("(INJECTED)"), std::string::npos) << "strace injected nothing:\n"
                                                                     << readFile(trace);
  }
}

}  // namespace
}  // namespace lineecho_test
