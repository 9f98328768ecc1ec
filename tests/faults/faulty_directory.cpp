#include "faults/faulty_directory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;

// A lineecho that stops making progress on the file system fails its test
// by then; the guard ends one that spins long before.
constexpr std::chrono::seconds kTimeLimit{15};
constexpr std::chrono::seconds kServerStart{10};

// Starts the file system server for `files` at `mount`, logging to `log`,
// and waits until it has mounted. Returns its process, or -1 with `error`
// set to what it said.
pid_t startServer(const fs::path& files, const fs::path& mount, const fs::path& log,
                  const std::vector<std::string>& settings, std::string& error) {
  std::vector<std::string> words{kFaultFsPath, files.string(), mount.string(), log.string()};
  std::vector<char*> argv;
  appendPointers(words, argv);
  argv.push_back(nullptr);
  std::vector<std::string> settingWords = settings;
  const std::vector<char*> envp = childEnvironment(settingWords);
  const fs::path said = fs::path(log).replace_extension(".err");

  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  const int errors = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (errors < 0) {
    // Said now: the server, without its standard error, would never start.
    const int cause = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::system_error(cause, std::generic_category(), "open " + said.string());
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that dies, killed at its time limit, takes its servers with
    // it, and so its mount namespace and their mounts.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(ready[1], STDOUT_FILENO) >= 0 && ::dup2(errors, STDERR_FILENO) >= 0) {
      ::execve(argv[0], argv.data(), envp.data());
    }
    ::_exit(127);
  }
  ::close(ready[1]);
  ::close(errors);
  std::string got;
  pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + kServerStart;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&wait, 1, 100) <= 0) continue;
    char chunk[64];
    const ssize_t count = ::read(ready[0], chunk, sizeof chunk);
    if (count <= 0) break;
    got.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(ready[0]);
  if (pid > 0 && got == "ready\n") return pid;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  error = readFile(said);
  if (error.empty()) error = "it said nothing, and did not start";
  while (!error.empty() && error.back() == '\n') error.pop_back();
  return -1;
}

// Why this process cannot open /dev/fuse, which every FUSE mount needs,
// and what would let it, or empty when it can.
std::string whyNoFuseDevice() {
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse >= 0) {
    ::close(fuse);
    return "";
  }
  const int error = errno;
  std::string why = std::string("cannot open /dev/fuse: ") + std::strerror(error);
  if (error == ENOENT || error == ENODEV || error == ENXIO)
    return why + " (`modprobe fuse` as root loads FUSE, which makes it)";
  struct stat device = {};
  if (error == EACCES && ::stat("/dev/fuse", &device) == 0) {
    char mode[8];
    static_cast<void>(std::snprintf(mode, sizeof mode, "%04o", device.st_mode & 07777U));
    return why + "; it is mode " + mode + " (`chmod 0666 /dev/fuse` as root lets every user " +
           "open it, as Debian's udev rule sets it)";
  }
  return why;
}

}  // namespace

lineecho_faults::System faultSystem() {
  return runner() == Runner::kWine ? lineecho_faults::System::kWindows
                                   : lineecho_faults::System::kPosix;
}

std::string whyNoFaults() {
  static const std::string why = []() -> std::string {
    if (runner() == Runner::kWine) {
      if (std::string_view{kFaultLayerPath}.empty())
        return "under Wine, and the build made no lineecho_faults, the fault layer's lineecho";
      if (!fs::exists(kFaultLayerPath))
        return std::string("under Wine, and the fault layer's lineecho is missing: ") +
               kFaultLayerPath;
      return "";
    }
    if (std::string_view{kFaultFsPath}.empty())
      return "the suite was built without libfuse3 (libfuse3-dev), so it has no fault file system";
    // Both are said where both are missing, since either alone would not do.
    std::string reason = whyNoFuseDevice();
    if (std::string mounts = ownMountNamespace(); !mounts.empty())
      reason += (reason.empty() ? "" : "; and ") + mounts;
    if (!reason.empty()) return reason;
    // A first mount shows whether this machine lets the test mount at all.
    std::string pattern = (fs::temp_directory_path() / "lineecho-faults-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::strerror(errno);
    std::string error;
    try {
      const FaultyDirectory trial(pattern, {});
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return error;
  }();
  return why;
}

fs::path windowsWriter(std::string& why) {
  if (runner() != Runner::kWine) return {};
  if (std::string_view{kFaultLayerPath}.empty()) {
    why = "under Wine, and the build made no lineecho_faults, beside which lineecho_writer is made";
    return {};
  }
  fs::path writer = fs::path(kFaultLayerPath).parent_path() / "lineecho_writer.exe";
  if (!fs::exists(writer)) {
    why = "under Wine, and the Windows writer is missing: " + writer.string();
    return {};
  }
  return writer;
}

std::string windowsErrorText(unsigned long code, std::string& why) {
  static std::map<unsigned long, std::string> known;
  if (const auto found = known.find(code); found != known.end()) return found->second;
  const fs::path writer = windowsWriter(why);
  if (writer.empty()) return {};
  const Outcome said =
      run(fs::current_path(), {.arguments = {"--text", std::to_string(code)}, .program = writer});
  if (said.exitStatus != 0) {
    why = "lineecho_writer cannot say the text of error " + std::to_string(code) + ": " + said.out;
    return {};
  }
  std::string text = said.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  known.emplace(code, text);
  return text;
}

lineecho_promises::ErrorText errorTextHere() {
  if (runner() != Runner::kWine) {
    return [](long long error) { return std::string{std::strerror(static_cast<int>(error))}; };
  }
  return [](long long error) {
    std::string why;
    const std::string text = windowsErrorText(static_cast<unsigned long>(error), why);
    if (!why.empty()) throw std::runtime_error(why);
    return text.empty() ? std::string{"unknown error"} : text;
  };
}

FaultyDirectory::FaultyDirectory(const fs::path& where, const std::vector<std::string>& settings)
    // Under Wine the layer is in lineecho itself: the directory is a plain
    // one, and the settings go to lineecho's environment.
    : files_(where / (runner() == Runner::kWine ? "mount" : "files")),
      mount_(where / "mount"),
      log_(where / "calls.log") {
  const lineecho_faults::System system = faultSystem();
  const auto unknown =
      std::find_if(settings.begin(), settings.end(), [system](const std::string& setting) {
        return lineecho_faults::find(std::string_view{setting}.substr(0, setting.find('=')),
                                     system) == nullptr;
      });
  if (unknown != settings.end())
    throw std::invalid_argument("no fault layer here has the setting " + *unknown);
  fs::remove_all(files_);
  fs::create_directories(files_);
  fs::create_directories(mount_);
  writeFile(log_, "");
  if (runner() == Runner::kWine) {
    settings_ = settings;
    settings_.push_back(std::string(lineecho_faults::kLogSetting) + "=" + log_.string());
    return;
  }
  std::string error;
  server_ = startServer(files_, mount_, log_, settings, error);
  if (server_ < 0) throw std::runtime_error("cannot mount the fault file system: " + error);
}

FaultyDirectory::~FaultyDirectory() {
  if (server_ < 0) return;  // a plain directory, under Wine
  // The server unmounts on SIGTERM; one that does not is killed, and its
  // mount taken away by hand.
  ::kill(server_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
  while (::waitpid(server_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  ::umount2(mount_.c_str(), MNT_DETACH);
}

void FaultyDirectory::writeInput(std::string_view bytes) const {
  writeFile(files_ / "myFileIn.txt", bytes);
}

void FaultyDirectory::removeInput() const { fs::remove(files_ / "myFileIn.txt"); }

Outcome FaultyDirectory::run(Options options) const {
  fs::resize_file(log_, 0);
  if (options.output != Output::kAppendToInput) {
    options.output = Output::kFile;
    options.outputFile = mount_ / "output";
  }
  options.timeLimit = std::min(options.timeLimit, kTimeLimit);
  if (runner() == Runner::kWine) {
    if (options.program.empty()) options.program = kFaultLayerPath;
    options.environment.insert(options.environment.end(), settings_.begin(), settings_.end());
  }
  Outcome outcome = lineecho_test::run(mount_, options);
  std::istringstream lines(readFile(log_));
  for (std::string line; std::getline(lines, line);) {
    if (const auto why = lineecho_faults::guardReason(line)) {
      outcome.err += "faults: " + std::string(*why) + "\n";
    }
  }
  return outcome;
}

std::vector<Call> FaultyDirectory::calls() const {
  std::vector<Call> calls;
  std::istringstream lines(readFile(log_));
  for (std::string line; std::getline(lines, line);) {
    if (lineecho_faults::guardReason(line)) continue;
    std::optional<Call> call = lineecho_faults::parseCall(line);
    if (!call) throw std::runtime_error("the fault log has a line in no call's format: " + line);
    calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace lineecho_test
