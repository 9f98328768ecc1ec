// Test-only library, loaded into lineecho with LD_PRELOAD, that makes read(2)
// and write(2) misbehave the ways real systems do, on demand:
//
//   LINEECHO_FAULT_READ_EIO_AFTER=N  reads deliver the first N bytes of the
//                                    input, then fail with EIO
//   LINEECHO_FAULT_CHOPPY=1          every other read and write to standard
//                                    output fails with EINTR; the others move
//                                    at most 3 bytes
//
// lineecho reads nothing but its input, so every read seen here is one.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);

constexpr size_t kChoppyMost = 3;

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
  if (fd == STDOUT_FILENO && choppy()) {
    static unsigned calls = 0;
    if (interruptNow(calls)) {
      errno = EINTR;
      return -1;
    }
    count = count < kChoppyMost ? count : kChoppyMost;
  }
  return realWrite(fd, buffer, count);
}
