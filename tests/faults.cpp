// Test-only library, loaded into lineecho with LD_PRELOAD, that makes read(2),
// write(2), poll(2) and close(2) misbehave the ways real systems do, and
// records what lineecho asked of them, on demand:
//
//   LINEECHO_FAULT_READ_EIO_AFTER=N  reads deliver the first N bytes of the
//                                    input, then fail with EIO
//   LINEECHO_FAULT_WRITE_ZERO_AFTER=N  after N writes to standard output,
//                                    every write there takes no bytes and
//                                    returns 0, as a faulty driver may
//   LINEECHO_FAULT_POLL_ENOMEM=1     poll fails with ENOMEM
//   LINEECHO_FAULT_CLOSE_STDOUT=E    closing standard output releases it and
//                                    then fails with errno E, as NFS reports
//                                    a lost write only at close
//   LINEECHO_FAULT_RANDOM=SEED       reads and writes to standard output are,
//                                    by a generator seeded with SEED,
//                                    interrupted (EINTR), cut short, or, for
//                                    writes, refused as a full non-blocking
//                                    output would (EAGAIN); after EAGAIN the
//                                    next call on standard output must be a
//                                    poll for it, or the process is aborted
//   LINEECHO_FAULT_LOG=PATH          every call seen, one a line, appended
//                                    to PATH: "read ASKED RESULT",
//                                    "write ASKED RESULT" (standard output
//                                    only), "poll RESULT", "close RESULT"
//                                    (standard output only); a failure's
//                                    RESULT is minus its errno, and a call
//                                    whose result was made here ends with
//                                    " injected"
//
// lineecho reads nothing but its input, so every read seen here is one.
// A program that retries an injected failure without end would spin until
// the test's time limit; after kSpinLimit injected failures in a row the
// process is aborted instead, so the test fails at once and says why.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using PollFunction = int (*)(pollfd*, nfds_t, int);
using CloseFunction = int (*)(int);

constexpr unsigned kSpinLimit = 10'000;

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

WriteFunction realWrite() {
  static const auto function = real<WriteFunction>("write");
  return function;
}

long long setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? -1 : std::strtoll(value, nullptr, 10);
}

// Ends the process with `message` on standard error.
[[noreturn]] void fail(std::string_view message) {
  realWrite()(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

// Counts injected failures in a row, and ends a process that keeps asking
// for more. A call that goes through to the system starts the count again.
unsigned failuresInARow = 0;
void injected() {
  if (++failuresInARow > kSpinLimit) fail("faults: the same failure was retried without end\n");
}

// Appends one event to the log, when there is one: the call's name, the
// count asked (when there is one) and the result; a negative result stands
// for -errno.
void record(std::string_view what, long long asked, long long result, bool wasInjected) {
  const int savedErrno = errno;  // lineecho reads errno after the call
  static const int file = [] {
    const char* path = std::getenv("LINEECHO_FAULT_LOG");
    return path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  if (file < 0) {
    errno = savedErrno;
    return;
  }
  std::array<char, 96> text{};
  std::size_t length = 0;
  auto append = [&](std::string_view part) {
    std::memcpy(text.data() + length, part.data(), part.size());
    length += part.size();
  };
  auto number = [&](long long value) {
    std::array<char, 24> digits{};
    std::size_t at = digits.size();
    auto magnitude = static_cast<unsigned long long>(value < 0 ? -value : value);
    do {
      digits[--at] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = '-';
    append(" ");
    append({digits.data() + at, digits.size() - at});
  };
  append(what);
  if (asked >= 0) number(asked);
  number(result);
  if (wasInjected) append(" injected");
  append("\n");
  realWrite()(file, text.data(), length);
  errno = savedErrno;
}

// The result of a call: its count, or -errno.
long long outcome(long long result) { return result < 0 ? -errno : result; }

// LINEECHO_FAULT_RANDOM's generator (xorshift64), seeded once; every choice
// and every cut length comes from it, so a seed gives one pattern.
std::uint64_t nextRandom() {
  static std::uint64_t state =
      static_cast<std::uint64_t>(setting("LINEECHO_FAULT_RANDOM")) * 0x9E3779B97F4A7C15ULL + 1;
  state ^= state << 13U;
  state ^= state >> 7U;
  state ^= state << 17U;
  return state;
}

// For each call, what the pattern does with it.
enum class Choice { kPass, kInterrupt, kCut, kAgain };
Choice choose(bool mayRefuse) {
  static const bool on = setting("LINEECHO_FAULT_RANDOM") >= 0;
  if (!on) return Choice::kPass;
  switch (nextRandom() % 8) {
    case 0:
    case 1:
      return Choice::kInterrupt;
    case 2:
    case 3:
      return Choice::kCut;
    case 4:
      return mayRefuse ? Choice::kAgain : Choice::kPass;
    default:
      return Choice::kPass;
  }
}

// A cut count: fewer bytes than asked, at least one.
size_t cut(size_t count) {
  return count <= 1 ? count : 1 + static_cast<size_t>(nextRandom() % (count - 1));
}

// Set by an injected EAGAIN until standard output is polled.
bool mustPoll = false;

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto realRead = real<ReadFunction>("read");
  static long long readableLeft = setting("LINEECHO_FAULT_READ_EIO_AFTER");
  if (readableLeft == 0) {
    injected();
    errno = EIO;
    record("read", static_cast<long long>(count), -EIO, true);
    return -1;
  }
  const Choice choice = choose(false);
  if (choice == Choice::kInterrupt) {
    injected();
    errno = EINTR;
    record("read", static_cast<long long>(count), -EINTR, true);
    return -1;
  }
  size_t asked = choice == Choice::kCut ? cut(count) : count;
  if (readableLeft > 0 && asked > static_cast<size_t>(readableLeft)) {
    asked = static_cast<size_t>(readableLeft);
  }
  const ssize_t got = realRead(fd, buffer, asked);
  failuresInARow = 0;
  if (readableLeft > 0 && got > 0) {
    readableLeft -= got;
  }
  record("read", static_cast<long long>(count), outcome(got), asked != count);
  return got;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  if (fd != STDOUT_FILENO) return realWrite()(fd, buffer, count);
  if (mustPoll) fail("faults: wrote again after EAGAIN without waiting for the output\n");
  static long long writesLeft = setting("LINEECHO_FAULT_WRITE_ZERO_AFTER");
  const auto asked = static_cast<long long>(count);
  if (writesLeft == 0 && count > 0) {
    injected();
    record("write", asked, 0, true);
    return 0;
  }
  if (writesLeft > 0) --writesLeft;
  const Choice choice = choose(true);
  if (choice == Choice::kInterrupt || choice == Choice::kAgain) {
    injected();
    errno = choice == Choice::kInterrupt ? EINTR : EAGAIN;
    mustPoll = choice == Choice::kAgain;
    record("write", asked, -errno, true);
    return -1;
  }
  const size_t taken = choice == Choice::kCut ? cut(count) : count;
  const ssize_t written = realWrite()(fd, buffer, taken);
  failuresInARow = 0;
  record("write", asked, outcome(written), taken != count);
  return written;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  static const auto realPoll = real<PollFunction>("poll");
  static const bool failing = setting("LINEECHO_FAULT_POLL_ENOMEM") == 1;
  if (failing) {
    injected();
    errno = ENOMEM;
    record("poll", -1, -ENOMEM, true);
    return -1;
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd == STDOUT_FILENO && (fds[i].events & POLLOUT) != 0) mustPoll = false;
  }
  const int ready = realPoll(fds, count, timeout);
  record("poll", -1, outcome(ready), false);
  return ready;
}

extern "C" int close(int fd) {
  static const auto realClose = real<CloseFunction>("close");
  static const long long closeError = setting("LINEECHO_FAULT_CLOSE_STDOUT");
  const int result = realClose(fd);
  if (fd != STDOUT_FILENO) return result;
  if (closeError > 0 && result == 0) {
    errno = static_cast<int>(closeError);
    record("close", -1, -closeError, true);
    return -1;
  }
  record("close", -1, outcome(result), false);
  return result;
}
