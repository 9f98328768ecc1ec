// What lineecho does when the system around it fails: an input it cannot
// open or read, a standard output that fails, and an output that is the
// input itself. Each gives the bytes, the one message and the status it
// promises.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "run_lineecho.h"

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
  const Outcome outcome = run(options);
  if (outcome.exitStatus == 127)
    GTEST_SKIP() << "cannot run as an unprivileged user: " << outcome.err;
  expectNotOpened(outcome);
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
  fs::create_directory(disk);
  // The mount lives in this test process's own mount namespace only.
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=12k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
  }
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

TEST_F(LineechoTest, RefusesToAppendToItsOwnInput) {
  SKIP_UNDER_WINE("Wine 8 reads the identity of an inherited standard handle as zero");
  for (const std::string input : {"a\nb\n", "one line, no break"}) {
    SCOPED_TRACE(input);
    writeInput(input);
    // Should the refusal ever go, the size limit ends the endless copy early.
    const Outcome outcome = run({.output = Output::kAppendToInput, .fileSizeLimit = 1 << 20});
    EXPECT_EQ(outcome.out, input);  // the file is left as it was
    EXPECT_EQ(outcome.err, "lineecho: myFileIn.txt: input file is output file\n");
    EXPECT_EQ(outcome.exitStatus, 2);
  }
}

// An empty input cannot feed itself: the copy is the one line break.
TEST_F(LineechoTest, EmptyInputMayBeItsOwnOutput) {
  writeInput("");
  const Outcome outcome = run({.output = Output::kAppendToInput});
  EXPECT_EQ(outcome.out, "\n");
  EXPECT_EQ(outcome.exitStatus, 0);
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

// What was read before the failure is written as it stands: whole lines with

// --- Faults made on demand by the fault library ----------------------------

// One run with faults injected into lineecho's system calls, and what it
// must give.
struct FaultCase {
  const char* name;
  std::optional<std::string> input;  // none: there is no myFileIn.txt
  std::vector<std::string> faults;   // the fault library's settings
  Output output = Output::kPipe;
  bool outIsCut = false;  // standard output is a shorter prefix of `out`, not all of it
  std::string out;
  std::string err;
  int status = 2;
  // The call whose injected fault the run must have met; none where the
  // fault lies in wait for a call that must not come.
  const char* injectedIn = nullptr;
};

// Each row is one way the system fails a careful tool: a read error part way
// (what was read before is written as it stands: whole lines, a started
// line without a break), a write that takes nothing (a faulty driver or FUSE
// file system: retried, it would spin forever), a close of standard output
// that reports lost bytes (NFS, SMB, quotas), a failed wait on a full
// non-blocking output. A run says at most one message: after the first
// failure, nothing more is tried or said. The fault library ends a run that
// retries a failure without end.
TEST_F(LineechoTest, InjectedFaultsGiveTheirOutputMessageAndStatus) {
  SKIP_UNLESS(whyNoFaults());
  const std::string lines = "first\nsecond\n" + repeated(2 * kBlock, 'L') + "\nlast\n";
  const std::size_t insideLongLine = 13 + kBlock + 7;
  auto readable = [](std::size_t bytes) {
    return "LINEECHO_FAULT_READ_EIO_AFTER=" + std::to_string(bytes);
  };
  auto closeFails = [](int error) {
    return "LINEECHO_FAULT_CLOSE_STDOUT=" + std::to_string(error);
  };
  const std::string readError = errorMessage("myFileIn.txt", EIO);
  const std::string full = errorMessage("write error", ENOSPC);
  std::string fillsThePipe;
  while (fillsThePipe.size() < std::size_t{64} * 1024) fillsThePipe += "a line to fill the pipe\n";
  const FaultCase cases[] = {
      {.name = "read error at once",
       .input = lines,
       .faults = {readable(0)},
       .err = readError,
       .injectedIn = "read"},
      {.name = "read error after a whole line",
       .input = lines,
       .faults = {readable(6)},
       .out = "first\n",
       .err = readError,
       .injectedIn = "read"},
      {.name = "read error inside a line",
       .input = lines,
       .faults = {readable(9)},
       .out = "first\nsec",
       .err = readError,
       .injectedIn = "read"},
      {.name = "read error inside a line longer than a block",
       .input = lines,
       .faults = {readable(insideLongLine)},
       .out = lines.substr(0, insideLongLine),
       .err = readError,
       .injectedIn = "read"},
      {.name = "read error, then the close would fail: only the read error is said",
       .input = "one\ntwo\n",
       .faults = {readable(4), closeFails(EIO)},
       .out = "one\n",
       .err = readError,
       .injectedIn = "read"},
      {.name = "write takes nothing after two lines",
       .input = "one\ntwo\nthree\n",
       .faults = {"LINEECHO_FAULT_WRITE_ZERO_AFTER=2"},
       .out = "one\ntwo\n",
       .err = full,
       .injectedIn = "write"},
      {.name = "the closing write takes nothing",
       .input = "a\nb",
       .faults = {"LINEECHO_FAULT_WRITE_ZERO_AFTER=1"},
       .out = "a\n",
       .err = full,
       .injectedIn = "write"},
      {.name = "the cannot-open message takes nothing",
       .faults = {"LINEECHO_FAULT_WRITE_ZERO_AFTER=0"},
       .err = full,
       .status = 1,
       .injectedIn = "write"},
      {.name = "close fails after the copy",
       .input = "one\n",
       .faults = {closeFails(EIO)},
       .output = Output::kFile,
       .out = "one\n\n",
       .err = errorMessage("write error", EIO),
       .injectedIn = "close"},
      {.name = "close fails after the copy, over quota",
       .input = "one\n",
       .faults = {closeFails(EDQUOT)},
       .output = Output::kFile,
       .out = "one\n\n",
       .err = errorMessage("write error", EDQUOT),
       .injectedIn = "close"},
      {.name = "close fails after the cannot-open message",
       .faults = {closeFails(EIO)},
       .output = Output::kFile,
       .out = kCannotOpen,
       .err = errorMessage("write error", EIO),
       .status = 1,
       .injectedIn = "close"},
      {.name = "after a failed write, standard output is not closed and checked",
       .input = "one\n",
       .faults = {closeFails(EIO)},
       .output = Output::kFullDevice,
       .err = full},
      {.name = "the wait on a full non-blocking output fails",
       .input = fillsThePipe,
       .faults = {"LINEECHO_FAULT_POLL_ENOMEM=1"},
       .output = Output::kNonBlockingPipe,
       .outIsCut = true,
       .out = fillsThePipe,
       .err = errorMessage("write error", ENOMEM),
       .injectedIn = "poll"},
  };
  const fs::path log = dir_ / "calls.log";
  for (const FaultCase& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.input) {
      writeInput(*row.input);
    } else {
      fs::remove(dir_ / "myFileIn.txt");
    }
    const Outcome outcome = run({.output = row.output, .environment = withFaults(log, row.faults)});
    if (row.outIsCut) {
      EXPECT_LT(outcome.out.size(), row.out.size());
      EXPECT_EQ(difference(outcome.out, row.out.substr(0, outcome.out.size())), "");
    } else {
      EXPECT_EQ(difference(outcome.out, row.out), "");
    }
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_EQ(outcome.exitStatus, row.status);
    const std::vector<Call> calls = readCalls(log);
    ASSERT_FALSE(calls.empty()) << "the fault library saw no call: it was not loaded";
    const auto met = [&](std::string_view name) {
      return std::any_of(calls.begin(), calls.end(),
                         [&](const Call& call) { return call.name == name && call.injected; });
    };
    if (row.injectedIn != nullptr) {
      EXPECT_TRUE(met(row.injectedIn)) << "no fault was injected into " << row.injectedIn;
    } else {
      EXPECT_FALSE(met("close")) << "standard output was closed after the failed write";
    }
  }
}

}  // namespace
}  // namespace lineecho_test
