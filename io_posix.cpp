// lineecho's side of POSIX systems: open(2), read(2), write(2), poll(2) and
// close(2) on descriptors, errno and strerror.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "io.h"

namespace lineecho {
namespace {

[[nodiscard]] OutputFailure failure(int error) { return static_cast<SystemError>(error); }

// Blocks until `fd` can take more bytes. Standard output may have been left
// non-blocking by whoever set it up; waiting, rather than failing on EAGAIN,
// keeps every byte. Returns 0, or the errno of a failed poll.
[[nodiscard]] int waitWritable(int fd) {
  pollfd target{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&target, 1, -1) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Finishes writing `bytes` to standard output after a first write(2) that
// did not take them all; `written` is that call's result. Short writes are
// resumed, interrupted calls retried, and a full non-blocking output waited
// for. A write that takes none of the bytes is said as a full device.
[[nodiscard, gnu::cold, gnu::noinline]] OutputFailure finishWrite(std::span<const char> bytes,
                                                                  ssize_t written) {
  while (true) {
    if (written == 0) {
      return failure(ENOSPC);
    }
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      if (bytes.empty()) {
        return std::nullopt;
      }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const int error = waitWritable(STDOUT_FILENO); error != 0) {
        return failure(error);
      }
    } else if (errno != EINTR) {
      return failure(errno);
    }
    written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
  }
}

}  // namespace

// strerror's texts are a few dozen bytes; one longer than io.h allows would
// be cut, not overrun the message.
std::string_view errorText(SystemError error) {
  const std::string_view text = std::strerror(static_cast<int>(error));
  return {text.data(), std::min(text.size(), kLongestErrorText)};
}

void writeError(std::string_view message) {
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
}

// The usual case, one write(2) that takes all the bytes, is all that runs
// per line; finishWrite handles the rest. A reader that has gone away ends
// the program by SIGPIPE, unless SIGPIPE is ignored: then it is EPIPE here.
OutputFailure writeOut(std::span<const char> bytes) {
  const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
  // A failed call (-1) converts to a count no span can have.
  if (static_cast<std::size_t>(written) == bytes.size()) {
    return std::nullopt;
  }
  return finishWrite(bytes, written);
}

OutputFailure closeOutput() {
  if (::close(STDOUT_FILENO) != 0) {
    return failure(errno);
  }
  return std::nullopt;
}

// With standard output closed, the input could be given descriptor 1 and
// look like its own output: hence the look before the input is opened.
OutputIdentity::OutputIdentity() {
  struct stat output = {};
  if (::fstat(STDOUT_FILENO, &output) == 0) {
    known_ = true;
    volume_ = static_cast<std::uint64_t>(output.st_dev);
    fileId_[0] = static_cast<std::uint64_t>(output.st_ino);
  }
}

bool OutputIdentity::isNonEmptyFileOf(const InputFile& input) const {
  struct stat file = {};
  // fstat does not fail on a descriptor just opened, but a file that cannot
  // be told is not taken for the output.
  if (!known_ || ::fstat(static_cast<int>(input.handle_), &file) != 0) {
    return false;
  }
  return static_cast<std::uint64_t>(file.st_dev) == volume_ &&
         static_cast<std::uint64_t>(file.st_ino) == fileId_[0] && file.st_size > 0;
}

InputFile::InputFile(const char* path) : handle_{::open(path, O_RDONLY | O_CLOEXEC)} {
  isOpen_ = handle_ >= 0;
}

// Nothing was written through this descriptor, so a failed close loses
// nothing and is not reported.
InputFile::~InputFile() {
  if (isOpen_) {
    ::close(static_cast<int>(handle_));
  }
}

std::ptrdiff_t InputFile::read(std::span<char> into) {
  ssize_t got = 0;
  do {
    got = ::read(static_cast<int>(handle_), into.data(), into.size());
  } while (got < 0 && errno == EINTR);
  atEnd_ = got == 0;
  if (got < 0) {
    error_ = static_cast<SystemError>(errno);
  }
  return got;
}

}  // namespace lineecho
