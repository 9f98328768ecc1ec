// What the suite's two fault layers share, so that they cannot drift apart:
// the fault file system of Linux (faultfs.cpp, a FUSE server) and the fault
// layer of Windows (faults_win32.cpp, linked into lineecho_faults.exe and
// run under Wine). Here are their settings, one table for both, the rules
// that decide from them what each call takes or which error it gives
// (Process), the random generator, the guard that ends a program which
// cannot make progress, and the log's format: the one line a call that each
// layer writes and that FaultyDirectory::calls() reads back. Each layer
// makes its own system's calls in its own file, as the rules decide, and
// logs them; this header is standard C++ alone, for g++ on Linux and
// MinGW-w64's g++ alike, and fault_rules_test.cpp tests it on its own.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace lineecho_faults {

// --- Systems and their errors ------------------------------------------------

// The system a layer makes faults for.
enum class System { kPosix, kWindows };

// Which systems have a setting: where the system has the same idea.
enum class Systems { kEvery, kPosix, kWindows };

// An error as each system gives it: its errno, and Windows' error code.
struct Error {
  int posix = 0;
  unsigned long windows = 0;

  // The error as `system` gives it, as the settings and the log carry it.
  [[nodiscard]] constexpr long long on(System system) const {
    return system == System::kPosix ? posix : static_cast<long long>(windows);
  }
};

// Windows' error codes that the suite names: winerror.h's, which this
// header, standard C++ alone, cannot include. The one place they are
// written; the settings' defaults below, the tests and the promises name
// them from here.
inline constexpr long long kWindowsAccessDenied = 5;          // ERROR_ACCESS_DENIED
inline constexpr long long kWindowsInvalidHandle = 6;         // ERROR_INVALID_HANDLE
inline constexpr long long kWindowsInvalidParameter = 87;     // ERROR_INVALID_PARAMETER
inline constexpr long long kWindowsBrokenPipe = 109;          // ERROR_BROKEN_PIPE
inline constexpr long long kWindowsDiskFull = 112;            // ERROR_DISK_FULL
inline constexpr long long kWindowsInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr long long kWindowsNoData = 232;              // ERROR_NO_DATA
inline constexpr long long kWindowsNotConnected = 233;        // ERROR_PIPE_NOT_CONNECTED
inline constexpr long long kWindowsIoDevice = 1117;           // ERROR_IO_DEVICE
inline constexpr long long kWindowsQuota = 1295;              // ERROR_DISK_QUOTA_EXCEEDED
// A code with the customer bit, for which Windows has no text.
inline constexpr long long kWindowsTextless = 0x20001234;

// The errors that the settings give unless told another.
inline constexpr Error kDeviceError{EIO, kWindowsIoDevice};
inline constexpr Error kDiskFull{ENOSPC, kWindowsDiskFull};

// --- Settings ---------------------------------------------------------------

enum class Setting : std::size_t {
  kReadEioAfter,
  kReadError,
  kWriteZeroAfter,
  kWriteErrorAfter,
  kWriteError,
  kWriteShort,
  kWriteAgain,
  kClose,
  kRandom,
  kFileId,
  kFileIdAfter,
  kFileInfo,
  kStdoutHandle,
  kVolumeSerial,
  kInputVolumeSerial,
  kInputFileIdHigh,
  kErrorTextLength,
  kNthRead,
  kNthWrite,
  kNthClose,
  kNthError,
  kNthTakes,
};

// A row of the table below, its fields in the order it is written. For
// 32-bit Windows, where a long long is aligned to 8 bytes and a pointer is
// 4, that leaves 8 bytes of padding in each row, which cost nothing that
// matters.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct SettingRow {
  Setting setting;
  const char* name;  // the environment variable
  Systems systems;
  long long posixDefault;    // when it is not set: none of its faults, unless said
  long long windowsDefault;  // the same on Windows
  const char* meaning;
};

// Every setting, read from the environment and counted from each process's
// first call. Errors are errno values on POSIX and Windows error codes, in
// decimal, on Windows. Windows has no signal to interrupt a call (no EINTR)
// and its standard output is never non-blocking (no EAGAIN, no wait).
inline constexpr SettingRow kSettings[] = {
    {Setting::kReadEioAfter, "LINEECHO_FAULT_READ_EIO_AFTER", Systems::kEvery, -1, -1,
     "=N: reads of myFileIn.txt deliver its first N bytes, then fail, as a failing disk does: "
     "with EIO on POSIX, with LINEECHO_FAULT_READ_ERROR on Windows"},
    {Setting::kReadError, "LINEECHO_FAULT_READ_ERROR", Systems::kWindows, kDeviceError.posix,
     kDeviceError.windows,
     "=E: ... with error E (ERROR_IO_DEVICE unless set); ERROR_BROKEN_PIPE is how a pipe's "
     "writer ends it"},
    {Setting::kWriteZeroAfter, "LINEECHO_FAULT_WRITE_ZERO_AFTER", Systems::kEvery, -1, -1,
     "=N: after N writes, each write on standard output takes no bytes and succeeds, as a "
     "faulty driver may"},
    {Setting::kWriteErrorAfter, "LINEECHO_FAULT_WRITE_ERROR_AFTER", Systems::kEvery, -1, -1,
     "=N: writes take N bytes in all (the one that crosses N is cut there), then fail, as a "
     "filling disk does"},
    {Setting::kWriteError, "LINEECHO_FAULT_WRITE_ERROR", Systems::kEvery, kDiskFull.posix,
     kDiskFull.windows,
     "=E: ... with error E (ENOSPC, or ERROR_DISK_FULL, unless set); on Windows ERROR_NO_DATA "
     "is a pipe whose reader has gone"},
    {Setting::kWriteShort, "LINEECHO_FAULT_WRITE_SHORT", Systems::kEvery, -1, -1,
     "=K: each write takes at most K bytes"},
    {Setting::kWriteAgain, "LINEECHO_FAULT_WRITE_AGAIN", Systems::kPosix, 0, 0,
     "=K: each write is refused with EAGAIN K times before it is taken, as a full non-blocking "
     "output is; poll answers that it can be written"},
    {Setting::kClose, "LINEECHO_FAULT_CLOSE", Systems::kEvery, 0, 0,
     "=E: closing standard output fails with error E, as NFS and quotas report lost bytes only "
     "then"},
    {Setting::kRandom, "LINEECHO_FAULT_RANDOM", Systems::kEvery, -1, -1,
     "=SEED: by a generator seeded with SEED, reads and writes are cut short, and on POSIX also "
     "interrupted (EINTR) or, for writes, refused (EAGAIN); on Windows one call in four is cut"},
    {Setting::kFileId, "LINEECHO_FAULT_FILE_ID", Systems::kWindows, 0, 0,
     "=E: GetFileInformationByHandleEx fails with E for FileIdInfo, as on file systems without "
     "128-bit file ids (ERROR_INVALID_PARAMETER), so the identity comes from the fallback"},
    {Setting::kFileIdAfter, "LINEECHO_FAULT_FILE_ID_AFTER", Systems::kWindows, 0, 0,
     "=N: ... after N such calls: 1 leaves standard output's, the first, alone and fails the "
     "input's"},
    {Setting::kFileInfo, "LINEECHO_FAULT_FILE_INFO", Systems::kWindows, 0, 0,
     "=E: GetFileInformationByHandle, the fallback, fails with E"},
    {Setting::kStdoutHandle, "LINEECHO_FAULT_STDOUT_HANDLE", Systems::kWindows, 0, 0,
     "=H: GetStdHandle(STD_OUTPUT_HANDLE) gives H: 0 for a process started without standard "
     "output, as a window program's child may be, or -1 (INVALID_HANDLE_VALUE)"},
    {Setting::kVolumeSerial, "LINEECHO_FAULT_VOLUME_SERIAL", Systems::kWindows, 0, 0,
     "=N: every file's handle tells volume serial N, through FileIdInfo and the fallback alike, "
     "as Windows tells an inherited handle's volume; Wine tells 0 for one, and fails the "
     "fallback on it, which the layer then answers from FileIdInfo and FileBasicInfo"},
    {Setting::kInputVolumeSerial, "LINEECHO_FAULT_INPUT_VOLUME_SERIAL", Systems::kWindows, 0, 0,
     "=M: ... but the handles other than standard output's, the input's, tell M: the same file "
     "ids, on another volume"},
    {Setting::kInputFileIdHigh, "LINEECHO_FAULT_INPUT_FILE_ID_HIGH", Systems::kWindows, 0, 0,
     "=X: the input's 128-bit FileIdInfo id has X as its upper 64 bits, as ReFS may give two "
     "files ids that differ only there"},
    {Setting::kErrorTextLength, "LINEECHO_FAULT_ERROR_TEXT_LENGTH", Systems::kWindows, 0, 0,
     "=N: FormatMessageA gives each system text as one of N bytes, line break included, as "
     "Windows' longest texts are (longText); as Windows does, it fails with "
     "ERROR_INSUFFICIENT_BUFFER where the buffer it is given cannot hold that text and a NUL"},
    {Setting::kNthRead, "LINEECHO_FAULT_NTH_READ", Systems::kEvery, 0, 0,
     "=N: the Nth read of myFileIn.txt, counted from 1, meets the fault of "
     "LINEECHO_FAULT_NTH_ERROR or LINEECHO_FAULT_NTH_TAKES, whatever else is set"},
    {Setting::kNthWrite, "LINEECHO_FAULT_NTH_WRITE", Systems::kEvery, 0, 0,
     "=N: ... the Nth write on standard output"},
    {Setting::kNthClose, "LINEECHO_FAULT_NTH_CLOSE", Systems::kEvery, 0, 0,
     "=N: ... the Nth close of standard output"},
    {Setting::kNthError, "LINEECHO_FAULT_NTH_ERROR", Systems::kEvery, kDeviceError.posix,
     kDeviceError.windows,
     "=E: that call fails with error E (EIO, or ERROR_IO_DEVICE, unless set)"},
    {Setting::kNthTakes, "LINEECHO_FAULT_NTH_TAKES", Systems::kEvery, -1, -1,
     "=K: rather than failing, that call takes at most K bytes and succeeds: 0 a write that "
     "takes nothing, 1 a short write"},
};

inline constexpr std::size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

// Where the Windows layer writes its log; faultfs is given its log's path.
inline constexpr const char* kLogSetting = "LINEECHO_FAULT_LOG";

[[nodiscard]] constexpr bool has(Systems systems, System system) {
  return systems == Systems::kEvery || (systems == Systems::kPosix) == (system == System::kPosix);
}

// The row of the setting `name`, which `system` has; none if there is no
// such setting there.
[[nodiscard]] constexpr const SettingRow* find(std::string_view name, System system) {
  const SettingRow* const found =
      std::find_if(std::begin(kSettings), std::end(kSettings), [&](const SettingRow& setting) {
        return setting.name == name && has(setting.systems, system);
      });
  return found == std::end(kSettings) ? nullptr : found;
}

// The settings of this process's environment, as `system` has them.
class Settings {
 public:
  explicit Settings(System system)
      : Settings(system, [](const char* name) { return std::getenv(name); }) {}

  // The settings that `lookup(name)` gives, as the environment does: the
  // value, or nullptr where the setting is not given.
  template <typename Lookup>
  Settings(System system, Lookup lookup) {
    for (std::size_t i = 0; i < kSettingCount; ++i) {
      const SettingRow& setting = kSettings[i];
      const char* value = has(setting.systems, system) ? lookup(setting.name) : nullptr;
      given_[i] = value != nullptr;
      values_[i] = value != nullptr           ? std::strtoll(value, nullptr, 10)
                   : system == System::kPosix ? setting.posixDefault
                                              : setting.windowsDefault;
    }
  }

  [[nodiscard]] long long operator[](Setting setting) const {
    return values_[static_cast<std::size_t>(setting)];
  }
  [[nodiscard]] bool given(Setting setting) const {
    return given_[static_cast<std::size_t>(setting)];
  }

 private:
  std::array<long long, kSettingCount> values_{};
  std::array<bool, kSettingCount> given_{};
};

// The table is in the order of Setting, so that a setting's place in it is
// its place in Settings' values.
static_assert([] {
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (static_cast<std::size_t>(kSettings[i].setting) != i) return false;
  }
  return true;
}());

// --- Long error texts ---------------------------------------------------------

// The text of `into.size()` bytes that LINEECHO_FAULT_ERROR_TEXT_LENGTH
// makes of Windows' own `text` (without its line break), as long as
// Windows' longest: `text`, then a space and `text` again, and so on, cut
// two bytes short of the end, then Windows' line break, "\r\n". Made in
// place, without allocating, for the layer makes it inside the program's
// own call.
inline void longText(std::string_view text, std::span<char> into) {
  constexpr std::string_view kLineBreak = "\r\n";
  for (std::size_t i = 0; i < into.size(); ++i) {
    const std::size_t at = i % (text.size() + 1);
    into[i] = at < text.size() ? text[at] : ' ';
  }
  if (into.size() >= kLineBreak.size()) {
    std::copy(kLineBreak.begin(), kLineBreak.end(), into.end() - kLineBreak.size());
  }
}

// --- The random pattern's generator -----------------------------------------

// xorshift64, seeded from LINEECHO_FAULT_RANDOM; each process has its own,
// from its first call, so that a seed gives the same pattern every run.
class Generator {
 public:
  explicit Generator(long long seed)
      : state_{static_cast<std::uint64_t>(seed) * 0x9E3779B97F4A7C15ULL + 1} {}

  std::uint64_t next() {
    state_ ^= state_ << 13U;
    state_ ^= state_ >> 7U;
    state_ ^= state_ << 17U;
    return state_;
  }

  // Fewer bytes than `count`, at least one; `count` itself when it is 0 or
  // 1, without drawing.
  template <typename Count>
  Count cut(Count count) {
    if (count <= 1) return count;
    return static_cast<Count>(1 + next() % static_cast<std::uint64_t>(count - 1));
  }

 private:
  std::uint64_t state_;
};

// --- The log ------------------------------------------------------------------

// The calls, as the log names them. A read's and a write's line carry the
// count asked for before the result; the others' carry the result alone.
namespace calls {
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kPoll = "poll";
inline constexpr std::string_view kClose = "close";
// Windows' alone: a write on standard error, which the program makes
// itself (the fault file system serves standard output alone), the identity
// calls (0 on success) and standard output's handle replaced (the handle,
// as a number).
inline constexpr std::string_view kErrorWrite = "stderr-write";
inline constexpr std::string_view kFileId = "fileid";
inline constexpr std::string_view kFileInfo = "fileinfo";
inline constexpr std::string_view kFileSize = "filesize";
inline constexpr std::string_view kStdout = "stdout";
}  // namespace calls

inline constexpr std::string_view kGuard = "guard";
inline constexpr std::string_view kInjected = "injected";

[[nodiscard]] constexpr bool hasAsked(std::string_view name) {
  return name == calls::kRead || name == calls::kWrite || name == calls::kErrorWrite;
}

// One line of the log, ended by a line break, made without allocating
// (the Windows layer writes it from inside the program's own calls):
//   "NAME ASKED RESULT", for reads and writes, or "NAME RESULT", then
//   " injected" when the layer made the result; a failure's RESULT is minus
//   its error
//   "guard WHY", when the guard ended the program
// Longer names or reasons are cut to fit.
class LogLine {
 public:
  LogLine(std::string_view name, long long asked, long long result, bool injected) {
    append(name);
    if (hasAsked(name)) append(' ', asked);
    append(' ', result);
    if (injected) append(" ").append(kInjected);
    end();
  }

  [[nodiscard]] static LogLine guard(std::string_view why) {
    LogLine line;
    line.append(kGuard).append(" ").append(why).end();
    return line;
  }

  [[nodiscard]] std::string_view text() const { return {bytes_.data(), size_}; }

 private:
  LogLine() = default;

  LogLine& append(std::string_view text) {
    for (const char byte : text) {
      if (size_ + 1 < bytes_.size()) bytes_[size_++] = byte;
    }
    return *this;
  }

  void append(char separator, long long number) {
    std::array<char, 24> digits{};  // enough for any long long
    const std::to_chars_result written =
        std::to_chars(digits.data(), digits.data() + digits.size(), number);
    append(std::string_view{&separator, 1});
    append(std::string_view{digits.data(), static_cast<std::size_t>(written.ptr - digits.data())});
  }

  void end() { bytes_[size_++] = '\n'; }  // append leaves room for it

  std::array<char, 192> bytes_{};
  std::size_t size_ = 0;
};

// One call, as a layer logged it.
struct Call {
  std::string name;       // one of calls::
  long long asked = -1;   // the count asked for, for reads and writes
  long long result = 0;   // the count, or minus the error
  bool injected = false;  // the layer made the result
};

namespace parsing {

// The next space-separated word of `line`, taken off it.
[[nodiscard]] inline std::string_view word(std::string_view& line) {
  const std::size_t end = line.find(' ');
  const std::string_view taken = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return taken;
}

[[nodiscard]] inline bool number(std::string_view text, long long& into) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace parsing

// A call's line (without its line break), read back; none for a guard's
// line or a line not in LogLine's format.
[[nodiscard]] inline std::optional<Call> parseCall(std::string_view line) {
  Call call;
  call.name = parsing::word(line);
  if (call.name.empty() || call.name == kGuard) return std::nullopt;
  if (hasAsked(call.name) && !parsing::number(parsing::word(line), call.asked)) return std::nullopt;
  if (!parsing::number(parsing::word(line), call.result)) return std::nullopt;
  call.injected = parsing::word(line) == kInjected;
  return call;
}

// Why the guard ended the program, from its line; none for any other line.
[[nodiscard]] inline std::optional<std::string_view> guardReason(std::string_view line) {
  if (!line.starts_with(kGuard) || !line.substr(kGuard.size()).starts_with(' ')) {
    return std::nullopt;
  }
  return line.substr(kGuard.size() + 1);
}

// --- The guard ----------------------------------------------------------------

// A program that cannot make progress is ended, so that its test fails in
// seconds rather than at its time limit: after kSpinLimit failures made here
// in a row, as many polls with no write between, a write after a refusal
// (EAGAIN) with no poll between, a write after more bytes were written than
// were read and kWriteSlack more, or a log grown past kLogLimit lines. The
// layer then logs LogLine::guard(why) and ends the program.
inline constexpr unsigned kSpinLimit = 10'000;
inline constexpr std::uint64_t kLogLimit = 2'000'000;  // lines
// The status the Windows layer ends the program with, having no signal to
// end it by; faultfs ends it by SIGKILL.
inline constexpr int kWindowsGuardStatus = 99;
// A copy writes what it read and a line break or, where it read nothing, a
// message of a few dozen bytes: never this much more than it read. Small,
// so that a copy that writes the same byte again and again is ended after
// a few dozen writes, even where each is traced.
inline constexpr std::uint64_t kWriteSlack = 64;  // bytes

namespace why {
inline constexpr const char* kRetried = "the same failure was retried without end";
inline constexpr const char* kPolled = "polled without end";
inline constexpr const char* kDidNotWait =
    "wrote again after EAGAIN without waiting for the output";
inline constexpr const char* kLogFull = "the call log is full";
inline constexpr const char* kWroteMore = "wrote more bytes than it read";
// The fault file system's alone, which holds the input: the bytes of a
// write that are not the copy's at their place, the input's or past its end
// its one line break, are written by a copy that has gone wrong and may
// never end.
inline constexpr const char* kWroteOther = "wrote other bytes than the input's at their place";
// Windows' alone: the layer wraps calls in the program's imports, and a
// program that does not import one would meet no fault there.
inline constexpr const char* kNotWrapped = "the program does not import every call the layer wraps";
}  // namespace why

// What one program has done that the guard looks at. Each check returns why
// the program is to be ended, or nullptr.
class Guard {
 public:
  // After each call logged. A failure is a negative result made here, or a
  // read or write made here that moved nothing.
  [[nodiscard]] const char* logged(std::string_view name, long long result, bool injected) {
    const bool failed = injected && (result < 0 || (result == 0 && hasAsked(name)));
    failuresInARow_ = failed ? failuresInARow_ + 1 : 0;
    return failuresInARow_ > kSpinLimit ? why::kRetried : nullptr;
  }

  // Before a write is looked at.
  [[nodiscard]] const char* writing() {
    if (mustPoll_) return why::kDidNotWait;
    if (wroteMore_) return why::kWroteMore;
    pollsInARow_ = 0;
    return nullptr;
  }

  // After a write: `written` bytes written so far, `read` read.
  void wrote(std::uint64_t written, std::uint64_t read) {
    wroteMore_ = written > read + kWriteSlack;
  }

  // A write refused with EAGAIN: the program must wait before the next.
  void refused() { mustPoll_ = true; }

  // A poll of standard output; `forWriting` when it waited to write.
  [[nodiscard]] const char* polled(bool forWriting) {
    if (forWriting) mustPoll_ = false;
    return ++pollsInARow_ > kSpinLimit ? why::kPolled : nullptr;
  }

 private:
  unsigned failuresInARow_ = 0;
  unsigned pollsInARow_ = 0;
  bool mustPoll_ = false;   // refused, and not polled since
  bool wroteMore_ = false;  // more written than read and the slack
};

// The log's length, shared by every program that writes to it.
class LogLength {
 public:
  void add() { ++lines_; }
  [[nodiscard]] const char* check() const { return lines_ > kLogLimit ? why::kLogFull : nullptr; }

 private:
  std::uint64_t lines_ = 0;
};

// --- The rules ----------------------------------------------------------------

// What the layer does with one read or write of the program's: fail it
// with `error`, or make it succeed taking nothing, without the system's
// call; or make the system's call with `take` bytes, the count asked for or
// fewer (a cut).
struct Decision {
  long long error = 0;        // made here: the call fails with it
  bool takesNothing = false;  // made here: the call takes no bytes and succeeds
  std::uint64_t take = 0;     // otherwise: the count the system's call is given

  [[nodiscard]] bool made() const { return error != 0 || takesNothing; }
  // Whether the result is the layer's: made, or the system's call cut.
  [[nodiscard]] bool injected(std::uint64_t asked) const { return made() || take != asked; }
};

// One program's faults: the settings' rules, for `system`'s errors, and
// what the program has done so far that they count. Each layer asks it
// before a call of the program's (read(), write(), closeError()), makes the
// call as decided, tells it what the system's call moved (readDone(),
// written()), and logs the result. Everything here is pure: no call of any
// system's is made.
class Process {
 public:
  Process(const Settings& settings, System system)
      : settings_{&settings}, system_{system}, random_{settings[Setting::kRandom]} {}

  // A read of the input of `asked` bytes.
  [[nodiscard]] Decision read(std::uint64_t asked) {
    if (const std::optional<Decision> nth = nthCall(Setting::kNthRead, reads_, asked)) return *nth;
    Decision decision{.take = asked};
    if (const long long readable = setting(Setting::kReadEioAfter); readable >= 0) {
      const std::uint64_t left = static_cast<std::uint64_t>(readable) - bytesRead_;
      if (left == 0) return fail(setting(Setting::kReadError));
      decision.take = std::min(decision.take, left);
    }
    return randomly(decision, false);
  }
  void readDone(std::uint64_t got) { bytesRead_ += got; }

  // A write of `asked` bytes on standard output. A refusal (EAGAIN),
  // whichever setting makes it, is told to the guard: the program must wait
  // before it writes again.
  [[nodiscard]] Decision write(std::uint64_t asked) {
    const Decision decision = writeBySettings(asked);
    if (system_ == System::kPosix && decision.error == EAGAIN) guard.refused();
    return decision;
  }
  // What the settings make of that write, before the guard is told: the
  // layers call write().
  [[nodiscard]] Decision writeBySettings(std::uint64_t asked) {
    if (const std::optional<Decision> nth = nthCall(Setting::kNthWrite, writeCalls_, asked)) {
      return *nth;
    }
    Decision decision{.take = asked};
    if (const long long zeroAfter = setting(Setting::kWriteZeroAfter);
        zeroAfter >= 0 && writes_ >= static_cast<std::uint64_t>(zeroAfter)) {
      return Decision{.takesNothing = true};
    }
    if (refusedInARow_ < setting(Setting::kWriteAgain)) {
      ++refusedInARow_;
      return fail(EAGAIN);
    }
    if (const long long writable = setting(Setting::kWriteErrorAfter); writable >= 0) {
      const std::uint64_t left = static_cast<std::uint64_t>(writable) - bytesWritten_;
      if (left == 0) return fail(setting(Setting::kWriteError));
      decision.take = std::min(decision.take, left);
    }
    if (const long long most = setting(Setting::kWriteShort); most > 0) {
      decision.take = std::min(decision.take, static_cast<std::uint64_t>(most));
    }
    return randomly(decision, true);
  }
  // A write that went to the system and took `count` bytes.
  void written(std::uint64_t count) {
    ++writes_;
    refusedInARow_ = 0;
    bytesWritten_ += count;
    guard.wrote(bytesWritten_, bytesRead_);
  }

  // The error that closing standard output gives, or 0 when it is the
  // system's to say. Asked once for each close.
  [[nodiscard]] long long closeError() {
    if (const std::optional<Decision> nth = nthCall(Setting::kNthClose, closes_, 0)) {
      return nth->error;
    }
    return std::max(setting(Setting::kClose), 0LL);
  }

  // The guard of this program (above), which write() tells of each refusal
  // and written() of the bytes written.
  Guard guard;

 private:
  [[nodiscard]] long long setting(Setting which) const { return (*settings_)[which]; }

  [[nodiscard]] static Decision fail(long long error) { return Decision{.error = error}; }

  // The call that `made` counts, one more of its kind, when it is the one
  // that `which` names: it fails with LINEECHO_FAULT_NTH_ERROR, or where
  // LINEECHO_FAULT_NTH_TAKES is set takes at most that many of the `asked`
  // bytes. None for any other call.
  [[nodiscard]] std::optional<Decision> nthCall(Setting which, std::uint64_t& made,
                                                std::uint64_t asked) const {
    const long long nth = setting(which);
    if (++made != static_cast<std::uint64_t>(nth) || nth <= 0) return std::nullopt;
    const long long takes = setting(Setting::kNthTakes);
    if (takes < 0) return fail(setting(Setting::kNthError));
    if (takes == 0) return Decision{.takesNothing = true};
    return Decision{.take = std::min(asked, static_cast<std::uint64_t>(takes))};
  }

  // The random pattern, given its seed. On POSIX, of eight calls, two are
  // interrupted (EINTR), two cut, and a write may be refused (EAGAIN); on
  // Windows, which has neither, one call in four of more than a byte is cut.
  [[nodiscard]] Decision randomly(Decision decision, bool mayRefuse) {
    if (setting(Setting::kRandom) < 0) return decision;
    if (system_ == System::kWindows) {
      if (decision.take > 1 && random_.next() % 4 == 0) decision.take = random_.cut(decision.take);
      return decision;
    }
    switch (random_.next() % 8) {
      case 0:
      case 1:
        return fail(EINTR);
      case 2:
      case 3:
        decision.take = random_.cut(decision.take);
        return decision;
      case 4:
        return mayRefuse ? fail(EAGAIN) : decision;
      default:
        return decision;
    }
  }

  const Settings* settings_;
  System system_;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t reads_ = 0;       // the calls, each counted by nthCall
  std::uint64_t writeCalls_ = 0;  // the calls, whether they reached the system or not
  std::uint64_t closes_ = 0;
  std::uint64_t writes_ = 0;  // the writes that reached the system
  std::uint64_t bytesWritten_ = 0;
  long long refusedInARow_ = 0;
  Generator random_;
};

}  // namespace lineecho_faults
