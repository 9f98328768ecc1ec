// lineecho_misbehaving on POSIX, under the fault file system (misbehaving.h
// says what the two programs share). Its mistakes:
//
//   write-without-waiting  writes until one is refused with EAGAIN, then
//                          writes again at once, without a poll between,
//                          whichever fault refused it (the guard ends it
//                          at that write)
//   retry-zero-write       a write that takes nothing is made again
//   retry-failed-read      a read of myFileIn.txt that fails is made again
//   poll-without-end       standard output is polled, and never written

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "misbehaving.h"

namespace {

using lineecho_misbehaving::kGaveUp;
using lineecho_misbehaving::kTries;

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
  constexpr lineecho_misbehaving::Mistake kMistakes[] = {
      {"write-without-waiting", writeWithoutWaiting},
      {"retry-zero-write", retryZeroWrite},
      {"retry-failed-read", retryFailedRead},
      {"poll-without-end", pollWithoutEnd},
  };
  return lineecho_misbehaving::makeTheMistakeAsked(argc, argv, kMistakes);
}
