#include "faults/faulty_directory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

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
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  appendPointers(settingWords, envp);
  envp.push_back(nullptr);
  const fs::path said = fs::path(log).replace_extension(".err");

  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  const int errors = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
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

}  // namespace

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
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      return std::string("cannot use /dev/fuse: ") + std::strerror(errno);
    if (std::string reason = ownMountNamespace(); !reason.empty()) return reason;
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

FaultyDirectory::FaultyDirectory(const fs::path& where, const std::vector<std::string>& settings)
    // Under Wine the layer is in lineecho itself: the directory is a plain
    // one, and the settings go to lineecho's environment.
    : files_(where / (runner() == Runner::kWine ? "mount" : "files")),
      mount_(where / "mount"),
      log_(where / "calls.log") {
  fs::remove_all(files_);
  fs::create_directories(files_);
  fs::create_directories(mount_);
  writeFile(log_, "");
  if (runner() == Runner::kWine) {
    settings_ = settings;
    settings_.push_back("LINEECHO_FAULT_LOG=" + log_.string());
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
  options.output = Output::kFile;
  options.outputFile = mount_ / "output";
  options.timeLimit = std::min(options.timeLimit, kTimeLimit);
  if (runner() == Runner::kWine) {
    options.program = kFaultLayerPath;
    options.environment.insert(options.environment.end(), settings_.begin(), settings_.end());
  }
  Outcome outcome = lineecho_test::run(mount_, options);
  std::istringstream lines(readFile(log_));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("guard ")) outcome.err += "faults: " + line.substr(6) + "\n";
  }
  return outcome;
}

std::vector<Call> FaultyDirectory::calls() const {
  std::vector<Call> calls;
  std::istringstream lines(readFile(log_));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Call call;
    words >> call.name;
    if (call.name == "guard") continue;
    if (call.name == "read" || call.name == "write") words >> call.asked;
    words >> call.result;
    std::string mark;
    call.injected = (words >> mark) && mark == "injected";
    calls.push_back(call);
  }
  return calls;
}

}  // namespace lineecho_test
