// Test-only library, loaded into lineecho with LD_PRELOAD, that makes read(2),
// write(2), poll(2) and close(2) misbehave the ways real systems do, or
// records what lineecho asked of them, on demand:
//
//   LINEECHO_FAULT_READ_EIO_AFTER=N  reads deliver the first N bytes of the
//                                    input, then fail with EIO
//   LINEECHO_FAULT_CHOPPY=1          every other read and write to standard
//                                    output fails with EINTR; the others move
//                                    at most 3 bytes
//   LINEECHO_FAULT_WRITE_ZERO_AFTER=N  after N writes to standard output,
//                                    every write there takes no bytes and
//                                    returns 0, as a faulty driver may
//   LINEECHO_FAULT_POLL_ENOMEM=1     poll fails with ENOMEM
//   LINEECHO_FAULT_CLOSE_STDOUT=E    closing standard output releases it and
//                                    then fails with errno E, as NFS reports
//                                    a lost write only at close
//   LINEECHO_FAULT_WRITE_LOG=PATH    the result of every write to standard
//                                    output, one decimal number a line, is
//                                    appended to PATH
//
// lineecho reads nothing but its input, so every read seen here is one.
// A program that retries an injected failure without end would spin until
// the test's time limit; after kSpinLimit injected failures the process is
// aborted instead, so the test fails at once and says why.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using CloseFunction = int (*)(int);

constexpr size_t kChoppyMost = 3;
constexpr unsigned kSpinLimit = 10'000;

long long setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? -1 : std::strtoll(value, nullptr, 10);
}

bool choppy() {
  static const bool on = setting("LINEECHO_FAULT_CHOPPY") == 1;
  return on;
}

// Alternates: true on every other call made through `calls`.
bool interruptNow(unsigned& calls) { return (calls++ % 2) == 0; }

// Counts one injected failure, and ends a process that keeps asking for more.
void injected() {
  static unsigned count = 0;
  if (++count > kSpinLimit) {
    constexpr char kMessage[] = "faults: the same failure was retried without end\n";
    static const auto realWrite = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    realWrite(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
}

// Appends `result` and a line break to the write log, when there is one.
void logWrite(WriteFunction realWrite, ssize_t result) {
  static const int log = [] {
    const char* path = std::getenv("LINEECHO_FAULT_WRITE_LOG");
    return path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  if (log < 0) return;
  std::array<char, 24> text{};
  size_t at = text.size();
  text[--at] = '\n';
  const bool negative = result < 0;
  auto magnitude = static_cast<unsigned long long>(negative ? -result : result);
  do {
    text[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) text[--at] = '-';
  realWrite(log, text.data() + at, text.size() - at);
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto realRead = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  static long long readableLeft = setting("LINEECHO_FAULT_READ_EIO_AFTER");
  if (choppy()) {
    static unsigned calls = 0;
    if (interruptNow(calls)) {
      errno = EINTR;
      return -1;
    }
    count = count < kChoppyMost ? count : kChoppyMost;
  }
  if (readableLeft == 0) {
    injected();
    errno = EIO;
    return -1;
  }
  if (readableLeft > 0 && count > static_cast<size_t>(readableLeft)) {
    count = static_cast<size_t>(readableLeft);
  }
  const ssize_t got = realRead(fd, buffer, count);
  if (readableLeft > 0 && got > 0) {
    readableLeft -= got;
  }
  return got;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto realWrite = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  if (fd != STDOUT_FILENO) return realWrite(fd, buffer, count);
  static long long writesLeft = setting("LINEECHO_FAULT_WRITE_ZERO_AFTER");
  if (writesLeft == 0 && count > 0) {
    injected();
    logWrite(realWrite, 0);
    return 0;
  }
  if (writesLeft > 0) --writesLeft;
  if (choppy()) {
    static unsigned calls = 0;
    if (interruptNow(calls)) {
      errno = EINTR;
      return -1;
    }
    count = count < kChoppyMost ? count : kChoppyMost;
  }
  const ssize_t written = realWrite(fd, buffer, count);
  logWrite(realWrite, written);
  return written;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using PollFunction = int (*)(pollfd*, nfds_t, int);
  static const auto realPoll = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
  static const bool failing = setting("LINEECHO_FAULT_POLL_ENOMEM") == 1;
  if (failing) {
    injected();
    errno = ENOMEM;
    return -1;
  }
  return realPoll(fds, count, timeout);
}

extern "C" int close(int fd) {
  static const auto realClose = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
  static const long long closeError = setting("LINEECHO_FAULT_CLOSE_STDOUT");
  const int result = realClose(fd);
  if (fd == STDOUT_FILENO && closeError > 0 && result == 0) {
    errno = static_cast<int>(closeError);
    return -1;
  }
  return result;
}
