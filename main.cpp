// lineecho: copy the lines of "myFileIn.txt", in the current working
// directory, to standard output.
//
// What it promises:
// - Standard output receives the file's bytes unchanged, whatever they are
//   (0x00 and 0x0D included), followed by one 0x0A.
// - Each line, with its 0x0A, is handed to the system in one write before
//   the next line is taken, so a reader sees every line as soon as it exists.
// - Memory is one fixed 128 KiB buffer, however long the file or its lines;
//   a line longer than that is written in pieces as the buffer fills.
// - Exit status 0 after a complete copy; 1 when the file cannot be opened
//   ("Sorry I could not open myFileIn.txt" on standard output); 2 when the
//   copy fails part way (a failed read or write, standard output that fails
//   when it is closed, or standard output being the input file itself), with
//   the reason on standard error. A run says at most one such reason.
// Arguments are ignored, standard input is never read, and no signal handler
// is installed: a reader that goes away ends the program by SIGPIPE (where
// the system has none, the copy ends at once with status 2).
// What differs from one operating system to another is behind io.h.

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "io.h"

namespace lineecho {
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
// in one write, so that messages of several programs do not interleave.
void report(std::string_view subject, std::string_view reason) {
  std::array<char, 512> message{};
  std::size_t length = 0;
  for (const std::string_view part :
       {std::string_view{"lineecho: "}, subject, std::string_view{": "}, reason}) {
    const std::size_t room = message.size() - 1 - length;
    // GCOVR_EXCL_BR_START: only a system text of some 490 bytes is cut, and Linux has none
    const std::size_t taken = part.size() < room ? part.size() : room;
    // GCOVR_EXCL_BR_STOP
    std::memcpy(message.data() + length, part.data(), taken);
    length += taken;
  }
  message[length++] = kLineBreak;
  writeError({message.data(), length});
}

// Says a failed call on standard output, where there is anything to say.
[[gnu::cold, gnu::noinline]] void reportWriteError(SystemError error) {
  if (error != kUnsaid) {  // GCOVR_EXCL_BR_LINE: kUnsaid comes from Windows alone
    report("write error", errorText(error));
  }
}

// True when standard output took the call's bytes; otherwise the failure has
// been said and the copy stops. The saying is out of line, so that -O2 too
// inlines this test into the copy's loop, as -O3 does: called, it costs
// each line a quarter more.
[[nodiscard]] bool succeeded(const OutputFailure& failure) {
  if (failure) [[unlikely]] {
    reportWriteError(*failure);
    return false;
  }
  return true;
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
    const std::ptrdiff_t got = inputFile.read(std::span{buffer}.subspan(held));
    if (got < 0) {
      // What was read before the failure is still written, as it stands.
      if (held > 0 && !succeeded(writeOut(std::span{buffer}.first(held)))) {
        return kFailed;
      }
      report(kInputPath, errorText(inputFile.error()));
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
      if (!succeeded(writeOut({str, lineLength}))) {
        return kFailed;
      }
      str = scan = lineEnd + 1;
    }

    held = static_cast<std::size_t>(end - str);
    if (held == buffer.size()) {
      if (!succeeded(writeOut(buffer))) {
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
  return succeeded(writeOut(std::span{buffer}.first(held + 1))) ? kCopied : kFailed;
}

}  // namespace
}  // namespace lineecho

#if defined(__GLIBCXX__) && defined(_GLIBCXX_ASSERTIONS)
// A build with libstdc++'s checks (-D_GLIBCXX_ASSERTIONS, which Fedora and
// Arch build with) calls this when one of them fails, in std::span and
// std::array here. libstdc++.so has one too, but taking it from there would
// make lineecho load the C++ library and run its start-up, ten times the
// cost of the whole program on a short file: this one keeps the checks and
// needs only the C library. Like the library's own, it says which check
// failed, in which of the library's functions, and aborts. (The library's
// declaration says that it does not return.)
void std::__glibcxx_assert_fail(const char* /*file*/, int /*line*/, const char* function,
                                const char* condition) noexcept {
  lineecho::report(function, condition);
  std::abort();
}
#endif

int main() {
  using namespace lineecho;
  // Looked at before the input is opened, so that the input cannot be taken
  // for its own output.
  const OutputIdentity output;
  InputFile inputFile{kInputPath};
  if (!inputFile.isOpen()) {
    // The status says the file could not be opened even when the message
    // could not be delivered; the write error is still said.
    if (succeeded(writeOut(kCannotOpen))) {
      static_cast<void>(succeeded(closeOutput()));
    }
    return kNotOpened;
  }
  if (output.isNonEmptyFileOf(inputFile)) {
    report(kInputPath, "input file is output file");
    return kFailed;
  }
  // A run that has already said why it failed says nothing more.
  const int status = copyLines(inputFile);
  return status == kCopied && !succeeded(closeOutput()) ? kFailed : status;
}
