// lineecho_misbehaving, a program of the suite's that makes, on purpose,
// the mistakes the fault file system's guard (fault_layer.h) exists to end,
// so that a test can show the guard ends it. It is run as lineecho is, in a
// FaultyDirectory, with standard output on the file system's "output".
//
//   lineecho_misbehaving MISTAKE
//
//   write-without-waiting  writes until one is refused with EAGAIN, then
//                          writes again at once, without a poll between,
//                          whichever fault refused it (the guard ends it
//                          at that write)
//   retry-zero-write       a write that takes nothing is made again
//   retry-failed-read      a read of myFileIn.txt that fails is made again
//   poll-without-end       standard output is polled, and never written
//
// Each mistake is made at most twice the guard's limit, so that a guard
// that lets it pass fails its test at once: the program then ends with
// status 3, and with 0 once a retried call succeeds.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "fault_layer.h"

namespace {

constexpr unsigned kTries = 2 * lineecho_faults::kSpinLimit;
constexpr int kGaveUp = 3;

// Interrupted and short writes, as the random pattern makes them, are
// written on: only a refusal is the mistake's.
int writeWithoutWaiting() {
  for (unsigned i = 0; i < kTries; ++i) {
    if (::write(STDOUT_FILENO, "x\n", 2) < 0 && errno == EAGAIN) {
      return ::write(STDOUT_FILENO, "x\n", 2) > 0 ? 0 : kGaveUp;
    }
  }
  return kGaveUp;
}

int retryZeroWrite() {
  for (unsigned i = 0; i < kTries; ++i) {
    if (::write(STDOUT_FILENO, "x\n", 2) != 0) return 0;
  }
  return kGaveUp;
}

int retryFailedRead() {
  const int input = ::open("myFileIn.txt", O_RDONLY | O_CLOEXEC);
  if (input < 0) return kGaveUp;
  char byte = 0;
  for (unsigned i = 0; i < kTries; ++i) {
    if (::read(input, &byte, 1) >= 0) return 0;
  }
  return kGaveUp;
}

int pollWithoutEnd() {
  for (unsigned i = 0; i < kTries; ++i) {
    pollfd output{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
    if (::poll(&output, 1, -1) < 0) return kGaveUp;
  }
  return kGaveUp;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mistake = argc == 2 ? argv[1] : "";
  if (mistake == "write-without-waiting") return writeWithoutWaiting();
  if (mistake == "retry-zero-write") return retryZeroWrite();
  if (mistake == "retry-failed-read") return retryFailedRead();
  if (mistake == "poll-without-end") return pollWithoutEnd();
  static_cast<void>(std::fputs("usage: lineecho_misbehaving MISTAKE (see its source)\n", stderr));
  return 2;
}
