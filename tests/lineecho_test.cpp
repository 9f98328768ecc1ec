// lineecho's behaviour, as seen from outside: the bytes it writes, the
// messages, the exit status or signal, for every kind of standard output and
// every way the system around it can fail.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_lineecho.h"
#include "under_test.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kCannotOpen = "Sorry I could not open myFileIn.txt\n";
// lineecho's buffer, as this build made it: it reads in blocks of this size,
// and lines around it take other paths.
constexpr std::size_t kBlock = LINEECHO_BUFFER_SIZE;
static_assert(kBlock >= 4, "the shapes below need a buffer of a few bytes at least");
constexpr uid_t kNobody = 65534;

#ifdef LINEECHO_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#define SKIP_IF_SANITIZED(why)                                    \
  do {                                                            \
    if (kSanitized) GTEST_SKIP() << "sanitizer build: " << (why); \
  } while (false)

#define SKIP_UNDER_WINE(why)                                                \
  do {                                                                      \
    if (runner() == Runner::kWine) GTEST_SKIP() << "under Wine: " << (why); \
  } while (false)

#define SKIP_UNLESS_NATIVE(need)                                                    \
  do {                                                                              \
    if (const std::string why = notNative(need); !why.empty()) GTEST_SKIP() << why; \
  } while (false)

constexpr const char* kNeedsInterposing = "the fault library cannot be loaded into it";

// The environment that loads the fault library (tests/faults.cpp) into
// lineecho with the given settings. The sanitizer runtime asks to be the
// first library loaded; it works as well behind this one, so it is told not
// to insist.
std::vector<std::string> withFaults(std::initializer_list<std::string> settings) {
  std::vector<std::string> environment{"LD_PRELOAD="s + LINEECHO_FAULTS_PATH};
  if (kSanitized) environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  environment.insert(environment.end(), settings);
  return environment;
}

// Says where two byte strings first differ, or nothing when they are equal;
// large outputs are not printed whole.
std::string difference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return "";
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  std::ostringstream text;
  text << "got " << actual.size() << " bytes, want " << expected.size()
       << "; first difference at byte " << at;
  auto byteAt = [](const std::string& s, std::size_t i) {
    if (i >= s.size()) return "end"s;
    const auto byte = static_cast<unsigned char>(s[i]);
    return std::string{"0123456789abcdef"[byte >> 4U], "0123456789abcdef"[byte & 15U]};
  };
  text << " (got " << byteAt(actual, at) << ", want " << byteAt(expected, at) << ")";
  return text.str();
}

// The program of that name in a directory of PATH, or an empty path.
fs::path findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path == nullptr ? "" : path);
  for (std::string directory; std::getline(directories, directory, ':');) {
    fs::path candidate = fs::path(directory) / name;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

class LineechoTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lineecho-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_ / "myFileIn.txt", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  void writeInput(std::string_view bytes) const { writeFile(dir_ / "myFileIn.txt", bytes); }
  [[nodiscard]] Outcome run(const Options& options = {}) const {
    return lineecho_test::run(dir_, options);
  }

  // A copy must give exactly the input and one more line break, status 0.
  static void expectCopied(const Outcome& outcome, const std::string& input) {
    EXPECT_EQ(difference(outcome.out, input + "\n"), "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
  }

  // The one message for `subject` and `error`. Under Wine the reason is the
  // text Windows gives for its own error code, which the test cannot know:
  // it is one line, ended by 0x0A alone.
  static void expectReported(const std::string& err, std::string_view subject, int error) {
    if (runner() != Runner::kWine) {
      EXPECT_EQ(err, errorMessage(subject, error));
      return;
    }
    const std::string start = "lineecho: " + std::string(subject) + ": ";
    EXPECT_TRUE(err.starts_with(start) && err.size() > start.size() + 1) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  }

  // A file that cannot be opened gives the one message, 36 bytes on standard
  // output, nothing on standard error, and status 1.
  static void expectNotOpened(const Outcome& outcome) {
    EXPECT_EQ(outcome.out, kCannotOpen);
    EXPECT_EQ(outcome.out.size(), 36U);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 1);
  }

  fs::path dir_;
};

// --- Bytes: standard output is the file unchanged plus one line break -----
//
// These are the tests of the copy itself, also run against a build whose
// buffer is a few bytes, so that small files reach every path of the copy.

class CopyTest : public LineechoTest {};

struct ByteCase {
  const char* name;
  std::string input;
  std::string expected;
};

std::string repeated(std::size_t count, char byte) {
  std::string bytes(count, byte);
  return bytes;
}

// For inputs whose expected output is plain from the rule: the input and one
// line break.
ByteCase copied(const char* name, const std::string& input) { return {name, input, input + "\n"}; }

TEST_F(CopyTest, CopiesBytesUnchangedAndAddsOneLineBreak) {
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  std::string shortLines;
  for (int i = 0; shortLines.size() < 3 * kBlock; ++i) shortLines += std::to_string(i) + "\n";
  const std::vector<ByteCase> cases = {
      {"two lines ending in a line break", "a\nb\n", "a\nb\n\n"},
      {"two lines, no final line break", "a\nb", "a\nb\n"},
      {"empty file", "", "\n"},
      {"only a line break", "\n", "\n\n"},
      {"carriage returns stay", "a\r\nb\r\n", "a\r\nb\r\n\n"},
      {"zero bytes stay", "a\0b\n"s, "a\0b\n\n"s},
      {"0x1A and CR LF stay", "a\r\nb\x1a c\n", "a\r\nb\x1a c\n\n"},
      copied("every byte value", everyByte),
      copied("a 100000-byte line with no line break", repeated(100'000, 'x')),
      copied("a line that just fills a block", repeated(kBlock - 1, 'y') + "\n"),
      copied("a line one byte longer than a block", repeated(kBlock, 'y') + "\ntail"),
      copied("a block of one line with no break", repeated(kBlock, 'z')),
      copied("lines of several blocks",
             repeated(3 * kBlock + 5, 'w') + "\n" + repeated(kBlock + 1, 'v')),
      copied("short lines across block edges", shortLines),
  };
  for (const auto& [name, input, expected] : cases) {
    SCOPED_TRACE(name);
    writeInput(input);
    const Outcome outcome = run();
    EXPECT_EQ(difference(outcome.out, expected), "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
  }
}

// Random files rich in the bytes that trip line handling, with line lengths
// from none to several blocks, copied to a pipe and to a regular file.
TEST_F(CopyTest, RandomFilesAreCopiedExactly) {
  constexpr unsigned kSeed = 20261220;
  std::mt19937 random(kSeed);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a failure must be repeatable
  const char special[] = {'\n', '\r', '\0'};
  for (int round = 0; round < 200; ++round) {
    std::string input;
    const std::size_t lines = std::uniform_int_distribution<std::size_t>(0, 40)(random);
    for (std::size_t line = 0; line < lines; ++line) {
      // Mostly short lines, some near or past the block size.
      const int scale = std::uniform_int_distribution<int>(0, std::bit_width(kBlock))(random);
      const std::size_t length =
          std::uniform_int_distribution<std::size_t>(0, std::size_t{1} << scale)(random);
      for (std::size_t i = 0; i < length; ++i) {
        const unsigned pick = std::uniform_int_distribution<unsigned>(0, 15)(random);
        input += pick < 3 ? special[pick]
                          : static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
      }
      if (std::bernoulli_distribution(0.9)(random)) input += '\n';
    }
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", round " + std::to_string(round));
    writeInput(input);
    expectCopied(run({.output = round % 2 == 0 ? Output::kPipe : Output::kFile}), input);
  }
}

// Says how `writes`, the results of lineecho's writes to standard output in
// order, break the promise of one write per line for `output`, or nothing
// when they keep it: a write ends at the line break that ends its line, and a
// line that fits the buffer, with its line break, is one write; only a longer
// line goes out in pieces, each a full buffer, before the piece that ends it.
std::string writeBoundaryFault(const std::string& output, const std::vector<long long>& writes) {
  std::size_t at = 0;
  std::size_t lineStart = 0;
  std::size_t pieces = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string where = "write " + std::to_string(i) + " at byte " + std::to_string(at);
    if (writes[i] <= 0 || at + static_cast<std::size_t>(writes[i]) > output.size())
      return where + " returned " + std::to_string(writes[i]);
    const auto size = static_cast<std::size_t>(writes[i]);
    const auto lineBreak = output.find('\n', at);
    const bool endsLine = lineBreak == at + size - 1;
    if (lineBreak < at + size - 1) return where + " goes past the end of its line";
    if (!endsLine && size != kBlock)
      return where + " is a piece of " + std::to_string(size) + " bytes";
    at += size;
    ++pieces;
    if (endsLine) {
      if (at - lineStart <= kBlock && pieces != 1)
        return "the line at byte " + std::to_string(lineStart) + " took " + std::to_string(pieces) +
               " writes";
      lineStart = at;
      pieces = 0;
    }
  }
  if (at != output.size())
    return "the writes hold " + std::to_string(at) + " of " + std::to_string(output.size()) +
           " bytes";
  return "";
}

// Runs lineecho in `directory` with each write to standard output recorded,
// and says how the output or the writes differ from a copy of `input` made
// with one write per line, or nothing when they do not. Where the fault
// library cannot be loaded, only the bytes are compared.
std::string copyFault(const fs::path& directory, const std::string& input) {
  const bool countWrites = notNative("").empty();
  const fs::path log = directory / "writes.log";
  fs::remove(log);
  Options options;
  if (countWrites) options.environment = withFaults({"LINEECHO_FAULT_WRITE_LOG=" + log.string()});
  const Outcome outcome = run(directory, options);
  if (outcome.exitStatus != 0 || !outcome.err.empty())
    return "status " + std::to_string(outcome.exitStatus.value_or(-1)) + ", " +
           std::to_string(outcome.out.size()) + " bytes out, " + outcome.err;
  if (std::string bytes = difference(outcome.out, input + "\n"); !bytes.empty()) return bytes;
  if (!countWrites) return "";
  std::vector<long long> writes;
  std::istringstream lines(readFile(log));
  for (long long size = 0; lines >> size;) writes.push_back(size);
  return writeBoundaryFault(outcome.out, writes);
}

// Writes are counted, so these shapes show not only the bytes but where the
// copy cut them: at the buffer's edge and past it, where a line's break comes
// only with the next read, and where a file ends with a full buffer.
TEST_F(CopyTest, EveryWriteEndsAtALineBreak) {
  std::string mixed;
  for (const std::size_t length : {0UL, 1UL, kBlock / 3, kBlock - 1, 7UL, kBlock, 0UL, kBlock + 1,
                                   2UL, 2 * kBlock - 1, kBlock - 2, 3UL})
    mixed += repeated(length, static_cast<char>('a' + mixed.size() % 26)) + "\n";
  std::string shortLines;
  for (int i = 0; i < 200; ++i) shortLines += repeated(static_cast<std::size_t>(i % 5), 's') + "\n";
  const std::vector<std::pair<const char*, std::string>> shapes = {
      {"a line of the buffer less two", repeated(kBlock - 2, 'a') + "\nnext\n"},
      {"a line that fills the buffer with its break", repeated(kBlock - 1, 'b') + "\nnext\n"},
      {"a line one byte too long for the buffer", repeated(kBlock, 'c') + "\nnext\n"},
      {"a line that fills the buffer, its break in the next read",
       "\n" + repeated(kBlock - 1, 'd') + "\n"},
      {"lines around twice the buffer", repeated(2 * kBlock - 1, 'e') + "\n" +
                                            repeated(2 * kBlock, 'f') + "\n" +
                                            repeated(2 * kBlock + 1, 'g') + "\n"},
      {"short lines after a very long one", repeated(3 * kBlock + 7, 'h') + "\n" + shortLines},
      {"mixed lengths", mixed},
      {"many empty lines", repeated(3 * kBlock + 1, '\n')},
      {"a last line that fills the buffer with the closing break",
       "\n" + repeated(kBlock - 1, 'i')},
      {"a last line of a full buffer, no break", repeated(kBlock, 'j')},
  };
  for (const auto& [name, input] : shapes) {
    SCOPED_TRACE(name);
    writeInput(input);
    EXPECT_EQ(copyFault(dir_, input), "");
  }
  SKIP_UNLESS_NATIVE("the bytes were checked, but the writes cannot be counted");
}

// Every file of up to 12 bytes made of 'x' and line breaks, 8,191 in all,
// copied exactly with one write per line. Against a buffer of a few bytes
// this reaches every path of the copy; the files are run in parallel.
TEST_F(CopyTest, EverySmallFileIsCopiedWithOneWritePerLine) {
  constexpr unsigned kLongest = 12;
  constexpr unsigned kFiles = (1U << (kLongest + 1)) - 1;
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> checked{0};
  std::mutex mutex;
  std::vector<std::string> faults;
  auto work = [&](const fs::path& directory) {
    fs::create_directory(directory);
    for (unsigned file = next++; file < kFiles; file = next++) {
      // File k of length n: bit i of k - (2^n - 1) says whether byte i is a
      // line break.
      const unsigned length = std::bit_width(file + 1) - 1;
      const unsigned bits = file + 1 - (1U << length);
      std::string input;
      for (unsigned i = 0; i < length; ++i) input += ((bits >> i) & 1U) != 0 ? '\n' : 'x';
      writeFile(directory / "myFileIn.txt", input);
      std::string fault = copyFault(directory, input);
      ++checked;
      if (!fault.empty()) {
        std::string shown = "\"";
        for (const char byte : input) shown += byte == '\n' ? "\\n" : "x";
        shown += "\": ";
        shown += fault;
        const std::lock_guard lock(mutex);
        faults.push_back(shown);
      }
    }
  };
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
  std::vector<std::thread> threads;
  for (unsigned worker = 0; worker < workers; ++worker)
    threads.emplace_back(work, dir_ / ("worker" + std::to_string(worker)));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(checked.load(), kFiles);
  const std::size_t failed = faults.size();
  faults.resize(std::min<std::size_t>(failed, 10));
  EXPECT_EQ(faults, std::vector<std::string>{}) << failed << " files failed, the first ten shown";
  SKIP_UNLESS_NATIVE("the bytes were checked, but the writes cannot be counted");
}

TEST_F(LineechoTest, IgnoresArguments) {
  writeInput("one\ntwo\n");
  expectCopied(run({.arguments = {"-n", "--help", "other.txt", "myFileIn.txt"}}), "one\ntwo\n");
}

// Every run of this suite gives lineecho an open standard input with no
// data; these name the two kinds a user meets.
TEST_F(LineechoTest, NeverWaitsForStandardInput) {
  writeInput("line\n");
  expectCopied(run({.input = Input::kIdlePipe}), "line\n");
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  ::close(terminal);
  expectCopied(run({.input = Input::kTerminal}), "line\n");
}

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

// A write that takes none of its bytes (a faulty driver or FUSE file system)
// would be retried forever; it is a failed write, said as a full device.
// Written bytes stay written. The fault library ends a run that spins.
TEST_F(LineechoTest, WriteThatTakesNothingIsAFailedWrite) {
  SKIP_UNLESS_NATIVE(kNeedsInterposing);
  const struct {
    const char* name;
    std::string input;
    int writesTaken;
    std::string out;
    int status;
  } cases[] = {
      {"after two lines", "one\ntwo\nthree\n", 2, "one\ntwo\n", 2},
      {"the closing write", "a\nb", 1, "a\n", 2},
      {"the cannot-open message", "", 0, "", 1},
  };
  for (const auto& [name, input, writesTaken, out, status] : cases) {
    SCOPED_TRACE(name);
    if (status == 1) {
      fs::remove(dir_ / "myFileIn.txt");
    } else {
      writeInput(input);
    }
    const Outcome outcome =
        run({.environment =
                 withFaults({"LINEECHO_FAULT_WRITE_ZERO_AFTER=" + std::to_string(writesTaken)})});
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, errorMessage("write error", ENOSPC));
    EXPECT_EQ(outcome.exitStatus, status);
  }
}

// File systems that report lost bytes only when the file is closed (NFS, SMB,
// FUSE, quotas): standard output is closed and checked after the last write.
// A run that has already said why it failed says nothing more.
TEST_F(LineechoTest, FailedCloseOfStandardOutputIsAWriteError) {
  SKIP_UNLESS_NATIVE(kNeedsInterposing);
  const struct {
    const char* name;
    std::string out;
    Output output;
    int closeError;
    int reported;  // the error the one message gives
    int status;
  } cases[] = {
      {"after the copy", "one\n\n", Output::kFile, EIO, EIO, 2},
      {"after the copy, over quota", "one\n\n", Output::kFile, EDQUOT, EDQUOT, 2},
      {"after the cannot-open message", kCannotOpen, Output::kFile, EIO, EIO, 1},
      {"after a failed write", "", Output::kFullDevice, EIO, ENOSPC, 2},
  };
  for (const auto& [name, out, output, closeError, reported, status] : cases) {
    SCOPED_TRACE(name);
    if (status == 1) {
      fs::remove(dir_ / "myFileIn.txt");
    } else {
      writeInput("one\n");
    }
    const Outcome outcome = run(
        {.output = output,
         .environment = withFaults({"LINEECHO_FAULT_CLOSE_STDOUT=" + std::to_string(closeError)})});
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, errorMessage("write error", reported));
    EXPECT_EQ(outcome.exitStatus, status);
  }
}

// After a read error, the one message is the read error's.
TEST_F(LineechoTest, ReadErrorIsTheOnlyMessageWhenTheCloseFailsToo) {
  SKIP_UNLESS_NATIVE(kNeedsInterposing);
  writeInput("one\ntwo\n");
  const Outcome outcome =
      run({.environment =
               withFaults({"LINEECHO_FAULT_READ_EIO_AFTER=4", "LINEECHO_FAULT_CLOSE_STDOUT=5"})});
  EXPECT_EQ(outcome.out, "one\n");
  EXPECT_EQ(outcome.err, errorMessage("myFileIn.txt", EIO));
  EXPECT_EQ(outcome.exitStatus, 2);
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

// A pipe or terminal left non-blocking by someone else answers EAGAIN when
// full; lineecho waits and loses nothing.
TEST_F(LineechoTest, NonBlockingOutputWithSlowReaderLosesNothing) {
  SKIP_UNDER_WINE("Windows' standard output is not left non-blocking, so there is no wait");
  std::string input;
  for (int i = 0; input.size() < std::size_t{1024} * 1024; ++i)
    input += std::string(static_cast<std::size_t>(i % 300), 'n') + "\n";
  input += repeated(3 * kBlock, 'l');
  writeInput(input);
  expectCopied(run({.output = Output::kNonBlockingPipe}), input);
}

// Waiting on a full non-blocking output and the wait itself fails: a failed
// write, said once, not a retry without end.
TEST_F(LineechoTest, FailedWaitOnFullOutputIsAWriteError) {
  SKIP_UNLESS_NATIVE(kNeedsInterposing);
  std::string input;
  while (input.size() < std::size_t{64} * 1024) input += "a line to fill the pipe\n";
  writeInput(input);
  const Outcome outcome = run({.output = Output::kNonBlockingPipe,
                               .environment = withFaults({"LINEECHO_FAULT_POLL_ENOMEM=1"})});
  EXPECT_LT(outcome.out.size(), input.size());
  EXPECT_EQ(difference(outcome.out, input.substr(0, outcome.out.size())), "");
  EXPECT_EQ(outcome.err, errorMessage("write error", ENOMEM));
  EXPECT_EQ(outcome.exitStatus, 2);
}

// Stopped and continued again and again, as Ctrl-Z and fg do, while it waits
// on a slow blocking pipe (where a stop can cut a write short) and on a full
// non-blocking one (where it waits in poll): nothing is lost or doubled.
TEST_F(LineechoTest, StopAndContinueLoseNothing) {
  std::string input;
  for (int i = 0; input.size() < std::size_t{512} * 1024; ++i)
    input +=
        repeated(static_cast<std::size_t>(i * 37 % 500), static_cast<char>('a' + i % 26)) + "\n";
  input += repeated(3 * kBlock + 11, 'L') + "\nlast";
  writeInput(input);
  constexpr std::size_t kChunk = 8192;
  for (const Output output : {Output::kSmallPipe, Output::kNonBlockingPipe}) {
    SCOPED_TRACE(output == Output::kSmallPipe ? "blocking pipe" : "non-blocking pipe");
    if (output == Output::kNonBlockingPipe && runner() == Runner::kWine) {
      std::cout << "under Wine, only the blocking pipe: Windows' output is not non-blocking\n";
      continue;
    }
    Child child(dir_, {.output = output});
    std::string out;
    std::size_t stops = 0;
    while (child.stopAndContinue()) {
      ++stops;
      const std::string piece = child.readOutput(kChunk);
      out += piece;
      if (piece.size() < kChunk) break;
    }
    Outcome outcome = child.finish();
    outcome.out = out + outcome.out;
    expectCopied(outcome, input);
    // The pipe holds a page, so the child cannot end until all but about
    // that much has been read: it was stopped once for nearly every chunk.
    EXPECT_GE(stops, (input.size() - kBlock) / kChunk);
  }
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
// their line breaks, a started line without one.
TEST_F(LineechoTest, ReadErrorKeepsWhatWasReadBefore) {
  SKIP_UNLESS_NATIVE(kNeedsInterposing);
  const std::string input = "first\nsecond\n" + repeated(2 * kBlock, 'L') + "\nlast\n";
  const struct {
    const char* name;
    std::size_t readable;
  } cases[] = {
      {"at once", 0},
      {"after a whole line", 6},
      {"inside a line", 9},
      {"inside a line longer than a block", 13 + kBlock + 7},
  };
  for (const auto& [name, readable] : cases) {
    SCOPED_TRACE(name);
    writeInput(input);
    const Outcome outcome = run(
        {.environment = withFaults({"LINEECHO_FAULT_READ_EIO_AFTER=" + std::to_string(readable)})});
    EXPECT_EQ(difference(outcome.out, input.substr(0, readable)), "");
    EXPECT_EQ(outcome.err, errorMessage("myFileIn.txt", EIO));
    EXPECT_EQ(outcome.exitStatus, 2);
  }
}

// Interrupted calls and reads and writes that move a few bytes at a time
// change nothing in the output.
TEST_F(LineechoTest, InterruptedAndShortCallsLoseNothing) {
  SKIP_UNLESS_NATIVE(kNeedsInterposing);
  std::string input = "a\r\n\nb\0c\n"s;
  for (int i = 0; i < 300; ++i) input += "line " + std::to_string(i) + "\n";
  input += "no break";
  writeInput(input);
  expectCopied(run({.environment = withFaults({"LINEECHO_FAULT_CHOPPY=1"})}), input);
}

// --- Over time --------------------------------------------------------------

// Fed line by line through a FIFO, lineecho hands each line on before the
// next one exists; a lagging line would stall this test, not pass it.
TEST_F(LineechoTest, EachLineIsPassedOnBeforeTheNextIsRead) {
  const fs::path fifo = dir_ / "myFileIn.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The writer is there before lineecho starts, so its open finds one at once
  // (Wine opens a FIFO without waiting for a writer, and would read its end
  // at once). Open for reading too, the FIFO never lacks a reader either; the
  // test reads nothing from it.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  Child child(dir_, {});
  for (const std::string line :
       {"first\n", "\n", "third line\r\n", "a last line without a break"}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (line.back() == '\n') {
      EXPECT_EQ(child.readOutput(line.size()), line);
    }
  }
  ::close(writer);
  const Outcome outcome = child.finish();
  EXPECT_EQ(outcome.out, "a last line without a break\n");
  EXPECT_EQ(outcome.exitStatus, 0);
}

// --- Memory and start-up ---------------------------------------------------

// A line far larger than the memory lineecho may have is copied whole.
TEST_F(LineechoTest, HugeLineIsCopiedInFixedMemory) {
  SKIP_IF_SANITIZED(
      "the sanitizer runtime reserves far more address space than the limit this test sets");
  SKIP_UNLESS_NATIVE("the emulator reserves far more address space than the limit this test sets");
  constexpr std::size_t kLineSize = 200'000'000;
  constexpr rlim_t kAddressSpace = rlim_t{64} * 1024 * 1024;
  // The input and its copy both go to the temporary directory.
  if (const auto free = fs::space(dir_).available; free < 2 * kLineSize + (64U << 20U)) {
    GTEST_SKIP() << "needs " << (2 * kLineSize >> 20U) << " MiB free beside the test, has "
                 << (free >> 20U) << " MiB";
  }
  auto byteAt = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); };
  {
    std::ofstream in(dir_ / "myFileIn.txt", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t at = 0; at < kLineSize; at += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byteAt(at + i);
      in.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), kLineSize - at)));
    }
    ASSERT_TRUE(in.flush());
  }
  const Outcome outcome = run({.output = Output::kFile, .addressSpaceLimit = kAddressSpace});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitStatus, 0);
  ASSERT_EQ(outcome.out.size(), kLineSize + 1);
  std::size_t firstWrong = kLineSize;
  for (std::size_t i = 0; i < kLineSize && firstWrong == kLineSize; ++i) {
    if (outcome.out[i] != byteAt(i)) firstWrong = i;
  }
  EXPECT_EQ(firstWrong, kLineSize) << "output differs from the input at this byte";
  EXPECT_EQ(outcome.out.back(), '\n');
}

// Past 4 GiB, where a 32-bit build without large-file support cannot even
// open the file: a first line that is a hole of zero bytes just over 4 GiB
// long, then short lines. The output is looked at as it streams.
TEST_F(LineechoTest, FileLargerThanFourGibibytesIsCopied) {
  constexpr std::uint64_t kHole = (std::uint64_t{4} << 30U) + 3;
  const std::string tail = "\nshort line\nlast\n";
  {
    const int fd = ::open((dir_ / "myFileIn.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const bool written = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kHole)) ==
                         static_cast<ssize_t>(tail.size());
    struct stat file {};
    const bool sparse = ::fstat(fd, &file) == 0 && file.st_blocks * 512 < (1 << 20);
    ::close(fd);
    ASSERT_TRUE(written) << std::strerror(errno);
    if (!sparse) {
      fs::remove(dir_ / "myFileIn.txt");
      GTEST_SKIP() << "the file system of " << dir_ << " cannot hold a sparse file";
    }
  }
  Child child(dir_, {});
  std::uint64_t nonZeroInHole = 0;
  std::uint64_t at = 0;
  std::string last;
  const std::size_t keep = tail.size() + 1;
  const std::uint64_t total = child.streamOutput([&](std::string_view piece) {
    const std::string_view inHole = piece.substr(0, at < kHole ? kHole - at : 0);
    nonZeroInHole += static_cast<std::uint64_t>(
        std::count_if(inHole.begin(), inHole.end(), [](char byte) { return byte != '\0'; }));
    at += piece.size();
    last.append(piece.substr(piece.size() > keep ? piece.size() - keep : 0));
    if (last.size() > keep) last.erase(0, last.size() - keep);
  });
  const Outcome outcome = child.finish();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(total, kHole + tail.size() + 1);
  EXPECT_EQ(nonZeroInHole, 0U);
  EXPECT_EQ(last, tail + "\n");
}

// The user-space cost of the per-line path, counted in instructions by
// callgrind, which gives the same count for the same binary and input
// whatever the machine's load: above an empty file, at most 70 per 40-byte
// line and 0.12 per byte of a long line.
TEST_F(LineechoTest, PerLineCostStaysWithinItsBudget) {
  SKIP_IF_SANITIZED("the sanitizer runtime cannot run under valgrind");
  SKIP_UNLESS_NATIVE("valgrind runs only programs of this machine");
  if (!LINEECHO_OPTIMIZED)
    GTEST_SKIP() << "the budget is for optimized builds, and this is not one";
  const fs::path valgrind = findOnPath("valgrind");
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
  const fs::path counts = dir_ / "callgrind.out";
  auto instructions = [&](const std::string& input) -> double {
    writeInput(input);
    const Outcome outcome =
        run({.output = Output::kFile,
             .arguments = {"--tool=callgrind", "--callgrind-out-file=" + counts.string(),
                           lineechoPath().string()},
             .tool = valgrind});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(difference(outcome.out, input + "\n"), "");
    std::istringstream lines(readFile(counts));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("summary: ")) return std::stod(line.substr(9));
    }
    ADD_FAILURE() << "no summary in callgrind's output: " << outcome.err;
    return 0;
  };
  constexpr std::size_t kLines = 10'000;
  std::string lines;
  for (std::size_t i = 0; i < kLines; ++i) {
    const std::string number = std::to_string(i);
    lines += std::string(39 - number.size(), '0') + number + "\n";
  }
  const std::string longLine = repeated(std::size_t{4} << 20U, 'x');
  const double empty = instructions("");
  const double perLine = (instructions(lines) - empty) / kLines;
  const double perByte = (instructions(longLine) - empty) / static_cast<double>(longLine.size());
  // The budget was set on x86-64. A 32-bit x86 C library has only 16-byte
  // vector memchr and enters the kernel through a longer path, so the same
  // code costs more there, nearly all of it in the C library.
  const bool x86_32 = std::string_view{LINEECHO_PROCESSOR}.ends_with("86");
  EXPECT_LE(perLine, x86_32 ? 115.0 : 70.0);
  EXPECT_LE(perByte, x86_32 ? 0.32 : 0.12);
  std::cout << "instructions per 40-byte line: " << perLine
            << ", per byte of a long line: " << perByte << "\n";
}

// The system-call floor: one write per output line, and one read per block
// of input plus the one that meets the end. Counted with strace.
TEST_F(LineechoTest, MakesOneWritePerLineAndOneReadPerBlock) {
  std::string input;
  for (int i = 0; i < 10'000; ++i) {
    std::string line = std::to_string(i);
    input += std::string(39 - line.size(), '0') + line + "\n";  // 40 bytes
  }
  writeInput(input);
  SKIP_UNLESS_NATIVE("strace would count the emulator's calls");
  const fs::path strace = findOnPath("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const fs::path log = dir_ / "strace.log";
  // LeakSanitizer's final check cannot run in a process that is being traced.
  std::vector<std::string> environment;
  if (kSanitized) environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  const Outcome outcome = run(
      {.arguments = {"-o", log.string(), "-e", "trace=openat,read,write", lineechoPath().string()},
       .environment = environment,
       .tool = strace});
  const std::string trace = readFile(log);
  if (outcome.exitStatus != 0 && trace.empty())
    GTEST_SKIP() << "strace cannot trace here: " << outcome.err;
  EXPECT_EQ(difference(outcome.out, input + "\n"), "");
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;

  std::string inputFd;
  std::size_t reads = 0;
  std::size_t writes = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("openat(") && line.find("\"myFileIn.txt\"") != std::string::npos) {
      inputFd = line.substr(line.rfind("= ") + 2);
    } else if (!inputFd.empty() && line.starts_with("read(" + inputFd + ",")) {
      ++reads;
    } else if (line.starts_with("write(1,")) {
      ++writes;
    }
  }
  ASSERT_FALSE(inputFd.empty()) << "the trace shows no open of myFileIn.txt:\n" << trace;
  EXPECT_EQ(writes, 10'001U) << "one per line and one for the final line break";
  EXPECT_EQ(reads, (input.size() + kBlock - 1) / kBlock + 1);
}

// The libraries that `tool` run with `option` (readelf -d, objdump -p) says
// lineecho needs: on each line with `marker`, what follows it, up to `end`.
std::vector<std::string> listedLibraries(const fs::path& tool, const std::string& option,
                                         std::string_view marker, char end) {
  const Outcome listing = lineecho_test::run(
      fs::temp_directory_path(), {.arguments = {option, lineechoPath().string()}, .tool = tool});
  EXPECT_EQ(listing.exitStatus, 0) << listing.err;
  std::vector<std::string> needed;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find(marker); at != std::string::npos) {
      const auto start = at + marker.size();
      needed.push_back(line.substr(start, line.find(end, start) - start));
    }
  }
  return needed;
}

// lineecho needs only the C library when it runs: no C++ runtime to load.
TEST_F(LineechoTest, NeedsOnlyTheCLibrary) {
  SKIP_UNDER_WINE("lineecho.exe is not an ELF file; its DLLs are checked on their own");
  SKIP_IF_SANITIZED("sanitizer runtimes are linked in");
  const fs::path readelf = findOnPath("readelf");
  if (readelf.empty()) GTEST_SKIP() << "readelf (binutils) is not installed";
  std::vector<std::string> needed = listedLibraries(readelf, "-d", "Shared library: [", ']');
  // The C library's own loader, which starts every dynamic program: on arm64
  // it holds the stack protector's guard value.
  std::erase_if(needed, [](const std::string& library) { return library.starts_with("ld-linux"); });
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
}

// lineecho.exe carries the compiler's runtime in itself and needs only the
// DLLs that come with Windows: KERNEL32 and the C runtime.
TEST_F(LineechoTest, NeedsOnlyWindowsOwnLibraries) {
  if (runner() != Runner::kWine) GTEST_SKIP() << "this lineecho is not a Windows program";
  const fs::path objdump = findOnPath("x86_64-w64-mingw32-objdump");
  if (objdump.empty()) GTEST_SKIP() << "x86_64-w64-mingw32-objdump (binutils-mingw-w64) is missing";
  const std::vector<std::string> needed = listedLibraries(objdump, "-p", "DLL Name: ", '\n');
  EXPECT_NE(std::find(needed.begin(), needed.end(), "KERNEL32.dll"), needed.end());
  for (const std::string& dll : needed) {
    EXPECT_TRUE(dll == "KERNEL32.dll" || dll == "msvcrt.dll" || dll.starts_with("api-ms-win-crt-"))
        << dll << " is not one of Windows' own";
  }
}

}  // namespace
}  // namespace lineecho_test
