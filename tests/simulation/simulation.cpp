// lineecho's copy on a simulated system. main.cpp and io_posix.cpp are built
// as they are, with main renamed to lineecho_main, and linked with
// --wrap for each system call they make, so that every open, read, write,
// poll, close and fstat comes here. Every decision of the system is taken
// from the input: the bytes of myFileIn.txt, whether it opens, what standard
// output is, and for each call whether it does all it is asked, less, is
// interrupted, would block or fails. When the input runs out every call does
// all it is asked, so a run always ends.
//
// The oracle holds the run to what the manual page promises, at each call and
// when lineecho_main returns; nothing here is taken from how the copy is
// written. A broken promise prints what happened and aborts, so that the
// fuzzer keeps the input that shows it.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "harness/promises.h"

int lineecho_main();

// Which decoding of the input this is: what its bytes mean, which is
// Choices, makeWorld and the outcome of each call below (the decoding
// section). A finding (findings/) is an input that broke a promise under one
// decoding; under another it is a random input, whose replay passes and
// shows nothing. So a finding's name ends in ".decoding-<n>", the decoding
// it was found under, and the replay (replay.cpp) fails on a finding of any
// other. It fails, too, when the decoding is not the one recorded here:
// simulationDecodingDigest() is what the decoding makes of a fixed set of
// probe inputs, and a change to what any byte means changes it. Whoever
// changes the decoding makes kSimulationDecoding one higher, records the
// new digest (the replay prints it), and writes each finding again for the
// new decoding (the same file, open error, output and call outcomes), under
// its new name, or drops it. The corpus (corpus/) is only where the fuzzer
// starts: it carries no decoding.
extern const int kSimulationDecoding;
const int kSimulationDecoding = 2;
extern const std::uint64_t kSimulationDecodingDigest;
const std::uint64_t kSimulationDecodingDigest = 0x1c3333a4a6e24b39;
std::uint64_t simulationDecodingDigest();

namespace {

constexpr std::size_t kBufferSize = LINEECHO_BUFFER_SIZE;
constexpr int kInputDescriptor = 3;
constexpr std::string_view kInputPath = "myFileIn.txt";
using lineecho_promises::kCannotOpen;

// The input, read front to back: first how the world is, then one choice
// (a byte, sometimes two) for each call. 0 when it has run out, and 0
// always chooses the call that does all it is asked. What each byte read
// from it means is kSimulationDecoding's.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_{data}, size_{size} {}
  std::uint8_t next() { return used_ < size_ ? data_[used_++] : 0; }
  std::size_t next16() {
    const std::size_t low = next();
    return low | static_cast<std::size_t>(next()) << 8U;
  }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// The file's bytes come in runs of one byte, line breaks, 0x0D and 0x00
// most of all, of lengths that fall around the buffer's edges. Line breaks
// come at most nine in a row, and a file has at most two runs longer than
// 64 bytes: a buffer full of empty lines, or a third line longer than the
// buffer, takes no path that fewer do not, and would make runs of the
// program's own buffer slow.
constexpr std::array<char, 8> kAlphabet = {'\n', '\n', '\n', '\r', '\0', 'a', 'b', '\xff'};
// clang-format off
constexpr std::array<std::size_t, 32> runLengths(std::size_t buffer) {
  return {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9,
    buffer - 1,     buffer,     buffer + 1,     buffer + 2,
    2 * buffer - 1, 2 * buffer, 2 * buffer + 1,
    3 * buffer - 1, 3 * buffer, 3 * buffer + 1,
    4 * buffer,     4 * buffer + 1};
}
// clang-format on
constexpr std::size_t longestFile(std::size_t buffer) { return 3 * buffer + 4096; }
constexpr std::size_t kMostLineBreaks = 9;
constexpr std::size_t kLongRun = 64;
constexpr int kMostLongRuns = 2;

// What standard output is, beside the input (device 7, file 11).
enum class Output { kOtherFile, kSameDevice, kSameFileNumber, kTheInput };

struct World {
  std::string file;
  int openError = 0;  // 0: it opens
  Output output = Output::kOtherFile;
};

// Remakes `world` from the input, for a copy with a buffer of `buffer`
// bytes; its memory is kept from one run to the next, so that long files do
// not ask the system for it anew each time.
void makeWorld(Choices& choices, World& world, std::size_t buffer = kBufferSize) {
  world = {.file = std::move(world.file)};
  world.file.clear();
  const std::uint8_t how = choices.next();
  if ((how & 7U) == 7U) {
    constexpr std::array<int, 4> kOpenErrors = {ENOENT, EACCES, ELOOP, EMFILE};
    world.openError = kOpenErrors.at((how >> 3U) & 3U);
  }
  constexpr std::array<Output, 8> kOutputs = {
      Output::kOtherFile, Output::kOtherFile,  Output::kOtherFile,      Output::kOtherFile,
      Output::kOtherFile, Output::kSameDevice, Output::kSameFileNumber, Output::kTheInput};
  world.output = kOutputs.at(how >> 5U);
  int longRuns = 0;
  for (std::uint8_t runs = choices.next(); runs > 0; --runs) {
    const std::uint8_t run = choices.next();
    const char byte = kAlphabet.at(run & 7U);
    std::size_t length = std::max<std::size_t>(1, runLengths(buffer).at(run >> 3U));
    if (byte == '\n') length = std::min(length, kMostLineBreaks);
    if (length > kLongRun && ++longRuns > kMostLongRuns) length = 1;
    world.file.append(std::min(length, longestFile(buffer) - world.file.size()), byte);
  }
}

// What the system does with one call, as the input chooses it.
enum class Verdict { kAll, kPart, kNothing, kFail };
struct Outcome {
  Verdict verdict = Verdict::kAll;
  std::size_t part = 0;  // kPart: the bytes it does, fewer than it may
  int error = 0;         // kFail: the error it fails with, having done nothing
  // A wait that answers (kAll): the events it gives back, POLLOUT, or
  // POLLERR or POLLHUP when the pipe's reader has gone.
  short events = POLLOUT;
};

// A read that may give `got` bytes: all of them, a part, interrupted, or a
// failure of the file.
Outcome readOutcome(Choices& choices, std::size_t got) {
  const std::uint8_t choice = choices.next();
  switch (choice % 8U) {
    case 4:
    case 5:
      if (got >= 2) return {Verdict::kPart, 1 + choices.next16() % (got - 1)};
      return {};
    case 6:
      return {Verdict::kFail, 0, EINTR};
    case 7:
      return {Verdict::kFail, 0, (choice & 8U) != 0 ? EISDIR : EIO};
    default:
      return {};
  }
}

// A write of `asked` bytes: all, a part, none (kNothing), interrupted,
// would block, or a failure of the output.
Outcome writeOutcome(Choices& choices, std::size_t asked) {
  const std::uint8_t choice = choices.next();
  switch (choice % 8U) {
    case 3:
      if (asked >= 2) return {Verdict::kPart, 1 + choices.next16() % (asked - 1)};
      return {};
    case 4:
      return {Verdict::kNothing};
    case 5:
      return {Verdict::kFail, 0, EINTR};
    case 6:
      return {Verdict::kFail, 0, EAGAIN};
    case 7: {
      // EILSEQ's text is glibc's longest, so that no bound cuts a text.
      constexpr std::array<int, 8> kErrors = {EIO,   ENOSPC, EPIPE,  EDQUOT,
                                              EFBIG, EBADF,  EILSEQ, EIO};
      return {Verdict::kFail, 0, kErrors.at((choice >> 3U) & 7U)};
    }
    default:
      return {};
  }
}

// A wait for standard output: it answers that the output takes bytes, or
// that its reader has gone (POLLERR, POLLHUP), is interrupted, or fails.
Outcome pollOutcome(Choices& choices) {
  const std::uint8_t choice = choices.next();
  switch (choice % 4U) {
    case 1:
      if ((choice & 4U) != 0) {
        return {.verdict = Verdict::kAll,
                .events = static_cast<short>((choice & 8U) != 0 ? POLLHUP : POLLERR)};
      }
      return {};
    case 2:
      return {Verdict::kFail, 0, EINTR};
    case 3:
      return {Verdict::kFail, 0, (choice & 4U) != 0 ? ENOMEM : EINVAL};
    default:
      return {};
  }
}

// The close of the input, and of standard output.
Outcome inputCloseOutcome(Choices& choices) {
  return (choices.next() & 1U) != 0 ? Outcome{Verdict::kFail, 0, EIO} : Outcome{};
}
// Every error a close of standard output gives: interrupted too, which on
// Linux has freed the descriptor and may have lost what was still to be
// stored, so it is a failure like the others.
Outcome outputCloseOutcome(Choices& choices) {
  const std::uint8_t choice = choices.next();
  if (choice % 4U < 2) return {};
  constexpr std::array<int, 4> kErrors = {EIO, EINTR, EDQUOT, ENOSPC};
  return {Verdict::kFail, 0, kErrors.at((choice % 4U - 2) * 2 + ((choice >> 2U) & 1U))};
}

// An error as the digest folds it: its number on most Linux processors
// (the kernel's generic numbering), so that every build has the one digest,
// also where the system numbers some of these errors otherwise, as MIPS
// does ELOOP and EDQUOT.
std::uint64_t genericErrorNumber(int error) {
  switch (error) {
    case ELOOP:
      return 40;
    case EDQUOT:
      return 122;
    case EILSEQ:
      return 84;
    default:
      return static_cast<std::uint64_t>(error);
  }
}

}  // namespace

// What the decoding makes of a fixed set of probe inputs, folded into 64
// bits (FNV-1a): the world from every first byte alone, from one run and
// from three runs of every byte, and from every number of runs; and every
// choice of each call, with the bytes after it, at sizes on either side of
// its edges. Worlds are made for a buffer of 1000 bytes, whatever this
// build's, so that every build has the one digest, and so that the lengths
// that follow the buffer's differ from the fixed ones.
std::uint64_t simulationDecodingDigest() {
  std::uint64_t digest = 14695981039346656037ULL;
  const auto foldByte = [&digest](std::uint64_t byte) {
    digest = (digest ^ byte) * 1099511628211ULL;
  };
  const auto fold = [&foldByte](std::uint64_t value) {
    for (int i = 0; i < 8; ++i, value >>= 8U) foldByte(value & 0xffU);
  };
  const auto foldWorld = [&](std::initializer_list<std::uint8_t> input) {
    Choices choices{input.begin(), input.size()};
    World world;
    makeWorld(choices, world, 1000);
    fold(world.file.size());
    for (const char byte : world.file) foldByte(static_cast<unsigned char>(byte));
    fold(genericErrorNumber(world.openError));
    fold(static_cast<std::uint64_t>(world.output));
  };
  const auto foldOutcome = [&fold](const Outcome& outcome) {
    fold(static_cast<std::uint64_t>(outcome.verdict));
    fold(outcome.part);
    fold(genericErrorNumber(outcome.error));
    fold(static_cast<std::uint64_t>(static_cast<unsigned short>(outcome.events)));
  };
  for (unsigned value = 0; value < 256; ++value) {
    const auto byte = static_cast<std::uint8_t>(value);
    foldWorld({byte});
    foldWorld({0, 1, byte});
    foldWorld({0, 3, byte, byte, byte});
    foldWorld({0, byte});
    const std::array<std::uint8_t, 3> input = {byte, 0x9c, 0x3e};
    const auto choices = [&input] { return Choices{input.data(), input.size()}; };
    for (const std::size_t size : {0U, 1U, 2U, 3U, 1000U}) {
      Choices read = choices();
      foldOutcome(readOutcome(read, size));
      Choices write = choices();
      foldOutcome(writeOutcome(write, size));
    }
    Choices poll = choices();
    foldOutcome(pollOutcome(poll));
    Choices inputClose = choices();
    foldOutcome(inputCloseOutcome(inputClose));
    Choices outputClose = choices();
    foldOutcome(outputCloseOutcome(outputClose));
  }
  return digest;
}

namespace {

struct Outputs {
  std::string expected;
  std::string written;
  std::string error;
};

enum class Call { kOpen, kRead, kWrite, kPoll, kClose, kFstat };
constexpr std::array<const char*, 6> kCallNames = {"open", "read",  "write",
                                                   "poll", "close", "fstat"};

struct Event {
  Call call;
  int fd;
  std::size_t asked;
  long result;
  int error;
};

// One run: the simulated system's state and what the oracle knows of it.
class Run {
 public:
  // What the outputs take lands in `outputs`, kept from one run to the next.
  Run(const World& world, Choices& choices, Outputs& outputs)
      : world_{world},
        choices_{choices},
        expected_{outputs.expected},
        written_{outputs.written},
        error_{outputs.error} {
    expected_.clear();
    written_.clear();
    error_.clear();
    if (world_.openError != 0) {
      expected_ = kCannotOpen;
    } else {
      expected_.append(world_.file).push_back('\n');
    }
    budget_ = 4 * (world_.file.size() + choices_.size()) + 64;
  }

  int open(const char* path, int flags) {
    count(Call::kOpen, -1, 0);
    expect(!opened_ && !openFailed_, "myFileIn.txt opened twice");
    expect(path == kInputPath, "opened another path than myFileIn.txt in the working directory");
    // Read-only and closed on exec, and nothing else: no flag that changes
    // what opens (O_NOFOLLOW, O_NOCTTY...) or how it reads (O_NONBLOCK,
    // O_DIRECT...). The call is caught where lineecho makes it, so the flags
    // are lineecho's own: O_LARGEFILE, on 32-bit systems, is added by the C
    // library's open64 below it.
    expect(flags == (O_RDONLY | O_CLOEXEC),
           "input not opened with O_RDONLY | O_CLOEXEC and no other flag");
    if (world_.openError != 0) {
      openFailed_ = true;
      return fail(world_.openError);
    }
    opened_ = true;
    return done<int>(kInputDescriptor);
  }

  long read(int fd, void* into, std::size_t asked) {
    count(Call::kRead, fd, asked);
    expect(fd == kInputDescriptor && opened_ && inputCloses_ == 0,
           "read from a descriptor that is not the open input");
    expect(!outputFailed_, "read on after a write failed: the copy stops at a failed write");
    expect(!stdoutClosed_, "read after standard output was closed");
    expect(resumption_.finished(), "read again before a cut or refused write was finished");
    expect(written_.size() >= linesRead_,
           "read again before writing every complete line it had read");
    const std::size_t rest = world_.file.size() - readSoFar_;
    std::size_t got = std::min(asked, rest);
    const Outcome outcome = readOutcome(choices_, got);
    if (outcome.verdict == Verdict::kPart) got = outcome.part;
    if (outcome.verdict == Verdict::kFail) {
      if (outcome.error != EINTR) {
        readError_ = outcome.error;
        readBeforeError_ = readSoFar_;
      }
      return fail(outcome.error);
    }
    std::memcpy(into, world_.file.data() + readSoFar_, got);
    if (const void* lineBreak = ::memrchr(into, '\n', got)) {
      linesRead_ = readSoFar_ +
                   static_cast<std::size_t>(static_cast<const char*>(lineBreak) -
                                            static_cast<const char*>(into)) +
                   1;
    }
    readSoFar_ += got;
    return done(static_cast<long>(got));
  }

  long write(int fd, const void* from, std::size_t asked) {
    count(Call::kWrite, fd, asked);
    const std::string_view bytes{static_cast<const char*>(from), asked};
    if (fd == STDERR_FILENO) {
      error_.append(bytes);
      ++errorWrites_;
      return done(static_cast<long>(asked));
    }
    expect(fd == STDOUT_FILENO, "wrote to a descriptor that is neither output");
    onOutput();
    expect(!mustWait_, "wrote again after EAGAIN without a poll that answered");
    const std::size_t at = written_.size();
    expect(asked <= expected_.size() - at && bytes == std::string_view{expected_}.substr(at, asked),
           "wrote other bytes than the next ones of the copy");
    bool fresh = false;
    expect(resumption_.asking(asked, fresh) == nullptr,
           "the call after a cut or refused write asked for other than the rest");
    if (fresh) expectFreshWrite(bytes);
    if (readerGone_) {
      // The pipe without a reader: EPIPE, as where SIGPIPE is
      // ignored: the simulation cannot end the copy by a signal.
      readerGone_ = false;
      outputFailed_ = true;
      outputError_ = EPIPE;
      return fail(EPIPE);
    }
    const Outcome outcome = writeOutcome(choices_, asked);
    std::size_t taken = asked;
    if (outcome.verdict == Verdict::kPart) taken = outcome.part;
    if (outcome.verdict == Verdict::kNothing) {
      outputFailed_ = true;
      outputError_ = ENOSPC;  // what the manual page says of a write that takes nothing
      return done<long>(0);
    }
    if (outcome.verdict == Verdict::kFail) {
      if (outcome.error == EINTR || outcome.error == EAGAIN) {
        resumption_.took(asked, 0);
        mustWait_ = outcome.error == EAGAIN;
      } else {
        outputFailed_ = true;
        outputError_ = outcome.error;
      }
      return fail(outcome.error);
    }
    written_.append(bytes.substr(0, taken));
    resumption_.took(asked, taken);
    return done(static_cast<long>(taken));
  }

  int poll(pollfd* fds, nfds_t watched, int timeout) {
    count(Call::kPoll, watched == 1 ? fds[0].fd : -1, 0);
    expect(watched == 1 && fds[0].fd == STDOUT_FILENO &&
               (static_cast<unsigned>(fds[0].events) & POLLOUT) != 0,
           "polled for other than standard output taking bytes");
    expect(timeout < 0, "polled with a time limit: a full output is waited for, not given up on");
    onOutput();
    const Outcome outcome = pollOutcome(choices_);
    if (outcome.verdict == Verdict::kFail) {
      if (outcome.error != EINTR) {
        outputFailed_ = true;
        outputError_ = outcome.error;
      }
      return fail(outcome.error);
    }
    fds[0].revents = outcome.events;
    mustWait_ = false;
    // The reader gone: the write that follows meets the pipe without one,
    // which ends the copy by SIGPIPE. A copy that ends of itself, or makes
    // any other call first, would say instead a failure of its own.
    readerGone_ = outcome.events != POLLOUT;
    return done<int>(1);
  }

  int close(int fd) {
    count(Call::kClose, fd, 0);
    if (fd == kInputDescriptor && opened_) {
      expect(inputCloses_ == 0, "the input closed twice");
      ++inputCloses_;
      // Nothing was written through it: a failed close loses nothing.
      const Outcome outcome = inputCloseOutcome(choices_);
      return outcome.verdict == Verdict::kFail ? fail(outcome.error) : done<int>(0);
    }
    expect(fd == STDOUT_FILENO,
           "closed a descriptor that is neither the input nor standard output");
    onOutput();
    expect(readError_ == 0, "standard output closed after a read error");
    expect(written_.size() == expected_.size() && !mustWait_,
           "standard output closed before the whole copy was written");
    stdoutClosed_ = true;
    if (const Outcome outcome = outputCloseOutcome(choices_); outcome.verdict == Verdict::kFail) {
      closeError_ = outcome.error;
      return fail(closeError_);
    }
    return done<int>(0);
  }

  int fstat(int fd, struct stat* status) {
    count(Call::kFstat, fd, 0);
    *status = {};
    status->st_mode = S_IFREG | 0644;
    if (fd == kInputDescriptor && opened_ && inputCloses_ == 0) {
      status->st_dev = 7;
      status->st_ino = 11;
      status->st_size = static_cast<off_t>(world_.file.size());
      return done<int>(0);
    }
    expect(fd == STDOUT_FILENO,
           "looked at a descriptor that is neither the input nor standard output");
    onOutput();
    const bool sameDevice =
        world_.output == Output::kSameDevice || world_.output == Output::kTheInput;
    const bool sameNumber =
        world_.output == Output::kSameFileNumber || world_.output == Output::kTheInput;
    status->st_dev = sameDevice ? 7 : 8;
    status->st_ino = sameNumber ? 11 : 12;
    status->st_size =
        world_.output == Output::kTheInput ? static_cast<off_t>(world_.file.size()) : 0;
    return done<int>(0);
  }

  // The outcome the manual page's tables give for this run, which each write was
  // held to as it came.
  void finish(int status) {
    status_ = status;
    expect(!readerGone_,
           "ended after a wait answered that the reader had gone, without the write that meets "
           "SIGPIPE");
    const bool ownOutput =
        world_.output == Output::kTheInput && world_.openError == 0 && !world_.file.empty();
    // The simulated file ends where it ends: Facts' other members keep
    // their defaults.
    lineecho_promises::Facts facts;
    facts.opened = world_.openError == 0;
    facts.ownOutput = ownOutput;
    facts.readError = readError_;
    facts.readBeforeError = readBeforeError_;
    facts.outputError = outputFailed_ ? outputError_ : 0;
    facts.closeError = closeError_;
    facts.taken = written_.size();
    facts.errorWrites = static_cast<std::size_t>(errorWrites_);
    const std::optional<std::string_view> input =
        world_.openError == 0 ? std::optional<std::string_view>{world_.file} : std::nullopt;
    const lineecho_promises::Verdict verdict = lineecho_promises::judge(
        input, facts, {.out = written_, .err = error_, .status = status, .signal = std::nullopt},
        [](long long error) { return std::string{std::strerror(static_cast<int>(error))}; });
    expect(verdict.kept, verdict.reason.c_str());
    const bool wantClosed = !ownOutput && !outputFailed_ && (readError_ == 0 || closeError_ != 0);
    expect(stdoutClosed_ == wantClosed, wantClosed
                                            ? "standard output not closed after the whole copy"
                                            : "standard output closed after a failure");
    expect(inputCloses_ == (opened_ ? 1 : 0), "the input not closed once");
  }

 private:
  void count(Call call, int fd, std::size_t asked) {
    ++calls_;
    last() = {call, fd, asked, 0, 0};
    expect(calls_ <= budget_, "calls without end: the copy does not come to an end");
  }
  template <typename Result>
  Result done(Result result) {
    last().result = result;
    return result;
  }
  int fail(int error) {
    last().result = -1;
    last().error = error;
    errno = error;
    return -1;
  }
  // A call on standard output: none after it failed or was closed, and none
  // at all when it is the input itself (but the look at what it is).
  void onOutput() {
    expect(!readerGone_ || last().call == Call::kWrite,
           "a call on standard output other than the write, after a wait answered that its reader "
           "had gone");
    expect(!outputFailed_, "a call on standard output after it failed");
    expect(!stdoutClosed_, "a call on standard output after it was closed");
    expect(last().call == Call::kFstat || world_.output != Output::kTheInput ||
               world_.file.empty() || world_.openError != 0,
           "a call on standard output when it is the input itself");
  }
  // A write that starts afresh is one line with its line break, at most a
  // buffer long, or a full buffer of a longer line; after a read error, what
  // was read and not yet written, as it stands. The cannot-open message is
  // one line of its own.
  void expectFreshWrite(std::string_view bytes) {
    const std::size_t at = written_.size();
    if (world_.openError != 0) {
      expect(at == 0 && bytes.size() == kCannotOpen.size(), "the message not in one write");
      return;
    }
    if (readError_ != 0) {
      expect(at + bytes.size() == readBeforeError_,
             "after a read error, not what was read in one write");
      return;
    }
    const std::size_t lineBreak = bytes.find('\n');
    const bool wholeLine =
        !bytes.empty() && lineBreak == bytes.size() - 1 && bytes.size() <= kBufferSize;
    const bool fullBuffer = lineBreak == std::string_view::npos && bytes.size() == kBufferSize;
    expect(wholeLine || fullBuffer, "a write that is neither one line nor one full buffer");
  }
  void expect(bool holds, const char* broken) {
    if (holds) return;
    static_cast<void>(
        std::fprintf(stderr, "\nsimulation: %s (buffer of %zu bytes)\n", broken, kBufferSize));
    constexpr std::array<const char*, 4> kOutputNames = {
        "another file", "another file on its device", "its file number on another device",
        "the input itself"};
    static_cast<void>(std::fprintf(
        stderr, "a file of %zu bytes that %s, standard output %s\n", world_.file.size(),
        world_.openError != 0 ? std::strerror(world_.openError) : "opens",
        kOutputNames.at(static_cast<std::size_t>(world_.output))));
    const std::size_t first = calls_ > kShown ? calls_ - kShown : 0;
    for (std::size_t i = first; i < calls_; ++i) {
      const Event& event = shown_.at(i % kShown);
      static_cast<void>(std::fprintf(stderr, "  %zu %s(%d, %zu) = %ld %s\n", i,
                                     kCallNames.at(static_cast<std::size_t>(event.call)), event.fd,
                                     event.asked, event.result,
                                     event.error != 0 ? std::strerror(event.error) : ""));
    }
    static_cast<void>(
        std::fprintf(stderr, "read %zu of %zu, wrote %zu of %zu, standard error: %s\n", readSoFar_,
                     world_.file.size(), written_.size(), expected_.size(), error_.c_str()));
    if (status_ >= 0) static_cast<void>(std::fprintf(stderr, "exit status %d\n", status_));
    std::abort();
  }

  const World& world_;
  Choices& choices_;
  std::string& expected_;  // standard output after a whole run
  std::size_t budget_;
  // The last calls, shown when a promise is broken.
  static constexpr std::size_t kShown = 40;
  std::array<Event, kShown> shown_{};
  std::size_t calls_ = 0;
  Event& last() { return shown_.at((calls_ - 1) % kShown); }
  bool opened_ = false;
  bool openFailed_ = false;
  int inputCloses_ = 0;
  std::size_t readSoFar_ = 0;
  std::size_t linesRead_ = 0;  // bytes read up to the last line break among them
  int readError_ = 0;
  std::size_t readBeforeError_ = 0;
  std::string& written_;                      // what standard output took
  std::string& error_;                        // what standard error took
  int errorWrites_ = 0;                       // the writes to standard error
  lineecho_promises::Resumption resumption_;  // of a write cut or refused
  bool mustWait_ = false;
  bool readerGone_ = false;  // a wait answered so, and no write since
  bool outputFailed_ = false;
  int outputError_ = 0;
  bool stdoutClosed_ = false;
  int closeError_ = 0;
  int status_ = -1;  // lineecho_main's, once it has returned
};

Run* current = nullptr;  // the run the calls go to; none outside lineecho_main

}  // namespace

// Outside a run (the fuzzer's own calls), each call goes to the system.
// The names are the linker's: --wrap=read sends lineecho's calls of read to
// __wrap_read, and __real_read is the system's.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
int __real_open64(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* into, std::size_t size);
ssize_t __real_write(int fd, const void* from, std::size_t size);
int __real_poll(pollfd* fds, nfds_t count, int timeout);
int __real_close(int fd);
int __real_fstat64(int fd, struct stat* status);
ssize_t __real___read_chk(int fd, void* into, std::size_t size, std::size_t room);
int __real___open64_2(const char* path, int flags);
int __real___poll_chk(pollfd* fds, nfds_t count, int timeout, std::size_t room);
[[noreturn]] void __chk_fail();

int __wrap_open64(const char* path, int flags, ...) {
  if (current != nullptr) return current->open(path, flags);
  std::va_list rest;
  va_start(rest, flags);
  const auto mode = (static_cast<unsigned>(flags) & O_CREAT) != 0 ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return __real_open64(path, flags, mode);
}
ssize_t __wrap_read(int fd, void* into, std::size_t size) {
  return current != nullptr ? current->read(fd, into, size) : __real_read(fd, into, size);
}
ssize_t __wrap_write(int fd, const void* from, std::size_t size) {
  return current != nullptr ? current->write(fd, from, size) : __real_write(fd, from, size);
}
int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
  return current != nullptr ? current->poll(fds, count, timeout) : __real_poll(fds, count, timeout);
}
int __wrap_close(int fd) { return current != nullptr ? current->close(fd) : __real_close(fd); }
int __wrap_fstat64(int fd, struct stat* status) {
  return current != nullptr ? current->fstat(fd, status) : __real_fstat64(fd, status);
}
// The fortified read, which a build with _FORTIFY_SOURCE calls where it
// knows the room of the buffer read into: the C library's check that the
// read fits that room, then the read.
ssize_t __wrap___read_chk(int fd, void* into, std::size_t size, std::size_t room) {
  if (current == nullptr) return __real___read_chk(fd, into, size, room);
  if (size > room) __chk_fail();
  return current->read(fd, into, size);
}
// The fortified open and poll, which clang's calls become with glibc 2.40
// or newer: the C library's checks (an open that would create a file has a
// mode; the descriptors polled fit their array), then the call.
int __wrap___open64_2(const char* path, int flags) {
  if (current == nullptr) return __real___open64_2(path, flags);
  const auto bits = static_cast<unsigned>(flags);
  if ((bits & O_CREAT) != 0 || (bits & O_TMPFILE) == O_TMPFILE) __chk_fail();
  return current->open(path, flags);
}
int __wrap___poll_chk(pollfd* fds, nfds_t count, int timeout, std::size_t room) {
  if (current == nullptr) return __real___poll_chk(fds, count, timeout, room);
  if (room / sizeof *fds < count) __chk_fail();
  return current->poll(fds, count, timeout);
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world{};
  static Outputs outputs{};
  Choices choices{data, size};
  makeWorld(choices, world);
  Run run{world, choices, outputs};
  current = &run;
  const int status = lineecho_main();
  current = nullptr;
  run.finish(status);
  return 0;
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
