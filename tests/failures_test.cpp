// What lineecho does when the system around it fails of itself: an input
// it cannot open or read, a standard output that fails or fills, closed
// standard streams. Each gives the bytes, the one message and the status it
// promises; under Wine, in the user's language. The faults that the fault
// layers make on demand are fault_test.cpp's, but for Windows' texts as
// long as its longest, which go with the other tests of its texts here.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../io.h"  // the bound of the system's texts, lineecho::kLongestErrorText
#include "faults/faulty_directory.h"
#include "faults/settings.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
// The manual page's texts and statuses, as the promises say them.
using lineecho_promises::kFailed;
using lineecho_promises::kInputSubject;
using lineecho_promises::kNotOpened;
using lineecho_promises::kWriteErrorSubject;

constexpr uid_t kNobody = 65534;

class FailureTest : public LineechoFixture {
 protected:
  // The one message for `subject` and `error`, as the system here gives it:
  // under Wine, the Windows error that Wine gives for the failure, and its
  // text. The tests' real failures are a full device (kDiskFull) and a
  // closed standard output (kBadHandle).
  static void expectReported(const std::string& err, std::string_view subject, Error error) {
    EXPECT_EQ(err, lineecho_promises::message(subject, errorTextHere()(error.on(faultSystem()))));
  }
};

// --- The file cannot be opened: one message on standard output, status 1 --

TEST_F(FailureTest, MissingFileIsReported) { expectNotOpened(run()); }

// Only the working directory is searched, not the program's own.
TEST_F(FailureTest, FileBesideTheProgramIsNotRead) {
  fs::create_directory(dir_ / "bin");
  fs::create_directory(dir_ / "work");
  const fs::path copy = dir_ / "bin" / lineechoPath().filename();
  fs::copy_file(lineechoPath(), copy);
  writeFile(dir_ / "bin" / "myFileIn.txt", "beside the program\n");
  expectNotOpened(lineecho_test::run(dir_ / "work", {.program = copy}));
}

TEST_F(FailureTest, UnreadableFileIsReportedAsNotOpened) {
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
TEST_F(FailureTest, MissingFileWithUnwritableOutputStillGivesStatusOne) {
  const struct {
    Output output;
    Error error;
  } cases[] = {{Output::kFullDevice, kDiskFull}, {Output::kClosed, kBadHandle}};
  for (const auto& [output, error] : cases) {
    SCOPED_TRACE(std::strerror(error.posix));
    const Outcome outcome = run({.output = output});
    expectReported(outcome.err, kWriteErrorSubject, error);
    EXPECT_EQ(outcome.exitStatus, kNotOpened);
  }
}

// --- Standard streams closed -----------------------------------------------

// Started with standard input closed, as cron and service managers may
// start it, lineecho gets descriptor 0 for myFileIn.txt: a file like any
// other.
TEST_F(FailureTest, ClosedStandardInputLeavesDescriptorZeroToTheFile) {
  const std::string input = "one\ntwo\n";
  writeInput(input);
  expectCopied(run({.input = Input::kClosed}), input);
}

// With standard output closed too, the file is still descriptor 0, and
// writing is what fails.
TEST_F(FailureTest, ClosedStandardInputAndOutputGiveTheWriteError) {
  SKIP_UNDER_WINE("Wine gives a program standard handles of its own where descriptors are closed");
  writeInput("one\ntwo\n");
  const Outcome outcome = run({.output = Output::kClosed, .input = Input::kClosed});
  EXPECT_EQ(outcome.out, "");
  expectReported(outcome.err, kWriteErrorSubject, kBadHandle);
  EXPECT_EQ(outcome.exitStatus, kFailed);
}

// --- Standard output fails: the first failed write ends the copy ----------

// The first write fails, or only the closing one, which carries the final
// line break: either way the copy is not a success.
TEST_F(FailureTest, FailedWriteIsReportedWithStatusTwo) {
  const struct {
    const char* name;
    std::string input;
    Options options;
    Error error;
  } cases[] = {
      {"full device", "one\ntwo\n", {.output = Output::kFullDevice}, kDiskFull},
      {"closed standard output", "one\ntwo\n", {.output = Output::kClosed}, kBadHandle},
      {"reader gone, SIGPIPE ignored",
       "one\ntwo\n",
       {.output = Output::kBrokenPipe, .ignoreSigpipe = true},
       {.posix = EPIPE}},
      {"closing write of an empty file", "", {.output = Output::kFullDevice}, kDiskFull},
      {"closing write of a line without a break",
       "one line",
       {.output = Output::kFullDevice},
       kDiskFull},
  };
  for (const auto& [name, input, options, error] : cases) {
    SCOPED_TRACE(name);
    writeInput(input);
    const Outcome outcome = run(options);
    if (error.posix == EPIPE && runner() == Runner::kWine) {
      EXPECT_EQ(outcome.err, "");  // Windows has no SIGPIPE: a gone reader is not said
    } else {
      expectReported(outcome.err, kWriteErrorSubject, error);
    }
    EXPECT_EQ(outcome.exitStatus, kFailed);
  }
}

// Windows has no SIGPIPE: there the copy ends at once, without a message,
// and with status 2, never 0.
TEST_F(FailureTest, ReaderGoneEndsTheProgramBySigpipe) {
  writeInput("one\ntwo\n");
  const Outcome outcome = run({.output = Output::kBrokenPipe});
  if (runner() == Runner::kWine) {
    EXPECT_EQ(outcome.exitStatus, kFailed);
  } else {
    EXPECT_EQ(outcome.signal, SIGPIPE);
  }
  EXPECT_EQ(outcome.err, "");
}

// A file size limit makes the write that crosses it short and the next one
// fail, as a filling disk does: the output holds every byte up to the limit,
// none after, and the copy stops there.
TEST_F(FailureTest, OutputThatFillsUpKeepsEveryByteUpToTheFailure) {
  SKIP_UNDER_WINE("a file size limit would end the Wine server's own writes");
  std::string input;
  for (int i = 0; i < 100; ++i) input += "line number " + std::to_string(i) + "\n";
  writeInput(input);
  constexpr std::size_t kLimit = 1000;
  const Outcome outcome = run({.output = Output::kFile, .fileSizeLimit = kLimit});
  EXPECT_EQ(difference(outcome.out, input.substr(0, kLimit)), "");
  EXPECT_EQ(outcome.err, errorMessage(kWriteErrorSubject, EFBIG));
  EXPECT_EQ(outcome.exitStatus, kFailed);
}

// A real file system that fills up part way through the copy: the output
// holds what fitted, a prefix of the copy, and the failure is said.
TEST_F(FailureTest, FullFileSystemIsAWriteError) {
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
  expectReported(outcome.err, kWriteErrorSubject, kDiskFull);
  EXPECT_EQ(outcome.exitStatus, kFailed);
}

// --- The system's own words, in the user's language ------------------------

// The reason a message gives is Windows' own text for the error, in the
// language of the user's locale and in its code page, as FormatMessage gives
// it to any program that asks in the user's language, as lineecho_writer
// does: a text asked for in English alone would be English there, whatever
// the user reads. German, and Japanese, whose code page takes two bytes a
// letter, each checked to give texts of its own, so that the comparison can
// fail; the errors are real ones, met by the shipped lineecho.exe.
TEST_F(FailureTest, ReasonsAreWindowsOwnTextInTheUsersLanguage) {
  SKIP_UNLESS(runner() == Runner::kWine ? "" : "this lineecho is not a Windows program");
  std::string why;
  const fs::path writer = windowsWriter(why);
  if (writer.empty()) SKIP_BECAUSE(why);
  const struct {
    const char* name;
    Output output;
    unsigned long code;
  } failures[] = {
      {"a full device", Output::kFullDevice, kDiskFull.windows},
      {"closed standard output", Output::kClosed, kBadHandle.windows},
  };
  writeInput("one\ntwo\n");
  for (const std::string locale : {"C.UTF-8", "de_DE.UTF-8", "ja_JP.UTF-8"}) {
    SCOPED_TRACE(locale);
    const std::vector<std::string> environment = {"LC_ALL=" + locale};
    for (const auto& [name, output, code] : failures) {
      SCOPED_TRACE(name);
      const Outcome said = run({.arguments = {"--text", std::to_string(code)},
                                .environment = environment,
                                .program = writer});
      ASSERT_EQ(said.exitStatus, 0) << said.out;
      std::string text = said.out;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      ASSERT_NE(text, "") << "Windows has no text for error " << code;
      const std::string english = windowsErrorText(code, why);
      ASSERT_EQ(why, "");
      if (locale != "C.UTF-8" && text == english)
        SKIP_BECAUSE(locale +
                     " gives Windows' English texts here: the locale is not installed "
                     "(locales-all), or LC_ALL is set to another already");
      const Outcome outcome = run({.output = output, .environment = environment});
      EXPECT_EQ(outcome.err, lineecho_promises::message(kWriteErrorSubject, text));
      EXPECT_EQ(outcome.exitStatus, kFailed);
    }
  }
}

// Windows' longest texts run to hundreds of bytes, and Wine has none of
// them: the fault layer makes Windows' own text as long as each row says,
// line break included (fault_layer.h's longText), for lineecho_faults, and
// lineecho says all of it that io.h's bound allows. FormatMessage gives a
// text that its buffer cannot hold with a NUL only in memory of its own.
// The lengths: one that fits lineecho's buffer with its NUL, one byte more,
// one whose text without its line break is the bound, one byte over it, and
// far over.
TEST_F(FailureTest, WindowsTextsOfEveryLengthAreSaidUpToTheBound) {
  SKIP_UNLESS(runner() == Runner::kWine ? "" : "this lineecho is not a Windows program");
  SKIP_UNLESS_FAULTS();
  std::string why;
  const std::string own = windowsErrorText(kWindowsDiskFull, why);
  ASSERT_EQ(why, "");
  constexpr std::size_t kBound = lineecho::kLongestErrorText;
  for (const std::size_t length :
       {kBound - 1, kBound, kBound + 2, kBound + 3, std::size_t{1} << 14U}) {
    SCOPED_TRACE("a text of " + std::to_string(length) + " bytes");
    std::string text(length, '\0');
    lineecho_faults::longText(own, text);
    text.resize(std::min(text.size(), kBound));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const FaultyDirectory faulty(
        dir_ / ("length" + std::to_string(length)),
        {setting("WRITE_ERROR_AFTER", 0), setting("ERROR_TEXT_LENGTH", length)});
    faulty.writeInput("one\n");
    const Outcome outcome = faulty.run({});
    EXPECT_EQ(outcome.err, lineecho_promises::message(kWriteErrorSubject, text));
    EXPECT_EQ(outcome.exitStatus, kFailed);
  }
}

// --- The input fails after it was opened -----------------------------------

// Nothing was read, so nothing is written: the read error is the one said,
// even where standard output could not have been written either.
// Windows does not open a directory for reading: there it is a file that
// cannot be opened.
TEST_F(FailureTest, DirectoryAsInputIsAReadError) {
  fs::create_directory(dir_ / "myFileIn.txt");
  for (const Output output : {Output::kPipe, Output::kClosed}) {
    SCOPED_TRACE(output == Output::kPipe ? "pipe" : "closed standard output");
    const Outcome outcome = run({.output = output});
    if (runner() != Runner::kWine) {
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, errorMessage(kInputSubject, EISDIR));
      EXPECT_EQ(outcome.exitStatus, kFailed);
    } else if (output == Output::kPipe) {
      expectNotOpened(outcome);
    } else {
      expectReported(outcome.err, kWriteErrorSubject, kBadHandle);
      EXPECT_EQ(outcome.exitStatus, kNotOpened);
    }
  }
}

}  // namespace
}  // namespace lineecho_test
