// What lineecho costs: fixed memory whatever the line, files past 4 GiB,
// the user-space instructions per line and per byte, and the system calls
// per line and per buffer of input, counted rather than timed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class ResourceTest : public LineechoFixture {};

// --- Memory and start-up ---------------------------------------------------

// A line far larger than the memory lineecho may have is copied whole.
TEST_F(ResourceTest, HugeLineIsCopiedInFixedMemory) {
  SKIP_IF_SANITIZED(
      "the sanitizer runtime reserves far more address space than the limit this test sets");
  SKIP_UNLESS_NATIVE("the emulator reserves far more address space than the limit this test sets");
  constexpr std::size_t kLineSize = 200'000'000;
  constexpr rlim_t kAddressSpace = rlim_t{64} * 1024 * 1024;
  // The input and its copy both go to the temporary directory.
  if (const auto free = fs::space(dir_).available; free < 2 * kLineSize + (64U << 20U)) {
    SKIP_BECAUSE("needs " + std::to_string(2 * kLineSize >> 20U) +
                 " MiB free beside the test, has " + std::to_string(free >> 20U) + " MiB");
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
  const Outcome outcome = run({.output = Output::kFile,
                               .addressSpaceLimit = kAddressSpace,
                               .timeLimit = std::chrono::seconds{120}});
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
TEST_F(ResourceTest, FileLargerThanFourGibibytesIsCopied) {
  constexpr std::uint64_t kHole = (std::uint64_t{4} << 30U) + 3;
  const std::string tail = "\nshort line\nlast\n";
  {
    const int fd = ::open((dir_ / "myFileIn.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const bool written = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kHole)) ==
                         static_cast<ssize_t>(tail.size());
    struct stat file = {};
    const bool sparse = ::fstat(fd, &file) == 0 && file.st_blocks * 512 < (1 << 20);
    ::close(fd);
    ASSERT_TRUE(written) << std::strerror(errno);
    if (!sparse) {
      fs::remove(dir_ / "myFileIn.txt");
      SKIP_BECAUSE("the file system of " + dir_.string() + " cannot hold a sparse file");
    }
  }
  // Over 4 GiB through a pipe: minutes under an emulator.
  Child child(dir_, {.timeLimit = std::chrono::seconds{500}});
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

// From a callgrind profile, the instructions counted in the object whose
// file is named `program`: the cost lines of its own functions, less those
// that follow a calls= line, which are what a call cost its callee.
// bench/report.py reads the floor's cost the same way.
double ownInstructions(const std::string& profile, const std::string& program) {
  std::map<std::string, std::string> objects;
  std::string current;
  bool calleeCost = false;
  double total = 0;
  std::istringstream lines(profile);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ob=") || line.starts_with("cob=")) {
      const std::string rest = line.substr(line.find('=') + 1);
      const std::size_t space = rest.find(' ');
      const std::string number = rest.substr(0, space);
      if (space != std::string::npos) objects[number] = rest.substr(space + 1);
      if (line.starts_with("ob=")) current = number;
    } else if (line.starts_with("calls=")) {
      calleeCost = true;
    } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) != 0 ||
                                 std::string_view{"+-*"}.find(line[0]) != std::string_view::npos)) {
      if (!calleeCost && fs::path(objects[current]).filename() == program) {
        std::istringstream fields(line);
        std::string position;
        double cost = 0;
        fields >> position >> cost;
        total += cost;
      }
      calleeCost = false;
    }
  }
  return total;
}

// The user-space cost of the per-line path, counted in instructions by
// callgrind, which gives the same count for the same binary and input
// whatever the machine's load. Per line, lineecho is held to what it adds
// above the floor (bench/floor.cpp: the same write per line from the file
// mapped into memory, built by the same compiler with the same flags and C
// library), so that the C library's own cost, which grows from one release
// to the next, is no part of the budget; per byte of a long line and on an
// empty file, to absolute budgets. The floor itself is held to an absolute
// budget for its own code, the C library aside, so that a slower floor (a
// call a line of its own) cannot widen lineecho's.
TEST_F(ResourceTest, PerLineCostStaysWithinItsBudget) {
  SKIP_IF_SANITIZED("the sanitizer runtime cannot run under valgrind");
  SKIP_UNLESS_NATIVE("valgrind runs only programs of this machine");
  if (!kOptimized) SKIP_BECAUSE("the budget is for optimized builds, and this is not one");
  const fs::path valgrind = findOnPath("valgrind");
  if (valgrind.empty()) SKIP_BECAUSE("valgrind is not installed");
  if (std::string_view{kFloorPath}.empty())
    SKIP_BECAUSE("the suite was not told of the floor built beside this lineecho (LINEECHO_FLOOR)");
  const fs::path counts = dir_ / "callgrind.out";
  // Instructions counted in a run: in all, and in the program's own object.
  struct Count {
    double all = 0;
    double own = 0;
  };
  auto instructions = [&](const fs::path& program, const std::string& input) -> Count {
    writeInput(input);
    const Outcome outcome =
        run({.output = Output::kFile,
             .arguments = {"--tool=callgrind", "--callgrind-out-file=" + counts.string(),
                           program.string()},
             .tool = valgrind,
             .timeLimit = std::chrono::seconds{120}});
    EXPECT_EQ(outcome.exitStatus, 0) << program << ": " << outcome.err;
    EXPECT_EQ(difference(outcome.out, input + "\n"), "") << program;
    const std::string profile = readFile(counts);
    const double own = ownInstructions(profile, program.filename().string());
    std::istringstream lines(profile);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("summary: ")) return {std::stod(line.substr(9)), own};
    }
    ADD_FAILURE() << "no summary in callgrind's output for " << program << ": " << outcome.err;
    return {};
  };
  constexpr std::size_t kLines = 10'000;
  std::string lines;
  for (std::size_t i = 0; i < kLines; ++i) {
    const std::string number = std::to_string(i);
    lines += std::string(39 - number.size(), '0') + number + "\n";
  }
  auto perLine = [&](const fs::path& program) -> Count {
    const Count copied = instructions(program, lines);
    const Count empty = instructions(program, "");
    return {(copied.all - empty.all) / kLines, (copied.own - empty.own) / kLines};
  };
  const std::string longLine = repeated(std::size_t{4} << 20U, 'x');
  const double empty = instructions(lineechoPath(), "").all;
  const double perByte =
      (instructions(lineechoPath(), longLine).all - empty) / static_cast<double>(longLine.size());
  const double lineechoPerLine = perLine(lineechoPath()).all;
  const Count floor = perLine(kFloorPath);
  const double floorPerLine = floor.all;
  const double floorOwnPerLine = floor.own;
  // A 32-bit x86 C library has only 16-byte vector memchr, so a long line
  // costs more there: that build has a per-byte budget of its own.
  EXPECT_LE(perByte, kBudgetPerByte);
  // Start-up, the loader and the C library's set-up included: a static
  // binary has no libraries to find and relocate.
  EXPECT_LE(empty, kBudgetEmptyFile);
  std::cout << "instructions on an empty file: " << empty
            << ", per byte of a long line: " << perByte << ", per 40-byte line: " << lineechoPerLine
            << " (the floor: " << floorPerLine
            << ", lineecho above it: " << lineechoPerLine - floorPerLine
            << "; the floor's own code: " << floorOwnPerLine << ")\n";
  // A static floor holds the C library in its own object, so its own code
  // cannot be told from the library's there; the same floor.cpp is held to
  // its budget where it links the C library dynamically.
  if (!kStatic) {
    EXPECT_GT(floorOwnPerLine, 1) << "callgrind's profile of the floor counted nothing in its own "
                                     "object, which its copy loop runs in";
    EXPECT_LE(floorOwnPerLine, kBudgetFloorOwn)
        << "per 40-byte line, in the floor's own code (bench/floor.cpp), the C library aside";
  }
  // The budget per line is for lineecho as it is built unless the builder
  // says otherwise: its copy and its system's write optimized as one. Where
  // the builder turned that off (-fno-lto, CMAKE_INTERPROCEDURAL_OPTIMIZATION
  // =OFF), each line's write is a call into the system's file, which the
  // budget does not allow for.
  if (!kAcrossFiles) {
    std::ostringstream measured;
    measured << std::setprecision(3) << lineechoPerLine - floorPerLine;
    SKIP_BECAUSE(
        "the budget per line is for a lineecho optimized across files (LTO), and the builder's "
        "flags turned that off: " +
        measured.str() + " instructions per line above the floor");
  }
  // lineecho's loop may take a few compares and branches more than the
  // floor's (gcc's code none, clang's 4), but not a call a line, which
  // costs some 12.
  EXPECT_LE(lineechoPerLine - floorPerLine, kBudgetAboveFloor)
      << "per 40-byte line: lineecho " << lineechoPerLine << ", the floor " << floorPerLine;
}

// The options that run lineecho under strace, which writes the calls
// named in `calls` (its -e trace=) to `log`.
Options traced(const fs::path& log, const std::string& calls, Options options = {}) {
  return underStrace({"-o", log.string(), "-e", "trace=" + calls}, std::move(options));
}

// The system-call floor: one write per output line, and one read per buffer
// of input plus the one that meets the end. Counted with strace, which also
// shows the flags the input is opened with.
TEST_F(ResourceTest, MakesOneWritePerLineAndOneReadPerBuffer) {
  std::string input;
  for (int i = 0; i < 10'000; ++i) {
    std::string line = std::to_string(i);
    input += std::string(39 - line.size(), '0') + line + "\n";  // 40 bytes
  }
  writeInput(input);
  SKIP_UNLESS_NATIVE("strace would count the emulator's calls");
  const fs::path strace = findOnPath("strace");
  if (strace.empty()) SKIP_BECAUSE("strace is not installed (Debian's package strace)");
  const fs::path log = dir_ / "strace.log";
  const Outcome outcome =
      run(traced(log, "openat,read,write", {.timeLimit = std::chrono::seconds{120}}));
  const std::string trace = readFile(log);
  if (outcome.exitStatus != 0 && trace.empty())
    SKIP_BECAUSE("strace cannot trace here: " + outcome.err);
  EXPECT_EQ(difference(outcome.out, input + "\n"), "");
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;

  std::string inputFd;
  std::string openFlags;
  std::size_t reads = 0;
  std::size_t writes = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kOpenOfInput = "\"myFileIn.txt\", ";
    if (const std::size_t at = line.find(kOpenOfInput);
        line.starts_with("openat(") && at != std::string::npos) {
      inputFd = line.substr(line.rfind("= ") + 2);
      openFlags =
          line.substr(at + kOpenOfInput.size(), line.find(')', at) - at - kOpenOfInput.size());
    } else if (!inputFd.empty() && line.starts_with("read(" + inputFd + ",")) {
      ++reads;
    } else if (line.starts_with("write(1,")) {
      ++writes;
    }
  }
  ASSERT_FALSE(inputFd.empty()) << "the trace shows no open of myFileIn.txt:\n" << trace;
  // Read-only, and not inherited by anything it might run: the shipped
  // binary's own open, as the kernel got it. A 32-bit C library adds
  // O_LARGEFILE, which a 64-bit kernel implies.
  if (const std::size_t large = openFlags.find("|O_LARGEFILE"); large != std::string::npos)
    openFlags.erase(large, std::string_view{"|O_LARGEFILE"}.size());
  EXPECT_EQ(openFlags, "O_RDONLY|O_CLOEXEC") << "the input is opened with these flags alone";
  EXPECT_EQ(writes, 10'001U) << "one per line and one for the final line break";
  EXPECT_EQ(reads, (input.size() + kBufferSize - 1) / kBufferSize + 1);
}

// Each message goes to standard error in one write, so that the messages
// of programs that share a terminal or a log do not interleave: counted
// with strace on runs that fail each way.
TEST_F(ResourceTest, MakesOneWritePerMessage) {
  SKIP_UNLESS_NATIVE("strace would count the emulator's calls");
  const fs::path strace = findOnPath("strace");
  if (strace.empty()) SKIP_BECAUSE("strace is not installed (Debian's package strace)");
  enum class Input { kNone, kDirectory, kOneLine };  // what myFileIn.txt is
  struct Case {
    const char* name;
    std::string message;
    Input input;
    Output output;
    int status;
  };
  const Case cases[] = {
      {"a read error", errorMessage("myFileIn.txt", EISDIR), Input::kDirectory, Output::kPipe, 2},
      {"a write error", errorMessage("write error", ENOSPC), Input::kOneLine, Output::kFullDevice,
       2},
      {"the cannot-open message cannot be written", errorMessage("write error", ENOSPC),
       Input::kNone, Output::kFullDevice, 1},
      {"the input as its own output", "lineecho: myFileIn.txt: input file is output file\n",
       Input::kOneLine, Output::kAppendToInput, 2},
  };
  const fs::path log = dir_ / "strace.log";
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ / "myFileIn.txt");
    if (row.input == Input::kDirectory) fs::create_directory(dir_ / "myFileIn.txt");
    if (row.input == Input::kOneLine) writeInput("line\n");
    const Outcome outcome = run(traced(log, "write", {.output = row.output}));
    const std::string trace = readFile(log);
    if (outcome.exitStatus != row.status && trace.empty())
      SKIP_BECAUSE("strace cannot trace here: " + outcome.err);
    EXPECT_EQ(outcome.err, row.message);
    EXPECT_EQ(outcome.exitStatus, row.status);
    std::size_t writes = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) writes += line.starts_with("write(2,");
    EXPECT_EQ(writes, 1U) << trace;
  }
}

}  // namespace
}  // namespace lineecho_test
