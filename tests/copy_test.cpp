// What the copy writes, and when: every byte of the file unchanged, then one
// line break, each line in one write before the next is read, whatever
// standard output makes it wait for. The tiny-buffer build runs these.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "faults/faulty_directory.h"
#include "harness/promises.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Also run against a build whose buffer is a few bytes, so that small files
// reach every path of the copy.
class CopyTest : public LineechoFixture {
 protected:
  void stopAndContinueLoseNothing(Output output) const;
};

struct ByteCase {
  const char* name;
  std::string input;
  std::string expected;
};

// For inputs whose expected output is plain from the rule: the input and one
// line break.
ByteCase copied(const char* name, const std::string& input) { return {name, input, input + "\n"}; }

TEST_F(CopyTest, CopiesBytesUnchangedAndAddsOneLineBreak) {
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  std::string shortLines;
  for (int i = 0; shortLines.size() < 3 * kBufferSize; ++i) shortLines += std::to_string(i) + "\n";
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
      copied("a line that just fills the buffer", repeated(kBufferSize - 1, 'y') + "\n"),
      copied("a line one byte longer than the buffer", repeated(kBufferSize, 'y') + "\ntail"),
      copied("a buffer of one line with no break", repeated(kBufferSize, 'z')),
      copied("lines of several buffers",
             repeated(3 * kBufferSize + 5, 'w') + "\n" + repeated(kBufferSize + 1, 'v')),
      copied("short lines across buffer edges", shortLines),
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
// from none to several buffers, copied to a pipe and to a regular file.
TEST_F(CopyTest, RandomFilesAreCopiedExactly) {
  constexpr unsigned kSeed = 20261220;
  std::mt19937 random(kSeed);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a failure must be repeatable
  const char special[] = {'\n', '\r', '\0'};
  for (int round = 0; round < 200; ++round) {
    std::string input;
    const std::size_t lines = std::uniform_int_distribution<std::size_t>(0, 40)(random);
    for (std::size_t line = 0; line < lines; ++line) {
      // Mostly short lines, some near or past the buffer size.
      const int scale = std::uniform_int_distribution<int>(
          0, static_cast<int>(std::bit_width(kBufferSize)))(random);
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

// The writes lineecho asked for, from the calls the fault file system saw: a
// write that was cut short or failed for a moment is finished by the calls
// after it (lineecho_promises::Resumption), so together they are one.
// Says in `fault` where a call did not start where the last one stopped.
std::vector<long long> askedWrites(const std::vector<Call>& calls, std::string& fault) {
  std::vector<long long> writes;
  lineecho_promises::Resumption resumption;
  for (std::size_t i = 0; i < calls.size() && fault.empty(); ++i) {
    const Call& call = calls[i];
    if (call.name != "write") continue;
    bool fresh = false;
    if (const char* why = resumption.asking(static_cast<std::size_t>(call.asked), fresh)) {
      fault = "call " + std::to_string(i) + ": " + why;
    }
    if (fresh) writes.push_back(call.asked);
    resumption.took(static_cast<std::size_t>(call.asked),
                    static_cast<std::size_t>(std::max(call.result, 0LL)));
  }
  return writes;
}

// Says where lineecho read on before it had written every whole line it had
// read, or nothing when each line went out before the next read. The output
// is the input, so the bytes written so far are its first bytes.
std::string lineBeforeReadFault(const std::string& input, const std::vector<Call>& calls) {
  std::size_t read = 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    if (call.name == "read") {
      const std::size_t lastBreak = read == 0 ? std::string::npos : input.rfind('\n', read - 1);
      const std::size_t wholeLines = lastBreak == std::string::npos ? 0 : lastBreak + 1;
      if (written < wholeLines)
        return "call " + std::to_string(i) + " reads on with " + std::to_string(written) + " of " +
               std::to_string(wholeLines) + " bytes of whole lines written";
      if (call.result > 0) read += static_cast<std::size_t>(call.result);
    } else if (call.name == "write" && call.result > 0) {
      written += static_cast<std::size_t>(call.result);
    }
  }
  return "";
}

// Runs lineecho on `input` in `faulty`, and says how the output or the calls
// differ from a copy made with one write per line, each before the next
// read; nothing when they do not.
std::string copyFault(const FaultyDirectory& faulty, const std::string& input) {
  faulty.writeInput(input);
  const Outcome outcome = faulty.run();
  const std::vector<Call> calls = faulty.calls();
  std::string fault;
  const lineecho_promises::Facts facts =
      lineecho_promises::factsFromCalls(faultSystem(), true, calls, fault);
  if (facts.readError != 0 || facts.outputError != 0 || facts.closeError != 0)
    return "the fault layer failed a call, where it was to cut or interrupt them alone";
  if (const lineecho_promises::Verdict verdict =
          lineecho_promises::judge(input, facts, ranOf(outcome), errorTextHere());
      !verdict)
    return verdict.reason;
  const std::vector<long long> writes = askedWrites(calls, fault);
  if (fault.empty())
    fault = lineecho_promises::writeBoundaryFault(outcome.out, writes, kBufferSize);
  if (fault.empty()) fault = lineBeforeReadFault(input, calls);
  return fault;
}

// Writes are counted, so these shapes show not only the bytes but where the
// copy cut them: at the buffer's edge and past it, where a line's break comes
// only with the next read, and where a file ends with a full buffer.
TEST_F(CopyTest, EveryWriteEndsAtALineBreak) {
  SKIP_UNLESS_FAULTS();
  std::string mixed;
  for (const std::size_t length :
       {0UL, 1UL, kBufferSize / 3, kBufferSize - 1, 7UL, kBufferSize, 0UL, kBufferSize + 1, 2UL,
        2 * kBufferSize - 1, kBufferSize - 2, 3UL})
    mixed += repeated(length, static_cast<char>('a' + mixed.size() % 26)) + "\n";
  std::string shortLines;
  for (int i = 0; i < 200; ++i) shortLines += repeated(static_cast<std::size_t>(i % 5), 's') + "\n";
  const std::vector<std::pair<const char*, std::string>> shapes = {
      {"a line of the buffer less two", repeated(kBufferSize - 2, 'a') + "\nnext\n"},
      {"a line that fills the buffer with its break", repeated(kBufferSize - 1, 'b') + "\nnext\n"},
      {"a line one byte too long for the buffer", repeated(kBufferSize, 'c') + "\nnext\n"},
      {"a line that fills the buffer, its break in the next read",
       "\n" + repeated(kBufferSize - 1, 'd') + "\n"},
      {"lines around twice the buffer", repeated(2 * kBufferSize - 1, 'e') + "\n" +
                                            repeated(2 * kBufferSize, 'f') + "\n" +
                                            repeated(2 * kBufferSize + 1, 'g') + "\n"},
      {"short lines after a very long one", repeated(3 * kBufferSize + 7, 'h') + "\n" + shortLines},
      {"mixed lengths", mixed},
      {"empty lines across the buffer's edge", repeated(kBufferSize - 3, 'k') + repeated(6, '\n')},
      {"a last line that fills the buffer with the closing break",
       "\n" + repeated(kBufferSize - 1, 'i')},
      {"a last line of a full buffer, no break", repeated(kBufferSize, 'j')},
  };
  const FaultyDirectory faulty(dir_, {});
  for (const auto& [name, input] : shapes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(copyFault(faulty, input), "");
  }
}

// Every file of up to 12 bytes made of 'x' and line breaks, 8,191 in all,
// copied exactly with one write per line. Against a buffer of a few bytes
// (the tiny-buffer builds) this reaches every path of the copy. Where the
// buffer holds any of them whole, a file past 8 bytes takes no path that a
// shorter one does not, so there the files are those of up to 8 bytes, 511:
// each is a run of lineecho, which under an emulator or a sanitizer's
// runtime costs as much as a copy of megabytes. The files are run in
// parallel, as many at a time as the processors this test may use, up to 8.
TEST_F(CopyTest, EverySmallFileIsCopiedWithOneWritePerLine) {
  SKIP_UNLESS_FAULTS();
  const unsigned longest = kBufferSize > 12 ? 8 : 12;
  const unsigned fileCount = (1U << (longest + 1)) - 1;
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> checked{0};
  std::mutex mutex;
  std::vector<std::string> faults;
  auto work = [&](const fs::path& directory) {
    const FaultyDirectory faulty(directory, {});
    for (unsigned file = next++; file < fileCount; file = next++) {
      // File k of length n: bit i of k - (2^n - 1) says whether byte i is a
      // line break.
      const unsigned length = static_cast<unsigned>(std::bit_width(file + 1)) - 1;
      const unsigned bits = file + 1 - (1U << length);
      std::string input;
      for (unsigned i = 0; i < length; ++i) input += ((bits >> i) & 1U) != 0 ? '\n' : 'x';
      std::string fault = copyFault(faulty, input);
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
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int processors =
      ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  const auto workers = static_cast<unsigned>(std::clamp(processors, 1, 8));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned worker = 0; worker < workers; ++worker)
    threads.emplace_back(work, dir_ / ("worker" + std::to_string(worker)));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(checked.load(), fileCount);
  const std::size_t failed = faults.size();
  faults.resize(std::min<std::size_t>(failed, 10));
  EXPECT_EQ(faults, std::vector<std::string>{}) << failed << " files failed, the first ten shown";
}

// Reads and writes interrupted, cut short and, for writes, refused as by a
// full non-blocking output, in seeded random patterns: the bytes, one write
// per line however often it must be resumed, and each line written before
// the next read all hold. Together the patterns injected every kind of
// fault.
TEST_F(CopyTest, InterruptedShortAndRefusedCallsLoseNothing) {
  SKIP_UNLESS_FAULTS();
  std::string input = "a\r\n\nb\0c\n"s;
  for (int i = 0; i < 120; ++i)
    input +=
        repeated(static_cast<std::size_t>(i * 37 % 301), static_cast<char>('a' + i % 26)) + "\n";
  input += repeated(kBufferSize + 1, 'L') + "\n" + repeated(3 * kBufferSize, 'M') + "\nno break";
  std::map<std::string, int> injected;
  for (const unsigned seed : {1U, 2U, 3U, 20261221U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const FaultyDirectory faulty(dir_ / ("seed" + std::to_string(seed)),
                                 {"LINEECHO_FAULT_RANDOM=" + std::to_string(seed)});
    EXPECT_EQ(copyFault(faulty, input), "");
    for (const Call& call : faulty.calls()) {
      if (!call.injected) continue;
      ++injected[call.name + (call.result == -EINTR    ? " interrupted"
                              : call.result == -EAGAIN ? " refused"
                                                       : " cut short")];
    }
  }
  // Windows has no signal to interrupt a call and its standard output is
  // never non-blocking, so there the pattern only cuts calls short.
  std::vector<const char*> kinds = {"read cut short", "write cut short"};
  if (runner() != Runner::kWine) {
    kinds.insert(kinds.end(), {"read interrupted", "write interrupted", "write refused"});
  }
  for (const char* kind : kinds) EXPECT_GT(injected[kind], 0) << kind;
}

// The file being written is lineecho's main use: another process holds it
// open for writing, and has just added a line, while lineecho copies it.
// Windows lets a file open for writing be opened for reading only by one who
// shares writing (FILE_SHARE_WRITE). It checks share modes between its own
// processes alone (under Wine, the Wine server does), so there the writer
// is a Windows program, lineecho_writer, which shares reading alone, as most
// writers do; elsewhere this test holds the file open.
TEST_F(CopyTest, FileOpenForWritingByAnotherProcessIsCopied) {
  writeInput("first\n");
  const std::string added = "second";
  std::optional<Child> holder;
  int descriptor = -1;
  if (runner() == Runner::kWine) {
    std::string why;
    const fs::path writer = windowsWriter(why);
    if (writer.empty()) SKIP_BECAUSE(why);
    holder.emplace(dir_, Options{.arguments = {"myFileIn.txt", added}, .program = writer});
    if (const std::string said = holder->readOutput(6); said != "ready\n")
      FAIL() << "the writer did not start: " << said << holder->finish().out;
  } else {
    descriptor = ::open((dir_ / "myFileIn.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    const std::string line = added + "\n";
    ASSERT_EQ(::write(descriptor, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  expectCopied(run(), "first\n" + added + "\n");
  if (descriptor >= 0) ::close(descriptor);
}

// Another program may read the file while lineecho copies it, both ways
// round: one that has it open before lineecho opens it, and one that opens
// it while lineecho, part way, holds it. Each reads it whole as a viewer
// does, sharing reading alone (it lets no other program write the file
// while it shows it): on Windows each opener must share what every other
// handle on the file has (FILE_SHARE_READ here) and be let in by their
// sharing, and Windows checks that between its own processes alone, so
// there the reader is a Windows program, lineecho_writer. Elsewhere nothing
// stops a reader, and the test reads the file itself.
TEST_F(CopyTest, AnotherProgramReadingTheFileMeanwhileDoesNotStopTheCopy) {
  std::string why;
  const fs::path viewer = windowsWriter(why);  // none elsewhere, with nothing to say
  if (!why.empty()) SKIP_BECAUSE(why);
  std::string input;
  while (input.size() < std::max(4 * kBufferSize, std::size_t{1} << 18U))
    input += "a line of the file that another program reads meanwhile\n";
  writeInput(input);
  const std::string viewed = "viewed " + std::to_string(input.size()) + "\n";
  // The other program: it opens the file, reads it whole, says how much it
  // read, and keeps it open until it goes.
  struct Reader {
    std::optional<Child> viewer;
    std::ifstream file;
  };
  auto read = [&](Reader& reader) -> std::string {
    if (!viewer.empty()) {
      reader.viewer.emplace(dir_,
                            Options{.arguments = {"--view", "myFileIn.txt"}, .program = viewer});
      std::string said = reader.viewer->readOutput(viewed.size());
      // One that could not read the file has said why, and ended.
      if (!said.starts_with("viewed ")) said += reader.viewer->finish().out;
      return said;
    }
    reader.file.open(dir_ / "myFileIn.txt", std::ios::binary);
    if (!reader.file) return std::string("cannot open the file: ") + std::strerror(errno);
    const std::string bytes{std::istreambuf_iterator<char>(reader.file), {}};
    return "viewed " + std::to_string(bytes.size()) + "\n";
  };
  {
    SCOPED_TRACE("open before lineecho opens it");
    Reader reader;
    EXPECT_EQ(read(reader), viewed);
    expectCopied(run(), input);
  }
  {
    SCOPED_TRACE("opened while lineecho holds it");
    Child child(dir_, {.output = Output::kSmallPipe});
    const std::string first = child.readOutput(64);
    Reader reader;
    EXPECT_EQ(read(reader), viewed);
    const Outcome outcome = child.finish();
    EXPECT_EQ(difference(first + outcome.out, input + "\n"), "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
  }
}

// A file that another process deletes or renames while lineecho copies
// it, as a log is rotated, is still copied whole: lineecho shares it for
// deleting and renaming (on POSIX nothing stops either; on Windows the
// opener must share deleting, FILE_SHARE_DELETE). The other process acts
// once lineecho is part way, waiting for its output to be read. Windows
// checks share modes between its own processes alone, so there the other
// process is a Windows program, lineecho_writer.
TEST_F(CopyTest, InputDeletedOrRenamedDuringTheCopyIsCopiedWhole) {
  fs::path writer;
  if (runner() == Runner::kWine) {
    std::string why;
    writer = windowsWriter(why);
    if (writer.empty()) SKIP_BECAUSE(why);
  }
  std::string input;
  while (input.size() < std::max(4 * kBufferSize, std::size_t{1} << 18U))
    input += "a line of the file that goes while it is copied\n";
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed" : "deleted");
    writeInput(input);
    Child child(dir_, {.output = Output::kSmallPipe, .mostOutput = input.size() + 1});
    const std::string first = child.readOutput(64);
    if (!writer.empty()) {
      const Outcome other =
          run({.arguments =
                   renamed ? std::vector<std::string>{"--rename", "myFileIn.txt", "renamed.txt"}
                           : std::vector<std::string>{"--delete", "myFileIn.txt"},
               .program = writer});
      EXPECT_EQ(other.out, "done\n");
    } else if (renamed) {
      fs::rename(dir_ / "myFileIn.txt", dir_ / "renamed.txt");
    } else {
      fs::remove(dir_ / "myFileIn.txt");
    }
    const Outcome outcome = child.finish();
    EXPECT_EQ(difference(first + outcome.out, input + "\n"), "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    // Windows takes a deleted file's name away when its last handle closes.
    EXPECT_FALSE(fs::exists(dir_ / "myFileIn.txt"));
    EXPECT_EQ(fs::remove(dir_ / "renamed.txt"), renamed);
  }
}

TEST_F(CopyTest, IgnoresArguments) {
  writeInput("one\ntwo\n");
  expectCopied(run({.arguments = {"-n", "--help", "other.txt", "myFileIn.txt"}}), "one\ntwo\n");
}

// Every run of this suite gives lineecho an open standard input with no
// data; these name the two kinds a user meets.
TEST_F(CopyTest, NeverWaitsForStandardInput) {
  writeInput("line\n");
  expectCopied(run({.input = Input::kIdlePipe}), "line\n");
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) SKIP_BECAUSE(std::string("no pseudo-terminal here: ") + std::strerror(errno));
  ::close(terminal);
  expectCopied(run({.input = Input::kTerminal}), "line\n");
}

// Fed line by line through a FIFO, lineecho hands each line on before the
// next one exists.
TEST_F(CopyTest, EachLineIsPassedOnBeforeTheNextIsRead) {
  const fs::path fifo = dir_ / "myFileIn.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The writer is there before lineecho starts, so its open finds one at once
  // (Wine opens a FIFO without waiting for a writer, and would read its end
  // at once). Open for reading too, the FIFO never lacks a reader either; the
  // test reads nothing from it.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  // A line held back would stall the test; the deadline makes that a
  // failure in seconds. Each line is written at once.
  Child child(dir_, {.timeLimit = std::chrono::seconds{10}});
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

// Says how the trace of lineecho's calls on standard output (strace's
// lines for write, poll and ppoll) breaks the promise that a write refused
// with EAGAIN is waited for, or nothing when it keeps it: at least one
// write was refused, and after each, before the next write, a poll for
// POLLOUT on descriptor 1 returned it ready. A write straight after a
// refusal, or a wait that did not wait, is a spin.
std::string refusedWriteFault(const std::string& trace) {
  std::size_t refused = 0;
  bool waiting = false;  // a write was refused and not yet waited for
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("write(1,")) {
      if (waiting) return "a write was refused, and the next write came without a wait: " + line;
      if (line.find(" = -1 EAGAIN ") != std::string::npos) {
        ++refused;
        waiting = true;
      }
    } else if ((line.starts_with("poll([{fd=1, events=POLLOUT}]") ||
                line.starts_with("ppoll([{fd=1, events=POLLOUT}]")) &&
               line.find(" = 1 ([{fd=1, revents=POLLOUT}])") != std::string::npos) {
      waiting = false;
    }
  }
  if (refused == 0) return "no write was refused with EAGAIN:\n" + trace.substr(0, 2000);
  if (waiting) return "the last refused write was never waited for";
  return "";
}

// A pipe or terminal left non-blocking by someone else answers EAGAIN when
// full; lineecho waits in poll and loses nothing. The pipe holds one page
// and is not read until lineecho is seen asleep in poll; then it is read a
// little at a time. Under strace (natively, or under qemu-user tracing the
// emulator, whose calls carry lineecho's writes and waits as they are), the
// writes that were refused with EAGAIN are each seen waited for in poll
// before the next write: a lineecho that spun on EAGAIN, or never met it,
// fails.
TEST_F(CopyTest, NonBlockingOutputWithSlowReaderLosesNothing) {
  SKIP_UNDER_WINE("Windows' standard output is not left non-blocking, so there is no wait");
  std::string input;
  for (int i = 0; input.size() < std::size_t{1024} * 1024; ++i)
    input += std::string(static_cast<std::size_t>(i % 300), 'n') + "\n";
  input += repeated(3 * kBufferSize, 'l');
  writeInput(input);
  {
    Child child(dir_, {.output = Output::kNonBlockingPipe, .mostOutput = input.size() + 1});
    EXPECT_EQ(child.outputPipeSize(), 4096);
    EXPECT_TRUE(child.waitedForOutput())
        << "lineecho was not seen waiting in poll for the full pipe";
    expectCopied(child.finish(), input);
  }
  const fs::path strace = findOnPath("strace");
  if (strace.empty()) SKIP_BECAUSE("strace is not installed");
  // Traced, each call costs two stops: 64 KiB of lines fill the pipe
  // sixteen times over, in as many writes as a 4-byte buffer makes of them.
  std::string traced;
  for (int i = 0; traced.size() < std::size_t{64} * 1024; ++i)
    traced += std::string(static_cast<std::size_t>(i % 300), 'n') + "\n";
  traced += repeated(3 * kBufferSize, 'l');
  writeInput(traced);
  const fs::path log = dir_ / "strace.log";
  Child tracing(dir_, underStrace({"-qq", "-o", log.string(), "-e", "trace=write,poll,ppoll", "-e",
                                   "signal=none"},
                                  {.output = Output::kNonBlockingPipe,
                                   .timeLimit = std::chrono::seconds{120},
                                   .mostOutput = traced.size() + 1}));
  EXPECT_TRUE(tracing.waitedForOutput()) << "lineecho was not seen waiting in poll under strace";
  expectCopied(tracing.finish(), traced);
  EXPECT_EQ(refusedWriteFault(readFile(log)), "");
}

// Stopped and continued again and again, as Ctrl-Z and fg do, while it waits
// on a slow blocking pipe (where a stop can cut a write short) and on a full
// non-blocking one (where it waits in poll): nothing is lost or doubled.
void CopyTest::stopAndContinueLoseNothing(Output output) const {
  std::string input;
  for (int i = 0; input.size() < std::size_t{512} * 1024; ++i)
    input +=
        repeated(static_cast<std::size_t>(i * 37 % 500), static_cast<char>('a' + i % 26)) + "\n";
  input += repeated(3 * kBufferSize + 11, 'L') + "\nlast";
  writeInput(input);
  constexpr std::size_t kChunk = 8192;
  Child child(dir_, {.output = output, .mostOutput = input.size() + 1});
  if (output == Output::kNonBlockingPipe) {
    EXPECT_TRUE(child.waitedForOutput())
        << "lineecho was not seen waiting in poll for the full pipe";
  }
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
  EXPECT_GE(stops, (input.size() - kBufferSize) / kChunk);
}

TEST_F(CopyTest, StopAndContinueOnABlockingPipeLoseNothing) {
  stopAndContinueLoseNothing(Output::kSmallPipe);
}

TEST_F(CopyTest, StopAndContinueOnANonBlockingPipeLoseNothing) {
  SKIP_UNDER_WINE("Windows' standard output is not left non-blocking, so there is no wait");
  stopAndContinueLoseNothing(Output::kNonBlockingPipe);
}

// A reader that goes away while lineecho waits for its full non-blocking
// output: the wait ends (the kernel answers POLLERR), and the write after it
// meets the pipe without a reader, which ends lineecho by SIGPIPE as any
// write to it does, or, where SIGPIPE is ignored, says so, status 2. Nothing
// is read, so lineecho waits with the pipe's page full.
TEST_F(CopyTest, ReaderGoneWhileWaitingForTheOutputEndsTheCopy) {
  SKIP_UNDER_WINE("Windows' standard output is not left non-blocking, so there is no wait");
  std::string input;
  for (int i = 0; input.size() < std::size_t{64} * 1024; ++i)
    input += std::string(static_cast<std::size_t>(i % 300), 'n') + "\n";
  writeInput(input);
  for (const bool ignoreSigpipe : {false, true}) {
    SCOPED_TRACE(ignoreSigpipe ? "SIGPIPE ignored" : "SIGPIPE as it is by default");
    Child child(dir_, {.output = Output::kNonBlockingPipe, .ignoreSigpipe = ignoreSigpipe});
    ASSERT_TRUE(child.waitedForOutput())
        << "lineecho was not seen waiting in poll for the full pipe";
    child.closeOutputReader();
    const Outcome outcome = child.finish();
    if (ignoreSigpipe) {
      EXPECT_EQ(outcome.signal, std::nullopt);
      EXPECT_EQ(outcome.exitStatus, lineecho_promises::kFailed);
      EXPECT_EQ(outcome.err, errorMessage(lineecho_promises::kWriteErrorSubject, EPIPE));
    } else {
      EXPECT_EQ(outcome.signal, SIGPIPE)
          << "status " << outcome.exitStatus.value_or(-1) << ", " << outcome.err;
      EXPECT_EQ(outcome.err, "");
    }
  }
}

// myFileIn.txt may be a symbolic link, as files kept elsewhere often are:
// it is followed, whether it names its file by an absolute path or by one
// relative to its own directory, and through a second link. A link to
// nothing is a file that cannot be opened. Under Wine it is Wine's own file
// system that follows the link, whatever lineecho.exe asks (Wine 8 follows
// it even for FILE_FLAG_OPEN_REPARSE_POINT): there the test holds only that
// such an input is copied, not how lineecho.exe opens it.
TEST_F(CopyTest, SymbolicLinkAsTheInputIsFollowed) {
  const fs::path work = dir_ / "work";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(work);
  fs::create_directory(elsewhere);
  const std::string input = "through a link\nsecond line";
  writeFile(elsewhere / "real.txt", input);
  fs::create_symlink("real.txt", elsewhere / "link.txt");
  const struct {
    const char* name;
    fs::path target;
    bool followed;
  } cases[] = {
      {"an absolute link to a file in another directory", elsewhere / "real.txt", true},
      {"a relative link out of its directory", "../elsewhere/real.txt", true},
      {"a link to a link", elsewhere / "link.txt", true},
      {"a link to nothing", elsewhere / "missing.txt", false},
  };
  for (const auto& [name, target, followed] : cases) {
    SCOPED_TRACE(name);
    fs::remove(work / "myFileIn.txt");
    fs::create_symlink(target, work / "myFileIn.txt");
    const Outcome outcome = lineecho_test::run(work);
    if (followed) {
      expectCopied(outcome, input);
    } else {
      expectNotOpened(outcome);
    }
  }
}

}  // namespace
}  // namespace lineecho_test
