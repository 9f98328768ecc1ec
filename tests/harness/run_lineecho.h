// What every test file shares: running lineecho as a child process in a
// directory of the test's choosing, with a chosen standard output, and
// looking at what it wrote and how it ended; the fixture that gives each
// test a directory of its own.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "harness/promises.h"
#include "harness/skips.h"
#include "harness/under_test.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineecho_test {

// Where the child's standard output goes.
enum class Output {
  kPipe,             // a pipe the test reads
  kNonBlockingPipe,  // a non-blocking pipe of one page, read once the child waits in poll
  kSmallPipe,        // a blocking pipe of one page, so the child often waits in write
  kBrokenPipe,       // a pipe whose read end is already closed
  kFile,             // a new regular file: Options::outputFile, else "output" beside the input
  kAppendToInput,    // myFileIn.txt itself, opened for appending
  kFullDevice,       // /dev/full
  kClosed,           // descriptor 1 closed
};

// Where the child's standard input comes from. The pipe and the terminal
// hold no data and stay open, so a child that read them would wait until
// killed.
enum class Input {
  kIdlePipe,
  kTerminal,
  kClosed,  // descriptor 0 closed, as cron and service managers may leave it
};

struct Options {
  Output output = Output::kPipe;
  Input input = Input::kIdlePipe;
  bool ignoreSigpipe = false;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value", added to the test's own
  std::optional<rlim_t> addressSpaceLimit;
  std::optional<rlim_t> fileSizeLimit;  // SIGXFSZ is then ignored, as by a careful shell
  std::optional<uid_t> user;            // run as this user and its group, without others
  std::filesystem::path program;        // a copy of lineecho to run; empty: the one built
  std::filesystem::path tool;           // run this program instead, directly, with the arguments
  std::filesystem::path outputFile;     // for Output::kFile, where it is
  // How long the child may take before it is killed and the test fails;
  // it only bounds a child that hangs, it measures nothing. A test whose
  // copy is large sets a longer one.
  std::chrono::seconds timeLimit{30};
  // For a pipe: the most bytes the child may write to it. One that writes
  // more is killed at once and the test fails, so that a copy that writes
  // without end fails by the bytes it wrote, in the time they take, and not
  // at timeLimit.
  std::optional<std::uint64_t> mostOutput;
};

struct Outcome {
  std::string out;  // standard output, or the file it went to
  std::string err;
  std::optional<int> exitStatus;  // set when the child exited
  std::optional<int> signal;      // set when a signal ended it
};

// A running child. Its standard error and (when it is a pipe) standard output
// are collected by the test; every wait is bounded, and a child still running
// at the deadline is killed and reported as a failure. A child that cannot
// be set up (a dup2, setrlimit, setuid or the exec failing) throws: an
// error of the test, never a skip.
class Child {
 public:
  Child(const std::filesystem::path& directory, const Options& options);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Reads standard output until `count` bytes have come or it ends.
  std::string readOutput(std::size_t count);
  // Reads standard output to its end without holding it, handing each piece
  // to `look` as it comes. Returns how many bytes came.
  std::uint64_t streamOutput(const std::function<void(std::string_view)>& look);
  // Stops the child with SIGSTOP, waits until it is stopped, and lets it go
  // on with SIGCONT, as a shell's job control does. False, and nothing sent,
  // once the child has ended.
  bool stopAndContinue();
  // Reads both streams to their end and waits for the child to end.
  Outcome finish();
  // Closes the test's end of the output pipe, as a reader that goes away
  // does: the child's next write meets a pipe without a reader.
  void closeOutputReader();
  // For the small and non-blocking pipes, the size the pipe was given.
  [[nodiscard]] int outputPipeSize() const { return outputPipeSize_; }
  // For the non-blocking pipe: whether lineecho, before anything was read,
  // was seen asleep in poll, waiting for the full pipe to drain.
  [[nodiscard]] bool waitedForOutput() const { return waitedForOutput_; }

 private:
  void waitUntilWaitingForOutput();
  bool pump(bool untilEnd, std::size_t wanted, std::string& out);

  std::filesystem::path directory_;
  Options options_;
  pid_t pid_ = -1;
  int outRead_ = -1;
  int errRead_ = -1;
  int inWrite_ = -1;   // the idle standard input, held open
  int terminal_ = -1;  // the terminal's controlling side, when there is one
  std::string pendingErr_;
  std::chrono::steady_clock::time_point deadline_;
  bool waited_ = false;
  int status_ = 0;  // how the child ended, once waited_
  int outputPipeSize_ = 0;
  bool waitedForOutput_ = false;
  std::uint64_t outputSoFar_ = 0;  // the bytes read from the output pipe
};

// Runs lineecho to its end in `directory`.
Outcome run(const std::filesystem::path& directory, const Options& options = {});

// The path of the lineecho that was built.
const std::filesystem::path& lineechoPath();
// The command that runs it here: its emulator, if any, then its path.
std::vector<std::string> lineechoCommand();

// How lineecho runs on this machine: as a program of its own, under
// qemu-user, or under Wine.
enum class Runner { kNative, kQemu, kWine };
Runner runner();

// Why a test cannot run here, or empty when it can: it needs lineecho to
// run natively.
std::string notNative(std::string_view need);

// Puts this test process, and the children it starts from now on, in a
// mount namespace of its own, so that what it mounts is seen by them alone
// and goes when they end. Returns why it cannot, or empty. Root makes the
// mount namespace as it is; any other user makes it inside a user namespace
// of its own, where that user is root and the only user there is. The
// namespaces are made once, by the first test of the process that asks,
// before it starts any thread, and end with the process.
std::string ownMountNamespace();
// Whether this process is in the user namespace that ownMountNamespace
// made: root of it, and able to read and write every file of its user.
bool inOwnUserNamespace();
// Mounts a new tmpfs of `size` ("12k") at `at`, in the test's own mount
// namespace, so that it is seen by this test alone. Returns why it cannot,
// or empty.
std::string mountSmallFileSystem(const std::filesystem::path& at, const char* size);

// Skips the test, saying why, where its build expects that skip
// (tests/expected_skips.txt) or CI is not set; where CI is set and the
// build does not expect it, the test fails instead (harness/skips.h). Every
// skip of the suite is made here: GTEST_SKIP, which would skip unchecked,
// cannot be used after this header.
#define SKIP_BECAUSE(why)                                                                     \
  do {                                                                                        \
    const ::lineecho_test::SkipVerdict lineechoVerdict = ::lineecho_test::judgeThisSkip(why); \
    if (!lineechoVerdict.allowed) FAIL() << lineechoVerdict.said;                             \
    GTEST_SKIP_("") << lineechoVerdict.reason;                                                \
  } while (false)
#undef GTEST_SKIP
#pragma GCC poison GTEST_SKIP
// Skips the test as SKIP_BECAUSE does, when `why` is not empty.
#define SKIP_UNLESS(why)                                                         \
  do {                                                                           \
    if (const std::string reason = (why); !reason.empty()) SKIP_BECAUSE(reason); \
  } while (false)
#define SKIP_UNLESS_NATIVE(need) SKIP_UNLESS(notNative(need))
#define SKIP_UNDER_WINE(why) \
  SKIP_UNLESS(runner() == Runner::kWine ? std::string("under Wine: ") + (why) : std::string())
#define SKIP_IF_SANITIZED(why) \
  SKIP_UNLESS(kSanitized ? std::string("sanitizer build: ") + (why) : std::string())

// Adds pointers to the strings' bytes, for execve's char* arrays.
void appendPointers(std::vector<std::string>& strings, std::vector<char*>& into);

// The environment a child of the test's starts with, as execve takes it
// (ending with a null pointer): the test's own, without any fault layer's
// setting (fault_layer.h's), then `added` ("NAME=value"), each word in the
// place of any earlier one of its name. A child thus has the settings its
// test gives, whatever the shell that ran the suite had set: the
// environment's first word of a name is the one a program reads. The
// pointers are into `added` and environ.
std::vector<char*> childEnvironment(std::vector<std::string>& added);

// Reads a whole file, or the empty string when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// The message lineecho writes for `subject` and an errno value.
std::string errorMessage(std::string_view subject, int error);

inline const std::string kCannotOpen{lineecho_promises::kCannotOpen};

// A run's outcome as the promises' judge takes it; it refers to `outcome`'s
// bytes.
lineecho_promises::Ran ranOf(const Outcome& outcome);

// `count` copies of `byte`.
std::string repeated(std::size_t count, char byte);

// Says where two byte strings first differ, or nothing when they are equal;
// large outputs are not printed whole.
std::string difference(const std::string& actual, const std::string& expected);

// The program of that name in a directory of PATH, or an empty path.
std::filesystem::path findOnPath(const std::string& name);

// Why strace cannot fail lineecho's calls here, or empty. Under qemu-user
// it fails the emulator's calls that carry lineecho's own.
std::string whyNoStrace();

// `options` made to run lineecho under strace, which is given
// `straceArguments` before lineecho's command (behind its emulator, if
// any). LeakSanitizer's final check, which cannot run in a process that is
// traced, is left out.
Options underStrace(std::vector<std::string> straceArguments, Options options = {});
// strace's arguments that trace lineecho's waits for its output (poll and
// ppoll) into `trace`, and change them as `injection` says: strace's
// inject= for them, such as "error=ENOMEM:when=1".
std::vector<std::string> pollInjection(const std::filesystem::path& trace,
                                       std::string_view injection);
// The injection by which a wait for standard output, once it has ended,
// gives back `events` (POLLERR, POLLHUP) for it, whatever it found.
std::string pollAnswering(short events);
// What strace's trace shows of a wait so answered: the events given back,
// in strace's words, and that it injected them. POLLERR and POLLHUP alone.
std::string pollAnswerShown(short events);

// A row's name as GoogleTest takes it for a parameterized test's: its
// letters and digits, each run of anything else one '_', apostrophes
// dropped ("the pipe's reader gone" is the_pipes_reader_gone).
std::string testNameOf(std::string_view rowName);
// GoogleTest's name for a test of a table's row, the row's `name`
// (INSTANTIATE_TEST_SUITE_P's name generator).
template <typename Row>
std::string rowTestName(const testing::TestParamInfo<Row>& info) {
  return testNameOf(info.param.name);
}
// A table is instantiated without a prefix, so that its rows' names start
// with the suite's own. cppcheck reads no GoogleTest header, and its
// knowledge of GoogleTest has no INSTANTIATE_TEST_SUITE_P: it would read
// the empty prefix as a syntax error and look no further in the file. For
// it alone, an instantiation is nothing.
#ifndef INSTANTIATE_TEST_SUITE_P
#define INSTANTIATE_TEST_SUITE_P(prefix, suite, ...) static_assert(true)
#endif

// Each test runs lineecho in a new directory of its own.
class LineechoFixture : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void writeInput(std::string_view bytes) const;
  [[nodiscard]] Outcome run(const Options& options = {}) const;

  // A copy must give exactly the input and one more line break, status 0.
  static void expectCopied(const Outcome& outcome, const std::string& input);
  // A file that cannot be opened gives the one message, 36 bytes on
  // standard output, nothing on standard error, and status 1.
  static void expectNotOpened(const Outcome& outcome);

  std::filesystem::path dir_;
};

}  // namespace lineecho_test
