// lineecho_misbehaving on POSIX, under the fault file system (misbehaving.h
// says what the two programs share). Its mistakes:
//
//   write-without-waiting  copies myFileIn.txt until a write is refused
//                          with EAGAIN, then writes again at once, without
//                          a poll between, whichever fault refused it (the
//                          guard ends it at that write)
//   retry-zero-write       a write that takes nothing is made again
//   retry-failed-read      a read of myFileIn.txt that fails is made again
//   poll-without-end       standard output is polled, and never written
//   write-more-than-read   myFileIn.txt, read whole, is written again and
//                          again, as by a copy that has lost its place

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "misbehaving.h"

namespace {

using lineecho_misbehaving::kGaveUp;
using lineecho_misbehaving::kTries;

// myFileIn.txt, read whole as a copy reads it (as much as inputBytes
// holds), each interrupted read made again: its size, or -1 where it
// cannot be opened.
char inputBytes[1 << 16];
ssize_t readInput() {
  const int file = ::open("myFileIn.txt", O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  std::size_t size = 0;
  while (size < sizeof inputBytes) {
    const ssize_t got = ::read(file, inputBytes + size, sizeof inputBytes - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(size);
}

// The input written on a byte at a time as a copy writes it, so that the
// fault file system, which holds every write to the input's bytes at their
// place, sees the copy's bytes: interrupted writes, as the random pattern
// makes them, are made again, and only a refusal is the mistake's.
int writeWithoutWaiting() {
  const ssize_t size = readInput();
  if (size < 0) return kGaveUp;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const ssize_t wrote = ::write(STDOUT_FILENO, inputBytes + at, 1);
    if (wrote > 0) {
      ++at;
    } else if (wrote < 0 && errno == EAGAIN) {
      return ::write(STDOUT_FILENO, inputBytes + at, 1) > 0 ? 0 : kGaveUp;
    } else if (wrote == 0 || errno != EINTR) {
      return kGaveUp;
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

int writeMoreThanRead() {
  const ssize_t size = readInput();
  if (size <= 0) return kGaveUp;
  for (unsigned i = 0; i < kTries; ++i) {
    if (::write(STDOUT_FILENO, inputBytes, static_cast<std::size_t>(size)) < 0 && errno != EINTR) {
      return kGaveUp;
    }
  }
  return kGaveUp;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr lineecho_misbehaving::Mistake kMistakes[] = {
      {"write-without-waiting", writeWithoutWaiting}, {"retry-zero-write", retryZeroWrite},
      {"retry-failed-read", retryFailedRead},         {"poll-without-end", pollWithoutEnd},
      {"write-more-than-read", writeMoreThanRead},
  };
  return lineecho_misbehaving::makeTheMistakeAsked(argc, argv, kMistakes);
}
