#include "harness/run_lineecho.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

namespace lineecho_test {
namespace {

// A small pipe makes a non-blocking writer meet a full pipe many times.
constexpr int kSmallPipe = 4096;
// How long a writer facing a full non-blocking pipe may take to be seen
// waiting in poll: it only bounds one that never does.
constexpr std::chrono::seconds kWaitForPoll{10};

// Says on `report` which step failed and why, and ends the forked child
// before it becomes lineecho. Allocates nothing: it runs after fork.
[[noreturn]] void childFails(int report, const char* what) {
  const char* reason = std::strerror(errno);
  for (const char* part : {what, ": ", reason}) {
    [[maybe_unused]] const auto ignored = ::write(report, part, std::strlen(part));
  }
  ::_exit(127);
}

void makePipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The file that Output::kFile writes to.
std::filesystem::path outputFile(const std::filesystem::path& directory, const Options& options) {
  return options.outputFile.empty() ? directory / "output" : options.outputFile;
}

int openOutput(const std::filesystem::path& directory, const Options& options) {
  switch (options.output) {
    case Output::kFile:
      return ::open(outputFile(directory, options).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    case Output::kAppendToInput:
      return ::open((directory / "myFileIn.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    case Output::kFullDevice:
      return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    default:
      return -1;
  }
}

bool outputIsPipe(Output output) {
  return output == Output::kPipe || output == Output::kNonBlockingPipe ||
         output == Output::kSmallPipe;
}

// A file of /proc/PID, or empty once the process has gone: read with read(2),
// since libstdc++'s streams throw when a read fails part way, as one of a
// process that has just ended does (ESRCH).
std::string readProcess(pid_t pid, const std::string& name) {
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  std::array<char, 4096> chunk;
  ssize_t got = 0;
  while ((got = ::read(fd, chunk.data(), chunk.size())) > 0)
    text.append(chunk.data(), static_cast<std::size_t>(got));
  ::close(fd);
  return got < 0 ? "" : text;
}

// The state letter of a process in /proc: 'S' while it sleeps, 'Z' once it
// has exited; 0 when it cannot be read.
char processState(pid_t pid) {
  const std::string text = readProcess(pid, "stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// The process at the bottom of `pid`'s line of children: `pid` itself,
// unless it runs another program as its child, as strace does.
pid_t deepestDescendant(pid_t pid) {
  for (int depth = 0; depth < 4; ++depth) {
    std::istringstream children(readProcess(pid, "task/" + std::to_string(pid) + "/children"));
    pid_t child = -1;
    if (!(children >> child)) break;
    pid = child;
  }
  return pid;
}

// Whether the process is in poll(2) or ppoll(2) now, by the number of the
// call it is in (/proc/PID/syscall): this machine's numbers, and where
// lineecho is a 32-bit x86 program run natively, that system's.
bool inPoll(pid_t pid) {
  std::istringstream syscall(readProcess(pid, "syscall"));
  long number = -1;
  if (!(syscall >> number)) return false;
  std::vector<long> polls = {SYS_ppoll};
#ifdef SYS_poll
  polls.push_back(SYS_poll);
#endif
  if (runner() == Runner::kNative && std::string_view{kProcessor}.ends_with("86")) {
    polls.insert(polls.end(), {168, 309, 414});  // i386's poll, ppoll and ppoll_time64
  }
  return std::find(polls.begin(), polls.end(), number) != polls.end();
}

}  // namespace

// Adds pointers to the strings' bytes, for execve's char* arrays, which
// only a string that is not const gives (cppcheck 2.17 would have it const).
void appendPointers(std::vector<std::string>& strings, std::vector<char*>& into) {
  std::transform(strings.begin(), strings.end(), std::back_inserter(into),
                 // cppcheck-suppress constParameterReference
                 [](std::string& text) { return text.data(); });
}

namespace {

std::string_view nameOf(std::string_view word) { return word.substr(0, word.find('=')); }

// A setting of either fault layer's, or where the Windows layer logs.
bool faultSetting(std::string_view name) {
  return name == lineecho_faults::kLogSetting ||
         lineecho_faults::find(name, lineecho_faults::System::kPosix) != nullptr ||
         lineecho_faults::find(name, lineecho_faults::System::kWindows) != nullptr;
}

}  // namespace

std::vector<char*> childEnvironment(std::vector<std::string>& added) {
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!faultSetting(nameOf(*entry))) envp.push_back(*entry);
  }
  // Not const: execve takes each word as char*, which its data() gives.
  // cppcheck-suppress constVariableReference
  for (std::string& word : added) {
    std::erase_if(envp, [&](const char* entry) { return nameOf(entry) == nameOf(word); });
    envp.push_back(word.data());
  }
  envp.push_back(nullptr);
  return envp;
}

const std::filesystem::path& lineechoPath() {
  static const std::filesystem::path path{kLineechoPath};
  return path;
}

std::vector<std::string> lineechoCommand() {
  std::vector<std::string> words;
  for (const char* const* word = kLineechoEmulator; *word != nullptr; ++word) {
    words.emplace_back(*word);
  }
  words.push_back(lineechoPath().string());
  return words;
}

Runner runner() {
  static const Runner kind = std::string_view{kRunnerName} == "qemu"   ? Runner::kQemu
                             : std::string_view{kRunnerName} == "wine" ? Runner::kWine
                                                                       : Runner::kNative;
  return kind;
}

std::string notNative(std::string_view need) {
  switch (runner()) {
    case Runner::kQemu:
      return "lineecho runs under qemu-user here, and " + std::string(need);
    case Runner::kWine:
      return "lineecho runs under Wine here, and " + std::string(need);
    default:
      return "";
  }
}

namespace {

// A setting of /proc/sys as it reads, without its line break; empty where
// this kernel has no such setting.
std::string systemSetting(const char* name) {
  std::string value = readFile(std::filesystem::path("/proc/sys") / name);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The setting that keeps users other than root from user namespaces here,
// and what turns it, or empty where none does.
std::string userNamespacesOff() {
  if (systemSetting("user/max_user_namespaces") == "0")
    return "user namespaces are off: user.max_user_namespaces is 0 "
           "(`sysctl user.max_user_namespaces=15000` as root turns them on)";
  if (systemSetting("kernel/unprivileged_userns_clone") == "0")
    return "only root may make user namespaces: kernel.unprivileged_userns_clone is 0 "
           "(`sysctl kernel.unprivileged_userns_clone=1` as root lets every user)";
  if (systemSetting("kernel/apparmor_restrict_unprivileged_userns") == "1")
    return "AppArmor keeps users from user namespaces: "
           "kernel.apparmor_restrict_unprivileged_userns is 1 "
           "(`sysctl kernel.apparmor_restrict_unprivileged_userns=0` as root lifts it)";
  return "";
}

// Whether this process runs in a chroot: its / is not the root of its mount
// namespace. Root can compare it with the first process's /; any user sees
// that no mount of /proc/self/mountinfo is at /, where / is a mere
// directory of some file system.
bool inChroot() {
  struct stat ours = {};
  struct stat first = {};
  if (::stat("/", &ours) == 0 && ::stat("/proc/1/root/.", &first) == 0)
    return ours.st_dev != first.st_dev || ours.st_ino != first.st_ino;
  std::istringstream mounts(readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    // The fifth field is the mount point.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == "/") return false;
  }
  return true;
}

// Why a step of making the user namespace failed, with errno `error`: the
// setting that forbids it, where one does, else the error itself.
std::string userNamespaceFailed(uid_t user, const char* step, int error) {
  std::string why = "not root (uid " + std::to_string(user) +
                    "): the test's mounts need a user namespace of its own, and ";
  if (std::string off = userNamespacesOff(); !off.empty()) return why + off;
  if (error == ENOSPC && std::string_view{step} == "unshare")
    return why + "all " + systemSetting("user/max_user_namespaces") +
           " user namespaces that user.max_user_namespaces allows are in use";
  if (error == EPERM && std::string_view{step} == "unshare" && inChroot())
    return why +
           "the kernel makes none for a process in a chroot (run the suite where / is its "
           "mount namespace's root: a machine, a container, or a root entered with "
           "pivot_root)";
  return why + step + " failed: " + std::strerror(error);
}

bool ownUserNamespace = false;

// Writes one of the files of /proc/self that set up a user namespace.
bool writeProcess(const char* name, const std::string& text) {
  const int fd = ::open((std::string("/proc/self/") + name).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

// Makes what this mount namespace mounts its own: nothing mounted here is
// passed back to the system's namespace. Where "/" is no mount point, as in
// a chroot (a build root, say), the temporary directory, under which every
// test mounts, is made a mount point of its own and made private instead.
// Returns 0, or the errno of the call that failed.
int makeMountsPrivate() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return 0;
  if (errno != EINVAL) return errno;
  const std::string temporary = std::filesystem::temp_directory_path().string();
  if (::mount(temporary.c_str(), temporary.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount(nullptr, temporary.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno;
  return 0;
}

// A user namespace in which this user is root, the one user and group
// mapped, and a mount namespace in it: there tmpfs and, where /dev/fuse
// can be opened, FUSE may be mounted, and what is mounted is this
// process's and its children's alone.
std::string ownUserAndMountNamespace() {
  // The kernel makes a user namespace only for a process of one thread.
  std::error_code ignored;
  const auto threads =
      std::distance(std::filesystem::directory_iterator("/proc/self/task", ignored),
                    std::filesystem::directory_iterator());
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (threads > 1)
    return "not root (uid " + std::to_string(user) +
           "): the test's mounts need a user namespace of its own, which only a process of one "
           "thread can make, and this one has " +
           std::to_string(threads) + " already; run the test in a process of its own";
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return userNamespaceFailed(user, "unshare", errno);
  // The groups cannot be changed where the map has only one, and must be
  // denied before a user may write its gid_map.
  if (!writeProcess("setgroups", "deny")) return userNamespaceFailed(user, "setgroups", errno);
  if (!writeProcess("uid_map", "0 " + std::to_string(user) + " 1\n"))
    return userNamespaceFailed(user, "uid_map", errno);
  if (!writeProcess("gid_map", "0 " + std::to_string(group) + " 1\n"))
    return userNamespaceFailed(user, "gid_map", errno);
  if (const int error = makeMountsPrivate(); error != 0)
    return userNamespaceFailed(user, "making the mounts private", error);
  ownUserNamespace = true;
  return "";
}

}  // namespace

std::string ownMountNamespace() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return ownUserAndMountNamespace();
    if (::unshare(CLONE_NEWNS) != 0) {
      const int error = errno;
      return std::string("cannot make a mount namespace: ") + std::strerror(error) +
             (error == EPERM ? " (this root lacks CAP_SYS_ADMIN, as in a container)" : "");
    }
    if (const int error = makeMountsPrivate(); error != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(error);
    return "";
  }();
  return why;
}

bool inOwnUserNamespace() { return ownUserNamespace; }

std::string mountSmallFileSystem(const std::filesystem::path& at, const char* size) {
  if (std::string why = ownMountNamespace(); !why.empty()) return why;
  std::filesystem::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
    return std::string("cannot mount a small file system") +
           (inOwnUserNamespace() ? " in the test's own user namespace: " : ": ") +
           std::strerror(errno);
  return "";
}

Child::Child(const std::filesystem::path& directory, const Options& options)
    : directory_(directory),
      options_(options),
      deadline_(std::chrono::steady_clock::now() + options.timeLimit) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  // The child's set-up says here what failed; a successful exec closes it.
  int setUp[2] = {-1, -1};
  makePipe(setUp);
  makePipe(errPipe);
  int childOut = -1;
  if (outputIsPipe(options.output) || options.output == Output::kBrokenPipe) {
    makePipe(outPipe);
    childOut = outPipe[1];
    if (options.output == Output::kBrokenPipe) {
      closeFd(outPipe[0]);
    }
    if (options.output == Output::kNonBlockingPipe || options.output == Output::kSmallPipe) {
      if (::fcntl(outPipe[0], F_SETPIPE_SZ, kSmallPipe) < 0)
        throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
      outputPipeSize_ = ::fcntl(outPipe[0], F_GETPIPE_SZ);
    }
    if (options.output == Output::kNonBlockingPipe) {
      ::fcntl(childOut, F_SETFL, ::fcntl(childOut, F_GETFL) | O_NONBLOCK);
    }
  } else if (options.output != Output::kClosed) {
    childOut = openOutput(directory, options);
    if (childOut < 0) {
      throw std::system_error(errno, std::generic_category(), "open output");
    }
  }
  int childIn = -1;
  if (options.input == Input::kTerminal) {
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) {
      throw std::system_error(errno, std::generic_category(), "posix_openpt");
    }
    childIn = ::open(::ptsname(terminal_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (childIn < 0) {
      throw std::system_error(errno, std::generic_category(), "open terminal");
    }
  } else if (options.input == Input::kIdlePipe) {
    makePipe(inPipe);
    childIn = inPipe[0];
    inWrite_ = inPipe[1];
  }

  // The command: the tool, or lineecho behind its emulator, if any.
  std::vector<std::string> arguments;
  if (options.tool.empty()) {
    arguments = lineechoCommand();
    if (!options.program.empty()) arguments.back() = options.program.string();
  } else {
    arguments.push_back(options.tool.string());
  }
  const std::string program = arguments.front();
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  appendPointers(arguments, argv);
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (const char* const* word = kRunnerEnvironment; *word != nullptr; ++word) {
    environment.emplace_back(*word);
  }
  environment.insert(environment.end(), options_.environment.begin(), options_.environment.end());
  std::vector<char*> envp = childEnvironment(environment);

  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    if (::chdir(directory.c_str()) != 0) childFails(setUp[1], "chdir");
    if (childIn >= 0) {
      if (::dup2(childIn, STDIN_FILENO) < 0) childFails(setUp[1], "dup2 stdin");
    } else {
      ::close(STDIN_FILENO);
    }
    if (childOut >= 0) {
      if (::dup2(childOut, STDOUT_FILENO) < 0) childFails(setUp[1], "dup2 stdout");
    } else {
      ::close(STDOUT_FILENO);
    }
    if (::dup2(errPipe[1], STDERR_FILENO) < 0) childFails(setUp[1], "dup2 stderr");
    sigset_t none;
    sigemptyset(&none);
    static_cast<void>(sigprocmask(SIG_SETMASK, &none, nullptr));
    static_cast<void>(::signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL));
    if (options.addressSpaceLimit) {
      const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) childFails(setUp[1], "setrlimit RLIMIT_AS");
    }
    if (options.fileSizeLimit) {
      static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
      const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) childFails(setUp[1], "setrlimit RLIMIT_FSIZE");
    }
    if (options.user) {
      if (::setgroups(0, nullptr) != 0) childFails(setUp[1], "setgroups");
      if (::setgid(*options.user) != 0) childFails(setUp[1], "setgid");
      if (::setuid(*options.user) != 0) childFails(setUp[1], "setuid");
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    childFails(setUp[1], "execve");
  }

  closeFd(errPipe[1]);
  closeFd(outPipe[1]);
  closeFd(inPipe[0]);
  closeFd(setUp[1]);
  if (options.input == Input::kTerminal) ::close(childIn);
  if (!outputIsPipe(options.output) && options.output != Output::kBrokenPipe) ::close(childOut);
  outRead_ = outPipe[0];
  errRead_ = errPipe[0];
  // A child that could not be set up is the test's failure, never lineecho's
  // nor a reason to skip.
  std::string failed;
  std::array<char, 256> chunk;
  for (ssize_t got = 0; (got = ::read(setUp[0], chunk.data(), chunk.size())) != 0;) {
    if (got > 0) failed.append(chunk.data(), static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  closeFd(setUp[0]);
  if (!failed.empty()) {
    ::waitpid(pid_, nullptr, 0);
    waited_ = true;
    closeFd(outRead_);
    closeFd(errRead_);
    closeFd(inWrite_);
    closeFd(terminal_);
    throw std::runtime_error("the test could not set up its child: " + failed);
  }
  if (options.output == Output::kNonBlockingPipe) waitUntilWaitingForOutput();
}

Child::~Child() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(outRead_);
  closeFd(errRead_);
  closeFd(inWrite_);
  closeFd(terminal_);
}

// With nobody reading, a non-blocking writer fills the pipe, meets EAGAIN
// and has to wait for it to drain: lineecho (under a tool, the tool's
// child) is then asleep in poll, or, if it gave up, gone. One that spins
// or sleeps anywhere else is never seen in poll; the wait gives up after
// kWaitForPoll, and waitedForOutput() says so.
void Child::waitUntilWaitingForOutput() {
  const auto until = std::min(deadline_, std::chrono::steady_clock::now() + kWaitForPoll);
  while (std::chrono::steady_clock::now() < until) {
    const char state = processState(pid_);
    if (state == 'Z' || state == '\0') return;
    // A tool's short-lived children (strace's probes of ptrace) come and go.
    const pid_t writer = deepestDescendant(pid_);
    if (processState(writer) == 'S' && inPoll(writer)) {
      waitedForOutput_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

// Moves what the child has written into `out` and pendingErr_. Returns once
// both streams have ended (untilEnd), or `out` holds `wanted` bytes, or the
// deadline passed (then false).
bool Child::pump(bool untilEnd, std::size_t wanted, std::string& out) {
  std::array<char, 65536> chunk;
  // The slow reader takes a little at a time, so the writer waits again.
  const std::size_t take = options_.output == Output::kNonBlockingPipe ? 512 : chunk.size();
  while (outRead_ >= 0 || errRead_ >= 0) {
    if (!untilEnd && out.size() >= wanted) return true;
    std::array<pollfd, 2> fds{{{outRead_, POLLIN, 0}, {errRead_, POLLIN, 0}}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
      return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const std::size_t limit = i == 0 && !untilEnd ? std::min(take, wanted - out.size()) : take;
      const ssize_t got = ::read(fds[i].fd, chunk.data(), limit);
      if (got > 0) {
        (i == 0 ? out : pendingErr_).append(chunk.data(), static_cast<std::size_t>(got));
        if (i == 0 && options_.mostOutput &&
            (outputSoFar_ += static_cast<std::uint64_t>(got)) > *options_.mostOutput) {
          ADD_FAILURE() << "lineecho wrote more than the " << *options_.mostOutput
                        << " bytes it may; killed";
          // Under a tool, lineecho first: a tracer killed leaves it running.
          ::kill(deepestDescendant(pid_), SIGKILL);
          ::kill(pid_, SIGKILL);
          options_.mostOutput.reset();
        }
      } else if (got == 0 || errno != EINTR) {
        closeFd(i == 0 ? outRead_ : errRead_);
      }
    }
  }
  return true;
}

bool Child::stopAndContinue() {
  if (waited_ || ::kill(pid_, SIGSTOP) != 0) return false;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid_, &status_, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (waited != pid_) return false;
  if (!WIFSTOPPED(status_)) {
    waited_ = true;  // it ended before the stop took
    return false;
  }
  return ::kill(pid_, SIGCONT) == 0;
}

void Child::closeOutputReader() { closeFd(outRead_); }

std::string Child::readOutput(std::size_t count) {
  std::string out;
  if (!pump(false, count, out))
    ADD_FAILURE() << "lineecho wrote " << out.size() << " of " << count << " bytes in time";
  return out;
}

std::uint64_t Child::streamOutput(const std::function<void(std::string_view)>& look) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::uint64_t total = 0;
  for (std::string piece = readOutput(kPiece); !piece.empty(); piece = readOutput(kPiece)) {
    look(piece);
    total += piece.size();
  }
  return total;
}

Outcome Child::finish() {
  Outcome outcome;
  if (!pump(true, 0, outcome.out)) {
    ADD_FAILURE() << "lineecho did not end in time; killed";
    ::kill(pid_, SIGKILL);
  }
  if (!waited_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
  }
  if (WIFEXITED(status_)) outcome.exitStatus = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) outcome.signal = WTERMSIG(status_);
  outcome.err = std::move(pendingErr_);
  if (options_.output == Output::kFile) outcome.out = readFile(outputFile(directory_, options_));
  if (options_.output == Output::kAppendToInput)
    outcome.out = readFile(directory_ / "myFileIn.txt");
  return outcome;
}

Outcome run(const std::filesystem::path& directory, const Options& options) {
  Child child(directory, options);
  return child.finish();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string errorMessage(std::string_view subject, int error) {
  return lineecho_promises::message(subject, std::strerror(error));
}

lineecho_promises::Ran ranOf(const Outcome& outcome) {
  return {.out = outcome.out,
          .err = outcome.err,
          .status = outcome.exitStatus,
          .signal = outcome.signal};
}

// Not `return {count, byte}`: braces would make a string of those two chars.
std::string repeated(std::size_t count, char byte) {
  std::string bytes(count, byte);
  return bytes;
}

std::string difference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return "";
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  std::ostringstream text;
  text << "got " << actual.size() << " bytes, want " << expected.size()
       << "; first difference at byte " << at;
  auto byteAt = [](const std::string& bytes, std::size_t i) -> std::string {
    if (i >= bytes.size()) return "end";
    const auto byte = static_cast<unsigned char>(bytes[i]);
    return {"0123456789abcdef"[byte >> 4U], "0123456789abcdef"[byte & 15U]};
  };
  text << " (got " << byteAt(actual, at) << ", want " << byteAt(expected, at) << ")";
  return text.str();
}

std::filesystem::path findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path == nullptr ? "" : path);
  for (std::string directory; std::getline(directories, directory, ':');) {
    std::filesystem::path candidate = std::filesystem::path(directory) / name;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string whyNoStrace() {
  if (runner() == Runner::kWine)
    return "under Wine: Windows' standard output is never non-blocking, so lineecho never waits";
  if (findOnPath("strace").empty()) return "strace is not installed (Debian's package strace)";
  return "";
}

Options underStrace(std::vector<std::string> straceArguments, Options options) {
  const std::vector<std::string> lineecho = lineechoCommand();
  straceArguments.insert(straceArguments.end(), lineecho.begin(), lineecho.end());
  options.arguments = std::move(straceArguments);
  if (kSanitized) options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  options.tool = findOnPath("strace");
  return options;
}

std::vector<std::string> pollInjection(const std::filesystem::path& trace,
                                       std::string_view injection) {
  return {"-qq",
          "-o",
          trace.string(),
          "-e",
          "trace=poll,ppoll",
          "-e",
          "inject=poll,ppoll:" + std::string(injection)};
}

// The pollfd is poked as this process lays it out: the one traced is
// lineecho, built for this machine, or the emulator that makes its calls,
// which runs here.
std::string pollAnswering(short events) {
  const pollfd answer{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = events};
  std::array<unsigned char, sizeof answer> bytes{};
  std::memcpy(bytes.data(), &answer, sizeof answer);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4U]);
    hex.push_back(kDigits[byte & 0xfU]);
  }
  return "poke_exit=@arg1=" + hex;
}

std::string pollAnswerShown(short events) {
  std::string names;
  for (const auto& [event, name] : {std::pair{POLLERR, "POLLERR"}, std::pair{POLLHUP, "POLLHUP"}}) {
    if ((events & event) != 0) names.append(names.empty() ? "" : "|").append(name);
  }
  return "revents=" + names + "}]) (INJECTED";
}

std::string testNameOf(std::string_view rowName) {
  std::string name;
  bool gap = false;
  for (const char c : rowName) {
    if (c == '\'') continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

void LineechoFixture::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lineecho-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  dir_ = pattern;
}

void LineechoFixture::TearDown() {
  std::error_code ignored;
  std::filesystem::permissions(dir_ / "myFileIn.txt", std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

void LineechoFixture::writeInput(std::string_view bytes) const {
  writeFile(dir_ / "myFileIn.txt", bytes);
}

Outcome LineechoFixture::run(const Options& options) const {
  return lineecho_test::run(dir_, options);
}

void LineechoFixture::expectCopied(const Outcome& outcome, const std::string& input) {
  const lineecho_promises::Verdict verdict =
      lineecho_promises::judge(input, {}, ranOf(outcome), [](long long) { return ""; });
  EXPECT_TRUE(verdict) << verdict.reason;
}

void LineechoFixture::expectNotOpened(const Outcome& outcome) {
  const lineecho_promises::Verdict verdict =
      lineecho_promises::judge(std::nullopt, {}, ranOf(outcome), [](long long) { return ""; });
  EXPECT_TRUE(verdict) << verdict.reason;
  EXPECT_EQ(outcome.out.size(), 36U);
}

}  // namespace lineecho_test
