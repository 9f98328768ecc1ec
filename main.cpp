// lineecho: copy the lines of "myFileIn.txt", in the current working
// directory, to standard output.
//
// What it promises:
// - Standard output receives the file's bytes unchanged, whatever they are
//   (0x00 and 0x0D included), followed by one 0x0A.
// - Each line, with its 0x0A, is handed to the system in one write(2) before
//   the next line is taken, so a reader sees every line as soon as it exists.
// - Memory is one fixed 128 KiB buffer, however long the file or its lines;
//   a line longer than that is written in pieces as the buffer fills.
// - Exit status 0 after a complete copy; 1 when the file cannot be opened
//   ("Sorry I could not open myFileIn.txt" on standard output); 2 when the
//   copy fails part way (a failed read or write, standard output that fails
//   when it is closed, or standard output being the input file itself), with
//   the reason on standard error. A run says at most one such reason.
// Arguments are ignored, standard input is never read, and no signal handler
// is installed: a reader that goes away ends the program by SIGPIPE.

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kInputPath = "myFileIn.txt";
constexpr std::string_view kCannotOpen = "Sorry I could not open myFileIn.txt\n";
// The build may choose another size (the tests build a tiny one, so that
// small files reach every path of the copy); 128 KiB unless it does.
#ifndef LINEECHO_BUFFER_SIZE
#define LINEECHO_BUFFER_SIZE 131072
#endif
constexpr std::size_t kBufferSize = LINEECHO_BUFFER_SIZE;
static_assert(kBufferSize >= 1, "the copy needs room for one byte");
constexpr char kLineBreak = '\n';

enum ExitStatus : int { kCopied = 0, kNotOpened = 1, kFailed = 2 };

// Writes "lineecho: <subject>: <reason>" and a line break to standard error
// in one write. A failure here has nowhere left to be reported.
void report(std::string_view subject, std::string_view reason) {
  std::array<char, 512> message{};
  std::size_t length = 0;
  for (const std::string_view part :
       {std::string_view{"lineecho: "}, subject, std::string_view{": "}, reason}) {
    const std::size_t room = message.size() - 1 - length;
    const std::size_t taken = part.size() < room ? part.size() : room;
    std::memcpy(message.data() + length, part.data(), taken);
    length += taken;
  }
  message[length++] = kLineBreak;
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), length);
}

void reportError(std::string_view subject, int error) { report(subject, std::strerror(error)); }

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
// for. A write that takes none of the bytes is a failure too, said as a full
// device: calling again would spin without end. On a failure the reason goes
// to standard error and the result is false: the copy stops at the first
// failed write.
[[nodiscard, gnu::cold, gnu::noinline]] bool finishWrite(std::span<const char> bytes,
                                                         ssize_t written) {
  while (true) {
    if (written == 0) {
      reportError("write error", ENOSPC);
      return false;
    }
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      if (bytes.empty()) {
        return true;
      }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const int error = waitWritable(STDOUT_FILENO); error != 0) {
        reportError("write error", error);
        return false;
      }
    } else if (errno != EINTR) {
      reportError("write error", errno);
      return false;
    }
    written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
  }
}

// Writes `bytes` to standard output. The usual case, one write(2) that takes
// them all, is all that runs per line; finishWrite handles the rest.
[[nodiscard]] bool writeOut(std::span<const char> bytes) {
  const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
  // A failed call (-1) converts to a count no span can have.
  return static_cast<std::size_t>(written) == bytes.size() || finishWrite(bytes, written);
}

// Closes standard output after its last write. Some file systems (NFS,
// SMB, FUSE, quotas) report lost bytes only here, so a failure is a failed
// write. The close is not retried: after a failed close the descriptor may
// already be gone, or even reused.
[[nodiscard]] bool closeOutput() {
  if (::close(STDOUT_FILENO) != 0) {
    reportError("write error", errno);
    return false;
  }
  return true;
}

// The open input: its descriptor, closed once by the destructor, and its
// end-of-input state.
class InputFile {
 public:
  explicit InputFile(const char* path) : fd_{::open(path, O_RDONLY | O_CLOEXEC)} {}
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // Nothing was written through this descriptor, so a failed close loses
  // nothing and is not reported.
  ~InputFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] bool atEnd() const { return atEnd_; }
  [[nodiscard]] int fd() const { return fd_; }

  // Reads what is available into `into`, at least one byte unless the input
  // has ended. Returns the number of bytes read, or -1 with errno set.
  [[nodiscard]] ssize_t read(std::span<char> into) {
    ssize_t got = 0;
    do {
      got = ::read(fd_, into.data(), into.size());
    } while (got < 0 && errno == EINTR);
    atEnd_ = got == 0;
    return got;
  }

 private:
  int fd_;
  bool atEnd_ = false;
};

// True when `output` is the input file itself and the file holds bytes: the
// copy would then read back its own output and never reach the end.
[[nodiscard]] bool isOwnNonEmptyInput(const struct stat& output, const InputFile& inputFile) {
  struct stat input {};
  return ::fstat(inputFile.fd(), &input) == 0 && input.st_dev == output.st_dev &&
         input.st_ino == output.st_ino && input.st_size > 0;
}

// The copy. The buffer holds, at its front, the bytes of the current line
// that have not been written yet; each read appends to them. Every line that
// ends inside the buffer goes out with its line break in one write, so a
// line that fits the buffer is always a single write. A line that fills the
// whole buffer is written as it stands and continues with the next read.
[[nodiscard]] int copyLines(InputFile& inputFile) {
  static std::array<char, kBufferSize> buffer;
  std::size_t held = 0;
  while (true) {
    const ssize_t got = inputFile.read(std::span{buffer}.subspan(held));
    if (got < 0) {
      const int readError = errno;
      // What was read before the failure is still written, as it stands.
      if (held > 0 && !writeOut(std::span{buffer}.first(held))) {
        return kFailed;
      }
      reportError(kInputPath, readError);
      return kFailed;
    }
    if (inputFile.atEnd()) {
      break;
    }

    const char* const end = buffer.data() + held + got;
    const char* str = buffer.data();  // the current line, from here to its line break
    const char* scan = str + held;    // held bytes hold no line break
    while (const auto* lineEnd = static_cast<const char*>(
               std::memchr(scan, kLineBreak, static_cast<std::size_t>(end - scan)))) {
      const auto lineLength = static_cast<std::size_t>(lineEnd - str) + 1;
      if (!writeOut({str, lineLength})) {
        return kFailed;
      }
      str = scan = lineEnd + 1;
    }

    held = static_cast<std::size_t>(end - str);
    if (held == buffer.size()) {
      if (!writeOut(buffer)) {
        return kFailed;
      }
      held = 0;
    } else if (held > 0 && str != buffer.data()) {
      std::memmove(buffer.data(), str, held);
    }
  }

  // The last line, empty when the file ended with a line break, gets the one
  // line break that ends the output. A full buffer was written above, so
  // there is room for it.
  buffer[held] = kLineBreak;
  return writeOut(std::span{buffer}.first(held + 1)) ? kCopied : kFailed;
}

}  // namespace

int main() {
  // Looked at before the input is opened: with standard output closed, the
  // input could otherwise be given descriptor 1 and look like its own output.
  struct stat output {};
  const bool outputIsOpen = ::fstat(STDOUT_FILENO, &output) == 0;

  InputFile inputFile{kInputPath};
  if (!inputFile.isOpen()) {
    // The status says the file could not be opened even when the message
    // could not be delivered; the write error is still said.
    if (writeOut(kCannotOpen)) {
      static_cast<void>(closeOutput());
    }
    return kNotOpened;
  }
  if (outputIsOpen && isOwnNonEmptyInput(output, inputFile)) {
    report(kInputPath, "input file is output file");
    return kFailed;
  }
  // A run that has already said why it failed says nothing more.
  const int status = copyLines(inputFile);
  return status == kCopied && !closeOutput() ? kFailed : status;
}
