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
// output, of a lineecho run in MOUNT. The settings of fault_layer.h, those
// POSIX has (the usage message lists them), read from the environment, make
// them fail for each process on its own, counted from its first call: its
// rules (Process) decide, and the calls here are made so and logged.
//
// LOG gets one line a call, in fault_layer.h's format (LogLine): "read
// ASKED RESULT", "write ASKED RESULT", "poll RESULT", "close RESULT"; a
// failure's RESULT is minus its errno, and a result made here ends with
// " injected". Only calls on the two files count, and closes only from a
// process that read or wrote them: the others are the test's own set-up,
// such as the descriptors that exec closes.
//
// fault_layer.h's guard ends a process that cannot make progress, so that
// its test fails in seconds: it kills the process and logs "guard WHY".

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

#include "fault_layer.h"

namespace {

namespace calls = lineecho_faults::calls;

constexpr std::string_view kInput = "/myFileIn.txt";
constexpr std::string_view kOutput = "/output";

const lineecho_faults::Settings settings{lineecho_faults::System::kPosix};

using lineecho_faults::Process;

std::string files;                   // the directory whose files are served
std::map<pid_t, Process> processes;  // each one's faults, counted from its first call
int logFile = -1;
lineecho_faults::LogLength logLength;

Process& caller() {
  return processes.try_emplace(fuse_get_context()->pid, settings, lineecho_faults::System::kPosix)
      .first->second;
}

void log(const lineecho_faults::LogLine& line) {
  logLength.add();
  [[maybe_unused]] const ssize_t written = ::write(logFile, line.text().data(), line.text().size());
}

// Ends the calling process, which cannot make progress, and says why.
int guard(const char* why) {
  log(lineecho_faults::LogLine::guard(why));
  ::kill(fuse_get_context()->pid, SIGKILL);
  return -EIO;
}

// Logs a call on one of the two files and returns its result; ends the
// caller when it has spun or the log is full.
int logged(std::string_view name, long long asked, int result, bool injected) {
  log({name, asked, result, injected});
  if (const char* why = caller().guard.logged(name, result, injected)) return guard(why);
  if (const char* why = logLength.check()) return guard(why);
  return result;
}

std::string backing(const char* path) { return files + path; }

// Whether `size` bytes at `offset` of the output are the copy's: the
// input's bytes there, and past the input's end its one line break. Where
// there is no input (the cannot-open message) nothing is said against them.
bool copied(const char* bytes, std::size_t size, off_t offset) {
  const int input = ::open((files + std::string(kInput)).c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) return true;
  struct stat status = {};
  std::string expected(size, '\0');
  ssize_t got = 0;
  if (::fstat(input, &status) == 0 && offset < status.st_size) {
    got = ::pread(input, expected.data(), size, offset);
  }
  ::close(input);
  if (got < 0) return true;
  const auto inside = static_cast<std::size_t>(got);
  if (std::memcmp(bytes, expected.data(), inside) != 0) return false;
  return size == inside || (size == inside + 1 && bytes[inside] == '\n' &&
                            offset + static_cast<off_t>(inside) == status.st_size);
}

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
  const lineecho_faults::Decision decision = process.read(size);
  if (decision.made()) return logged(calls::kRead, asked, -static_cast<int>(decision.error), true);
  const ssize_t got = ::pread(descriptor, buffer, decision.take, offset);
  if (got < 0) return logged(calls::kRead, asked, -errno, false);
  process.readDone(static_cast<std::uint64_t>(got));
  return logged(calls::kRead, asked, static_cast<int>(got), decision.injected(size));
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
  if (const char* why = process.guard.writing()) return guard(why);
  const lineecho_faults::Decision decision = process.write(size);
  if (decision.made()) return logged(calls::kWrite, asked, -static_cast<int>(decision.error), true);
  if (!copied(buffer, decision.take, offset)) return guard(lineecho_faults::why::kWroteOther);
  const ssize_t written = ::pwrite(descriptor, buffer, decision.take, offset);
  if (written < 0) return logged(calls::kWrite, asked, -errno, false);
  process.written(static_cast<std::uint64_t>(written));
  return logged(calls::kWrite, asked, static_cast<int>(written), decision.injected(size));
}

// Standard output can always be written once it is polled: a refusal lasts
// until the process waits for it.
int fsPoll(const char* path, fuse_file_info* file, fuse_pollhandle* handle, unsigned* events) {
  if (handle != nullptr) fuse_pollhandle_destroy(handle);
  *events = file->poll_events != 0 ? file->poll_events & (POLLIN | POLLOUT) : POLLIN | POLLOUT;
  if (std::string_view{path} != kOutput) return 0;
  if (const char* why = caller().guard.polled((*events & POLLOUT) != 0)) return guard(why);
  // Logged as poll(2) returns it, one descriptor ready; FUSE wants 0.
  const int result = logged(calls::kPoll, -1, 1, false);
  return result < 0 ? result : 0;
}

int fsFlush(const char* path, fuse_file_info* /*file*/) {
  if (std::string_view{path} != kOutput) return 0;
  const auto found = processes.find(fuse_get_context()->pid);
  if (found == processes.end()) return 0;
  if (const long long error = found->second.closeError(); error != 0) {
    return logged(calls::kClose, -1, -static_cast<int>(error), true);
  }
  return logged(calls::kClose, -1, 0, false);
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
    static_cast<void>(std::fputs("usage: lineecho_faultfs FILES MOUNT LOG\nsettings:\n", stderr));
    for (const lineecho_faults::SettingRow& setting : lineecho_faults::kSettings) {
      if (!has(setting.systems, lineecho_faults::System::kPosix)) continue;
      static_cast<void>(std::fprintf(stderr, "  %s%s\n", setting.name, setting.meaning));
    }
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
