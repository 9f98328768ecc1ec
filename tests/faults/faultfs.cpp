// lineecho_faultfs: the suite's own FUSE file system, which fails lineecho's
// reads and writes the ways real systems do, on demand, and logs what it was
// asked. It works in the kernel, so it reaches every lineecho binary: static
// ones, and those run under qemu-user, which passes their calls through.
//
//   lineecho_faultfs FILES MOUNT LOG
//
// mounts at MOUNT a flat directory holding the regular files of FILES, and
// writes "ready" and a line break to standard output once it is mounted.
// Its file myFileIn.txt is the input, and its file "output" the standard
// output, of a lineecho run in MOUNT. These settings, from the environment,
// make them fail for each process on its own, counted from its first call:
//
//   LINEECHO_FAULT_READ_EIO_AFTER=N   reads deliver the first N bytes of
//                                     myFileIn.txt, then fail with EIO
//   LINEECHO_FAULT_WRITE_ZERO_AFTER=N  after N writes, each write takes no
//                                     bytes and returns 0, as a faulty
//                                     driver may
//   LINEECHO_FAULT_WRITE_ERROR_AFTER=N  writes take N bytes in all (the one
//                                     that crosses N is cut there), then
//                                     fail, as a filling disk does
//   LINEECHO_FAULT_WRITE_ERROR=E      ... with errno E (ENOSPC unless set)
//   LINEECHO_FAULT_WRITE_SHORT=K      each write takes at most K bytes
//   LINEECHO_FAULT_WRITE_AGAIN=K      each write is refused with EAGAIN K
//                                     times before it is taken, as a full
//                                     non-blocking output is; poll answers
//                                     that it can be written
//   LINEECHO_FAULT_CLOSE=E            closing "output" fails with errno E,
//                                     as NFS and quotas report lost bytes
//                                     only then
//   LINEECHO_FAULT_RANDOM=SEED        reads and writes are, by a generator
//                                     seeded with SEED, interrupted (EINTR),
//                                     cut short, or, for writes, refused
//                                     with EAGAIN
//
// LOG gets one line a call, as the suite reads them: "read ASKED RESULT",
// "write ASKED RESULT", "poll RESULT", "close RESULT"; a failure's RESULT is
// minus its errno, and a result made here ends with " injected". Only calls
// on the two files count, and closes only from a process that read or wrote
// them: the others are the test's own set-up, such as the descriptors that
// exec closes.
//
// A guard ends a process that cannot make progress, so that its test fails
// in seconds: kSpinLimit injected failures in a row, as many polls with no
// write between, a write after EAGAIN with no poll between, or a log grown
// past kLogLimit. It kills the process and logs "guard WHY".

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace {

constexpr unsigned kSpinLimit = 10'000;
constexpr std::uint64_t kLogLimit = 2'000'000;  // lines
constexpr std::string_view kInput = "/myFileIn.txt";
constexpr std::string_view kOutput = "/output";

long long setting(const char* name, long long otherwise = -1) {
  const char* value = std::getenv(name);
  return value == nullptr ? otherwise : std::strtoll(value, nullptr, 10);
}

struct Settings {
  long long readableBytes = setting("LINEECHO_FAULT_READ_EIO_AFTER");
  long long writesBeforeZero = setting("LINEECHO_FAULT_WRITE_ZERO_AFTER");
  long long writableBytes = setting("LINEECHO_FAULT_WRITE_ERROR_AFTER");
  int writeError = static_cast<int>(setting("LINEECHO_FAULT_WRITE_ERROR", ENOSPC));
  long long shortWrite = setting("LINEECHO_FAULT_WRITE_SHORT");
  long long refusals = setting("LINEECHO_FAULT_WRITE_AGAIN", 0);
  int closeError = static_cast<int>(setting("LINEECHO_FAULT_CLOSE", 0));
  long long seed = setting("LINEECHO_FAULT_RANDOM");
};

// What one process has done so far, for the faults counted from its start.
struct Process {
  std::uint64_t bytesRead = 0;
  std::uint64_t writes = 0;
  std::uint64_t bytesWritten = 0;
  long long refusedInARow = 0;
  bool mustPoll = false;  // refused with EAGAIN, and not polled since
  unsigned failuresInARow = 0;
  unsigned pollsInARow = 0;
  std::uint64_t random = 0;  // xorshift64 state
};

std::string files;  // the directory whose files are served
Settings settings;
std::map<pid_t, Process> processes;
int logFile = -1;
std::uint64_t logLines = 0;

Process& caller() {
  const pid_t pid = fuse_get_context()->pid;
  auto [entry, added] = processes.try_emplace(pid);
  if (added)
    entry->second.random = static_cast<std::uint64_t>(settings.seed) * 0x9E3779B97F4A7C15ULL + 1;
  return entry->second;
}

void log(const std::string& line) {
  ++logLines;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(logFile, text.data(), text.size());
}

// Ends the calling process, which cannot make progress, and says why.
int guard(const char* why) {
  log(std::string("guard ") + why);
  ::kill(fuse_get_context()->pid, SIGKILL);
  return -EIO;
}

// Logs a call on one of the two files and returns its result; ends the
// caller when it has spun or the log is full.
int logged(std::string_view name, long long asked, int result, bool injected) {
  std::string line{name};
  if (asked >= 0) line.append(" ").append(std::to_string(asked));
  line.append(" ").append(std::to_string(result));
  if (injected) line.append(" injected");
  log(line);
  Process& process = caller();
  process.failuresInARow = injected && result <= 0 ? process.failuresInARow + 1 : 0;
  if (process.failuresInARow > kSpinLimit) return guard("the same failure was retried without end");
  if (logLines > kLogLimit) return guard("the call log is full");
  return result;
}

std::uint64_t nextRandom(Process& process) {
  process.random ^= process.random << 13U;
  process.random ^= process.random >> 7U;
  process.random ^= process.random << 17U;
  return process.random;
}

// For each read or write, what the random pattern does with it.
enum class Choice { kPass, kInterrupt, kCut, kAgain };
Choice choose(Process& process, bool mayRefuse) {
  if (settings.seed < 0) return Choice::kPass;
  switch (nextRandom(process) % 8) {
    case 0:
    case 1:
      return Choice::kInterrupt;
    case 2:
    case 3:
      return Choice::kCut;
    case 4:
      return mayRefuse ? Choice::kAgain : Choice::kPass;
    default:
      return Choice::kPass;
  }
}

// Fewer bytes than `count`, at least one.
std::size_t cut(Process& process, std::size_t count) {
  return count <= 1 ? count : 1 + static_cast<std::size_t>(nextRandom(process) % (count - 1));
}

std::string backing(const char* path) { return files + path; }

int fsGetattr(const char* path, struct stat* status, fuse_file_info* /*file*/) {
  if (std::string_view{path} == "/") return ::stat(files.c_str(), status) == 0 ? 0 : -errno;
  return ::lstat(backing(path).c_str(), status) == 0 ? 0 : -errno;
}

int fsReaddir(const char* /*path*/, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
              fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
  DIR* directory = ::opendir(files.c_str());
  if (directory == nullptr) return -errno;
  while (const dirent* entry = ::readdir(directory)) {
    fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  ::closedir(directory);
  return 0;
}

// Every file is read and written straight through, one request for each
// call, so that each of lineecho's calls is seen, and its result is the
// call's.
int opened(int descriptor, fuse_file_info* file) {
  if (descriptor < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(descriptor);
  file->direct_io = 1;
  return 0;
}

int fsOpen(const char* path, fuse_file_info* file) {
  return opened(::open(backing(path).c_str(), file->flags & ~O_CREAT), file);
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* file) {
  return opened(::open(backing(path).c_str(), file->flags | O_CREAT, mode), file);
}

int fsTruncate(const char* path, off_t size, fuse_file_info* /*file*/) {
  return ::truncate(backing(path).c_str(), size) == 0 ? 0 : -errno;
}

int fsUnlink(const char* path) { return ::unlink(backing(path).c_str()) == 0 ? 0 : -errno; }

int fsRead(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* file) {
  const int descriptor = static_cast<int>(file->fh);
  if (std::string_view{path} != kInput) {
    const ssize_t got = ::pread(descriptor, buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
  }
  Process& process = caller();
  const auto asked = static_cast<long long>(size);
  std::size_t take = size;
  if (settings.readableBytes >= 0) {
    const auto left = static_cast<std::uint64_t>(settings.readableBytes) - process.bytesRead;
    if (left == 0) return logged("read", asked, -EIO, true);
    take = static_cast<std::size_t>(std::min<std::uint64_t>(take, left));
  }
  switch (choose(process, false)) {
    case Choice::kInterrupt:
      return logged("read", asked, -EINTR, true);
    case Choice::kCut:
      take = cut(process, take);
      break;
    default:
      break;
  }
  const ssize_t got = ::pread(descriptor, buffer, take, offset);
  if (got < 0) return logged("read", asked, -errno, false);
  process.bytesRead += static_cast<std::uint64_t>(got);
  return logged("read", asked, static_cast<int>(got), take != size);
}

int fsWrite(const char* path, const char* buffer, std::size_t size, off_t offset,
            fuse_file_info* file) {
  const int descriptor = static_cast<int>(file->fh);
  if (std::string_view{path} != kOutput) {
    const ssize_t written = ::pwrite(descriptor, buffer, size, offset);
    return written < 0 ? -errno : static_cast<int>(written);
  }
  Process& process = caller();
  const auto asked = static_cast<long long>(size);
  if (process.mustPoll) return guard("wrote again after EAGAIN without waiting for the output");
  process.pollsInARow = 0;
  if (settings.writesBeforeZero >= 0 &&
      process.writes >= static_cast<std::uint64_t>(settings.writesBeforeZero)) {
    return logged("write", asked, 0, true);
  }
  if (process.refusedInARow < settings.refusals) {
    ++process.refusedInARow;
    process.mustPoll = true;
    return logged("write", asked, -EAGAIN, true);
  }
  std::size_t take = size;
  if (settings.writableBytes >= 0) {
    const auto left = static_cast<std::uint64_t>(settings.writableBytes) - process.bytesWritten;
    if (left == 0) return logged("write", asked, -settings.writeError, true);
    take = static_cast<std::size_t>(std::min<std::uint64_t>(take, left));
  }
  if (settings.shortWrite > 0) {
    take = std::min(take, static_cast<std::size_t>(settings.shortWrite));
  }
  switch (choose(process, true)) {
    case Choice::kInterrupt:
      return logged("write", asked, -EINTR, true);
    case Choice::kAgain:
      process.mustPoll = true;
      return logged("write", asked, -EAGAIN, true);
    case Choice::kCut:
      take = cut(process, take);
      break;
    default:
      break;
  }
  const ssize_t written = ::pwrite(descriptor, buffer, take, offset);
  if (written < 0) return logged("write", asked, -errno, false);
  ++process.writes;
  process.refusedInARow = 0;
  process.bytesWritten += static_cast<std::uint64_t>(written);
  return logged("write", asked, static_cast<int>(written), take != size);
}

// Standard output can always be written once it is polled: a refusal lasts
// until the process waits for it.
int fsPoll(const char* path, fuse_file_info* file, fuse_pollhandle* handle, unsigned* events) {
  if (handle != nullptr) fuse_pollhandle_destroy(handle);
  *events = file->poll_events != 0 ? file->poll_events & (POLLIN | POLLOUT) : POLLIN | POLLOUT;
  if (std::string_view{path} != kOutput) return 0;
  Process& process = caller();
  if ((*events & POLLOUT) != 0) process.mustPoll = false;
  if (++process.pollsInARow > kSpinLimit) return guard("polled without end");
  // Logged as poll(2) returns it, one descriptor ready; FUSE wants 0.
  const int result = logged("poll", -1, 1, false);
  return result < 0 ? result : 0;
}

int fsFlush(const char* path, fuse_file_info* /*file*/) {
  if (std::string_view{path} != kOutput) return 0;
  const auto found = processes.find(fuse_get_context()->pid);
  if (found == processes.end()) return 0;
  if (settings.closeError > 0) return logged("close", -1, -settings.closeError, true);
  return logged("close", -1, 0, false);
}

int fsRelease(const char* /*path*/, fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

void* fsInit(fuse_conn_info* /*connection*/, fuse_config* config) {
  // Nothing cached: every lookup, size and byte comes from the files.
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->attr_timeout = 0;
  config->direct_io = 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    static_cast<void>(std::fputs("usage: lineecho_faultfs FILES MOUNT LOG\n", stderr));
    return 2;
  }
  files = argv[1];
  logFile = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFile < 0) {
    static_cast<void>(
        std::fprintf(stderr, "lineecho_faultfs: %s: %s\n", argv[3], std::strerror(errno)));
    return 1;
  }
  fuse_operations operations{};
  operations.init = fsInit;
  operations.getattr = fsGetattr;
  operations.readdir = fsReaddir;
  operations.open = fsOpen;
  operations.create = fsCreate;
  operations.truncate = fsTruncate;
  operations.unlink = fsUnlink;
  operations.read = fsRead;
  operations.write = fsWrite;
  operations.poll = fsPoll;
  operations.flush = fsFlush;
  operations.release = fsRelease;

  char name[] = "lineecho_faultfs";
  char* arguments[] = {name, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, arguments);
  fuse* system = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (system == nullptr) return 1;
  if (fuse_mount(system, argv[2]) != 0) {
    fuse_destroy(system);
    return 1;
  }
  fuse_set_signal_handlers(fuse_get_session(system));
  static_cast<void>(std::fputs("ready\n", stdout));
  static_cast<void>(std::fflush(stdout));
  const int status = fuse_loop(system);
  fuse_remove_signal_handlers(fuse_get_session(system));
  fuse_unmount(system);
  fuse_destroy(system);
  return status == 0 ? 0 : 1;
}
