// The floor that lineecho is measured against: what the copy cannot do
// without, and nothing more. myFileIn.txt is mapped into memory whole, so
// there is no read and no buffer; each line, with its line break, goes out
// in one write(2), and the output is lineecho's: the file's bytes, then one
// line break. Only the last line, which has no break of its own, is copied,
// to add one. Nothing is checked that lineecho would report: a failed write
// ends it with status 2, as it ends lineecho.
//
// The benchmark (bench/run) times it beside lineecho, and the suite
// (tests/resources_test.cpp) counts its instructions beside lineecho's,
// built by the same compiler with the same flags and C library, so that
// what lineecho spends above it is what lineecho itself adds.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kFailed = 2;

void writeOut(const char* bytes, std::size_t size) {
  if (::write(STDOUT_FILENO, bytes, size) != static_cast<ssize_t>(size)) std::_Exit(kFailed);
}

}  // namespace

int main() {
  const int input = ::open("myFileIn.txt", O_RDONLY | O_CLOEXEC);
  struct stat file = {};
  if (input < 0 || ::fstat(input, &file) != 0) return 1;
  const auto size = static_cast<std::size_t>(file.st_size);
  const char* bytes = "";
  if (size > 0) {
    const void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input, 0);
    if (mapped == MAP_FAILED) return 1;
    bytes = static_cast<const char*>(mapped);
  }
  const char* const end = bytes + size;
  const char* line = bytes;
  while (const auto* lineEnd = static_cast<const char*>(
             std::memchr(line, '\n', static_cast<std::size_t>(end - line)))) {
    writeOut(line, static_cast<std::size_t>(lineEnd - line) + 1);
    line = lineEnd + 1;
  }
  const auto last = static_cast<std::size_t>(end - line);
  char* const closing = static_cast<char*>(std::malloc(last + 1));
  if (closing == nullptr) return kFailed;
  std::memcpy(closing, line, last);
  closing[last] = '\n';
  writeOut(closing, last + 1);
  std::free(closing);
  return 0;
}
