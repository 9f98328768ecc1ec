// What lineecho asks of its operating system, in the program's own terms:
// the input file, standard output and standard error, and the system's text
// for an error. main.cpp holds the copy, written once; each system's side is
// one file, chosen by the build: io_posix.cpp, written to POSIX, and
// io_win32.cpp, to Win32. The processors and systems each is built and
// tested for are CMakePresets.json's builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lineecho {

// A system error code: errno on POSIX, GetLastError() on Windows.
using SystemError = unsigned long;

// How a call on standard output ended: empty when it did all that was asked,
// else the system's error. kReaderGone is the failure of a pipe whose reader
// has gone away, on Windows, which has no SIGPIPE: it ends the copy without
// a word, as the signal does elsewhere.
using OutputFailure = std::optional<SystemError>;
constexpr SystemError kReaderGone = 0;

// The most bytes errorText gives, on every system: messages on standard
// error are built in a fixed buffer that holds the longest.
constexpr std::size_t kLongestErrorText = 256;

// The system's own text for `error`, on one line, at most kLongestErrorText
// bytes.
[[nodiscard]] std::string_view errorText(SystemError error);

// Writes `message` to standard error as it stands. A failure here has
// nowhere left to be reported.
void writeError(std::string_view message);

// Writes all of `bytes` to standard output, one system call when the system
// takes them at once, as it does for a line. Short writes are resumed and
// interrupted calls retried; a write that takes nothing is a failure, since
// calling again would spin without end.
[[nodiscard]] OutputFailure writeOut(std::span<const char> bytes);

// Closes standard output after its last write, since some file systems
// report lost bytes only then. Not retried: after a failed close the
// descriptor may already be gone, or even reused.
[[nodiscard]] OutputFailure closeOutput();

class InputFile;

// What standard output is, looked at before the input is opened, to tell
// whether it is the input file itself.
class OutputIdentity {
 public:
  OutputIdentity();
  // True when standard output is `input`'s file and that file holds bytes:
  // the copy would then read back its own output and never reach the end.
  // Where the system tells a file's id but not its volume, equal ids are
  // taken for the same file. False where either identity cannot be told.
  [[nodiscard]] bool isNonEmptyFileOf(const InputFile& input) const;

 private:
  bool known_ = false;
  // Where the system tells it: Wine tells a handle it inherited on Windows
  // by its file id alone.
  std::optional<std::uint64_t> volume_;
  std::uint64_t fileId_[2] = {0, 0};
};

// The open input, read-only, closed once by the destructor, and its
// end-of-input state.
class InputFile {
 public:
  explicit InputFile(const char* path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  [[nodiscard]] bool isOpen() const { return isOpen_; }
  [[nodiscard]] bool atEnd() const { return atEnd_; }
  [[nodiscard]] SystemError error() const { return error_; }

  // Reads what is available into `into`, at least one byte unless the input
  // has ended (then atEnd()). Returns the number of bytes read, or -1 with
  // error() set.
  [[nodiscard]] std::ptrdiff_t read(std::span<char> into);

 private:
  friend class OutputIdentity;  // compares the file with standard output's

  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
  bool isOpen_ = false;
  bool atEnd_ = false;
  SystemError error_ = 0;
};

}  // namespace lineecho
