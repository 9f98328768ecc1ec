// lineecho: copy the lines of "myFileIn.txt", in the current working
// directory, to standard output.
//
// What it promises:
// - Standard output receives the file's bytes unchanged, whatever they are
//   (0x00 and 0x0D included), followed by one 0x0A.
// - Each line, with its 0x0A, is handed to the system in one write before
//   the next line is taken, so a reader sees every line as soon as it exists.
// - Memory is one fixed buffer (kBufferSize), however long the file or its
//   lines; a line longer than that is written in pieces as the buffer fills.
// - Exit status 0 after a complete copy; 1 when the file cannot be opened
//   ("Sorry I could not open myFileIn.txt" on standard output); 2 when the
//   copy fails part way (a failed read or write, standard output that fails
//   when it is closed, or standard output being the input file itself), with
//   the reason on standard error. A run says at most one such reason.
// Arguments are ignored, standard input is never read, and no signal handler
// is installed: a reader that goes away ends the program by SIGPIPE (where
// the system has none, the copy ends at once with status 2).
// What differs from one operating system to another is behind io.h.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "io.h"

namespace lineecho {
namespace {

constexpr std::string_view kInputPath = "myFileIn.txt";
constexpr std::string_view kCannotOpen = "Sorry I could not open myFileIn.txt\n";
// The build may choose another size (the tests build a tiny one, so that
// small files reach every path of the copy); this one unless it does.
#ifndef LINEECHO_BUFFER_SIZE
#define LINEECHO_BUFFER_SIZE 131072
#endif
constexpr std::size_t kBufferSize = LINEECHO_BUFFER_SIZE;
static_assert(kBufferSize >= 1, "the copy needs room for one byte");
constexpr char kLineBreak = '\n';

enum ExitStatus : int { kCopied = 0, kNotOpened = 1, kFailed = 2 };

// Messages on standard error are "lineecho: <subject>: <reason>" and a line
// break. report() is given no other subject than the input's path and
// kWriteError, and no other reason than the system's text for an error
// (io.h bounds it) and kOwnOutput, so the longest message is known here and
// the buffer holds it.
constexpr std::string_view kMessagePrefix = "lineecho: ";
constexpr std::string_view kMessageSeparator = ": ";
constexpr std::string_view kWriteError = "write error";
constexpr std::string_view kOwnOutput = "input file is output file";
constexpr std::size_t kMessageSize = 512;
static_assert(kMessagePrefix.size() + std::max(kInputPath.size(), kWriteError.size()) +
                      kMessageSeparator.size() + std::max(kLongestErrorText, kOwnOutput.size()) +
                      sizeof kLineBreak <=
                  kMessageSize,
              "the message buffer holds the longest message");

// Writes the message to standard error in one write, so that messages of
// several programs do not interleave.
void report(std::string_view subject, std::string_view reason) {
  std::array<char, kMessageSize> message{};
  std::size_t length = 0;
  for (const std::string_view part : {kMessagePrefix, subject, kMessageSeparator, reason}) {
    std::memcpy(message.data() + length, part.data(), part.size());
    length += part.size();
  }
  message[length++] = kLineBreak;
  writeError({message.data(), length});
}

// Says why a call on standard output failed, unless the reader has gone away
// (Windows), which ends the copy without a word, as SIGPIPE does elsewhere.
[[gnu::cold, gnu::noinline]] void reportWriteError(SystemError error) {
  if (error != kReaderGone) {
    report(kWriteError, errorText(error));
  }
}

// True when a call on standard output failed; its failure has then been
// reported, and the copy stops. The reporting is out of line, so that -O2
// too inlines this test into the copy's loop, as -O3 does: called, it costs
// each line a quarter more.
[[nodiscard]] bool failedAndReported(const OutputFailure& failure) {
  if (failure) [[unlikely]] {
    reportWriteError(*failure);
    return true;
  }
  return false;
}

// The copy. The buffer holds, at its front, the bytes of the current line
// that have not been written yet; each read appends to them. Every line that
// ends inside the buffer goes out with its line break in one write, so a
// line that fits the buffer is always a single write. A line that fills the
// whole buffer is written as it stands and continues with the next read.
[[nodiscard]] ExitStatus copyLines(InputFile& inputFile) {
  static std::array<char, kBufferSize> buffer;
  std::size_t held = 0;
  while (true) {
    const std::ptrdiff_t got = inputFile.read(std::span{buffer}.subspan(held));
    if (got < 0) {
      // What was read before the failure is still written, as it stands.
      if (held > 0 && failedAndReported(writeOut(std::span{buffer}.first(held)))) {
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
      if (failedAndReported(writeOut({str, lineLength}))) {
        return kFailed;
      }
      str = scan = lineEnd + 1;
    }

    held = static_cast<std::size_t>(end - str);
    if (held == buffer.size()) {
      if (failedAndReported(writeOut(buffer))) {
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
  return failedAndReported(writeOut(std::span{buffer}.first(held + 1))) ? kFailed : kCopied;
}

}  // namespace
}  // namespace lineecho

int main() {
  using namespace lineecho;
  // Looked at before the input is opened, so that the input cannot be taken
  // for its own output.
  const OutputIdentity output;
  InputFile inputFile{kInputPath.data()};  // a literal's bytes, which end in a NUL
  if (!inputFile.isOpen()) {
    // The message, then the close; the first of them that fails is said.
    // The status says the file could not be opened even when the message
    // could not be delivered.
    OutputFailure failure = writeOut(kCannotOpen);
    if (!failure) {
      failure = closeOutput();
    }
    if (failure) {
      reportWriteError(*failure);
    }
    return kNotOpened;
  }
  if (output.isNonEmptyFileOf(inputFile)) {
    report(kInputPath, kOwnOutput);
    return kFailed;
  }
  // A run that has already said why it failed says nothing more.
  const ExitStatus status = copyLines(inputFile);
  return status == kCopied && failedAndReported(closeOutput()) ? kFailed : status;
}
