// The fault layer of lineecho_faults, the test build of lineecho.exe: the
// same main.cpp and io_win32.cpp, and this file, which at start-up points
// the program's imports of ReadFile, WriteFile, CloseHandle, GetStdHandle
// and the file-identity calls at wrappers of its own, by rewriting the
// program's import address table. Nothing else changes: the calls still go
// to Windows, unless a setting makes them fail, and the shipped lineecho.exe
// has none of this. It is the Windows side of the suite's fault file system
// (faultfs.cpp), with the same settings wherever Windows has the same idea,
// read from the environment and counted from the program's start; error
// values are Windows error codes, in decimal:
//
//   LINEECHO_FAULT_READ_EIO_AFTER=N   reads deliver the first N bytes, then
//                                     fail, as a failing disk does
//   LINEECHO_FAULT_READ_ERROR=E       ... with error E (ERROR_IO_DEVICE,
//                                     1117, unless set); ERROR_BROKEN_PIPE
//                                     (109) is how a pipe's writer ends it
//   LINEECHO_FAULT_WRITE_ZERO_AFTER=N  after N writes, each write on
//                                     standard output succeeds and takes no
//                                     bytes, as a faulty driver may
//   LINEECHO_FAULT_WRITE_ERROR_AFTER=N  writes take N bytes in all (the one
//                                     that crosses N is cut there), then
//                                     fail, as a filling disk does
//   LINEECHO_FAULT_WRITE_ERROR=E      ... with error E (ERROR_DISK_FULL,
//                                     112, unless set); ERROR_NO_DATA (232)
//                                     is a pipe whose reader has gone
//   LINEECHO_FAULT_WRITE_SHORT=K      each write takes at most K bytes
//   LINEECHO_FAULT_CLOSE=E            closing standard output fails with E
//   LINEECHO_FAULT_RANDOM=SEED        reads and writes are, by a generator
//                                     seeded with SEED, cut short, one in
//                                     four
// and what Windows has of its own:
//   LINEECHO_FAULT_FILE_ID=E          GetFileInformationByHandleEx fails
//                                     with E for FileIdInfo, as on file
//                                     systems without 128-bit file ids
//                                     (ERROR_INVALID_PARAMETER, 87), so
//                                     the identity comes from the fallback
//   LINEECHO_FAULT_FILE_ID_AFTER=N    ... after N such calls: 1 leaves
//                                     standard output's, the first, alone
//                                     and fails the input's
//   LINEECHO_FAULT_FILE_INFO=E        GetFileInformationByHandle, the
//                                     fallback, fails with E
//   LINEECHO_FAULT_STDOUT_HANDLE=H    GetStdHandle(STD_OUTPUT_HANDLE) gives
//                                     H: 0 for a process started without
//                                     standard output, as a window
//                                     program's child may be, or -1
//                                     (INVALID_HANDLE_VALUE)
// What faultfs.cpp has and Windows has not: an interrupted call (Windows
// has no signals to interrupt one, so no EINTR) and a refused write
// (standard output is never non-blocking there, so no EAGAIN and no wait).
//
// LINEECHO_FAULT_LOG=PATH gets one line a call, in faultfs.cpp's format:
// "read ASKED RESULT", "write ASKED RESULT" for standard output, "close
// RESULT" for standard output, and for the identity calls "fileid RESULT",
// "fileinfo RESULT", "filesize RESULT" (0 on success), and "stdout H
// injected" for each standard output handle replaced; a failure's RESULT is
// minus its error code, and a result made here ends with " injected".
//
// A guard ends the program when it cannot make progress, so that its test
// fails in seconds: kSpinLimit injected failures or empty writes in a row,
// or a log grown past kLogLimit lines. It logs "guard WHY" and ends the
// process with kGuardStatus.

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // Windows 8, as io_win32.cpp
#endif
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kSpinLimit = 10'000;
constexpr std::uint64_t kLogLimit = 2'000'000;  // lines
constexpr UINT kGuardStatus = 99;

long long setting(const char* name, long long otherwise = -1) {
  const char* value = std::getenv(name);
  return value == nullptr ? otherwise : std::strtoll(value, nullptr, 10);
}

struct Settings {
  long long readableBytes = setting("LINEECHO_FAULT_READ_EIO_AFTER");
  DWORD readError = static_cast<DWORD>(setting("LINEECHO_FAULT_READ_ERROR", ERROR_IO_DEVICE));
  long long writesBeforeZero = setting("LINEECHO_FAULT_WRITE_ZERO_AFTER");
  long long writableBytes = setting("LINEECHO_FAULT_WRITE_ERROR_AFTER");
  DWORD writeError = static_cast<DWORD>(setting("LINEECHO_FAULT_WRITE_ERROR", ERROR_DISK_FULL));
  long long shortWrite = setting("LINEECHO_FAULT_WRITE_SHORT");
  DWORD closeError = static_cast<DWORD>(setting("LINEECHO_FAULT_CLOSE", 0));
  long long seed = setting("LINEECHO_FAULT_RANDOM");
  DWORD fileIdError = static_cast<DWORD>(setting("LINEECHO_FAULT_FILE_ID", 0));
  long long fileIdsBeforeError = setting("LINEECHO_FAULT_FILE_ID_AFTER", 0);
  DWORD fileInfoError = static_cast<DWORD>(setting("LINEECHO_FAULT_FILE_INFO", 0));
  bool replacesOutput = std::getenv("LINEECHO_FAULT_STDOUT_HANDLE") != nullptr;
  long long outputHandle = setting("LINEECHO_FAULT_STDOUT_HANDLE", 0);
};

// Windows' own functions, found in kernel32.dll itself, so that the layer's
// calls never come back to its wrappers.
struct Real {
  decltype(&ReadFile) readFile;
  decltype(&WriteFile) writeFile;
  decltype(&CloseHandle) closeHandle;
  decltype(&GetStdHandle) getStdHandle;
  decltype(&GetFileInformationByHandleEx) getFileInformationByHandleEx;
  decltype(&GetFileInformationByHandle) getFileInformationByHandle;
  decltype(&GetFileSizeEx) getFileSizeEx;
  decltype(&CreateFileA) createFileA;
  decltype(&TerminateProcess) terminateProcess;
};

template <typename Function>
Function find(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

Real findReal() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return {find<decltype(&ReadFile)>(kernel, "ReadFile"),
          find<decltype(&WriteFile)>(kernel, "WriteFile"),
          find<decltype(&CloseHandle)>(kernel, "CloseHandle"),
          find<decltype(&GetStdHandle)>(kernel, "GetStdHandle"),
          find<decltype(&GetFileInformationByHandleEx)>(kernel, "GetFileInformationByHandleEx"),
          find<decltype(&GetFileInformationByHandle)>(kernel, "GetFileInformationByHandle"),
          find<decltype(&GetFileSizeEx)>(kernel, "GetFileSizeEx"),
          find<decltype(&CreateFileA)>(kernel, "CreateFileA"),
          find<decltype(&TerminateProcess)>(kernel, "TerminateProcess")};
}

// What the program has done so far, for the faults counted from its start.
struct State {
  std::uint64_t bytesRead = 0;
  std::uint64_t writes = 0;
  std::uint64_t bytesWritten = 0;
  long long fileIds = 0;  // FileIdInfo calls
  unsigned failuresInARow = 0;
  std::uint64_t random = 0;  // xorshift64 state
  std::uint64_t logLines = 0;
};

const Real real = findReal();
const Settings settings;
State state{.random = static_cast<std::uint64_t>(settings.seed) * 0x9E3779B97F4A7C15ULL + 1};
HANDLE logFile = INVALID_HANDLE_VALUE;

void log(const char* line) {
  ++state.logLines;
  if (logFile == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  real.writeFile(logFile, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
}

// Ends the program, which cannot make progress, and says why.
[[noreturn]] void guard(const char* why) {
  char line[160];
  static_cast<void>(std::snprintf(line, sizeof line, "guard %s\n", why));
  log(line);
  real.terminateProcess(GetCurrentProcess(), kGuardStatus);
  std::abort();  // not reached: TerminateProcess does not return for its own process
}

// Logs a call, keeping the error it left for the program; ends the program
// when it has spun or the log is full.
void logged(const char* name, long long asked, long long result, bool injected) {
  const DWORD error = GetLastError();
  char line[96];
  if (asked >= 0) {
    static_cast<void>(std::snprintf(line, sizeof line, "%s %lld %lld%s\n", name, asked, result,
                                    injected ? " injected" : ""));
  } else {
    static_cast<void>(
        std::snprintf(line, sizeof line, "%s %lld%s\n", name, result, injected ? " injected" : ""));
  }
  log(line);
  state.failuresInARow = injected && result <= 0 ? state.failuresInARow + 1 : 0;
  if (state.failuresInARow > kSpinLimit) guard("the same failure was retried without end");
  if (state.logLines > kLogLimit) guard("the call log is full");
  SetLastError(error);
}

// A failed call's result: FALSE, with `error` for GetLastError.
BOOL fails(const char* name, long long asked, DWORD error) {
  logged(name, asked, -static_cast<long long>(error), true);
  SetLastError(error);
  return FALSE;
}

// Logs a call that went to Windows, and returns its result.
BOOL passed(const char* name, long long asked, BOOL ok, DWORD count, bool injected) {
  if (!ok) {
    logged(name, asked, -static_cast<long long>(GetLastError()), false);
  } else {
    logged(name, asked, count, injected);
  }
  return ok;
}

std::uint64_t nextRandom() {
  state.random ^= state.random << 13U;
  state.random ^= state.random >> 7U;
  state.random ^= state.random << 17U;
  return state.random;
}

// Fewer bytes than `count`, at least one, for one call in four of the
// random pattern; `count` otherwise.
DWORD randomCut(DWORD count) {
  if (settings.seed < 0 || count <= 1 || nextRandom() % 4 != 0) return count;
  return 1 + static_cast<DWORD>(nextRandom() % (count - 1));
}

// Standard output as the program sees it.
HANDLE output() {
  if (!settings.replacesOutput) return real.getStdHandle(STD_OUTPUT_HANDLE);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle values Windows gives
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(settings.outputHandle));
}

HANDLE WINAPI getStdHandle(DWORD which) {
  if (which != STD_OUTPUT_HANDLE) return real.getStdHandle(which);
  if (settings.replacesOutput) logged("stdout", -1, settings.outputHandle, true);
  return output();
}

// The program reads one file, the input: every read is on it.
BOOL WINAPI readFile(HANDLE file, LPVOID into, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
  DWORD take = size;
  if (settings.readableBytes >= 0) {
    const std::uint64_t left = static_cast<std::uint64_t>(settings.readableBytes) - state.bytesRead;
    if (left == 0) {
      if (got != nullptr) *got = 0;
      return fails("read", size, settings.readError);
    }
    if (left < take) take = static_cast<DWORD>(left);
  }
  take = randomCut(take);
  DWORD count = 0;
  const BOOL ok = real.readFile(file, into, take, &count, overlapped);
  if (got != nullptr) *got = count;
  if (ok) state.bytesRead += count;
  return passed("read", size, ok, count, take != size);
}

BOOL WINAPI writeFile(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written,
                      LPOVERLAPPED overlapped) {
  if (file != output() || file == real.getStdHandle(STD_ERROR_HANDLE)) {
    return real.writeFile(file, bytes, size, written, overlapped);
  }
  if (written != nullptr) *written = 0;
  if (settings.writesBeforeZero >= 0 &&
      state.writes >= static_cast<std::uint64_t>(settings.writesBeforeZero)) {
    logged("write", size, 0, true);
    return TRUE;
  }
  DWORD take = size;
  if (settings.writableBytes >= 0) {
    const std::uint64_t left =
        static_cast<std::uint64_t>(settings.writableBytes) - state.bytesWritten;
    if (left == 0) return fails("write", size, settings.writeError);
    if (left < take) take = static_cast<DWORD>(left);
  }
  if (settings.shortWrite > 0 && static_cast<std::uint64_t>(settings.shortWrite) < take) {
    take = static_cast<DWORD>(settings.shortWrite);
  }
  take = randomCut(take);
  DWORD count = 0;
  const BOOL ok = real.writeFile(file, bytes, take, &count, overlapped);
  if (written != nullptr) *written = count;
  if (ok) {
    ++state.writes;
    state.bytesWritten += count;
  }
  return passed("write", size, ok, count, take != size);
}

// Only standard output's close is looked at: the input's loses nothing.
BOOL WINAPI closeHandle(HANDLE handle) {
  if (handle != output()) return real.closeHandle(handle);
  const BOOL ok = real.closeHandle(handle);
  if (settings.closeError != 0) return fails("close", -1, settings.closeError);
  return passed("close", -1, ok, 0, false);
}

BOOL WINAPI getFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID into,
                                         DWORD size) {
  if (kind == FileIdInfo && settings.fileIdError != 0 &&
      state.fileIds++ >= settings.fileIdsBeforeError) {
    return fails("fileid", -1, settings.fileIdError);
  }
  return passed("fileid", -1, real.getFileInformationByHandleEx(file, kind, into, size), 0, false);
}

BOOL WINAPI getFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION into) {
  if (settings.fileInfoError != 0) return fails("fileinfo", -1, settings.fileInfoError);
  return passed("fileinfo", -1, real.getFileInformationByHandle(file, into), 0, false);
}

BOOL WINAPI getFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  return passed("filesize", -1, real.getFileSizeEx(file, size), 0, false);
}

struct Wrapper {
  const char* name;
  void* function;
};

const Wrapper kWrappers[] = {
    {"ReadFile", reinterpret_cast<void*>(&readFile)},
    {"WriteFile", reinterpret_cast<void*>(&writeFile)},
    {"CloseHandle", reinterpret_cast<void*>(&closeHandle)},
    {"GetStdHandle", reinterpret_cast<void*>(&getStdHandle)},
    {"GetFileInformationByHandleEx", reinterpret_cast<void*>(&getFileInformationByHandleEx)},
    {"GetFileInformationByHandle", reinterpret_cast<void*>(&getFileInformationByHandle)},
    {"GetFileSizeEx", reinterpret_cast<void*>(&getFileSizeEx)},
};

// Points each of the program's imports named in kWrappers at its wrapper.
// Returns how many it pointed.
unsigned pointImports() {
  auto* const base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* const headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  unsigned pointed = 0;
  for (const auto* library =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    const auto* name =
        reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; name->u1.AddressOfData != 0; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      for (const Wrapper& wrapper : kWrappers) {
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), wrapper.name) != 0) continue;
        DWORD was = 0;
        VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &was);
        slot->u1.Function = reinterpret_cast<ULONG_PTR>(wrapper.function);
        VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, was, &was);
        ++pointed;
      }
    }
  }
  return pointed;
}

// Before main: opens the log and points the imports. A program that does
// not import every wrapped call would meet no fault there and pass its
// tests for nothing, so it is ended, saying so.
bool start() {
  if (const char* path = std::getenv("LINEECHO_FAULT_LOG")) {
    logFile = real.createFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  constexpr auto kWrapped = static_cast<unsigned>(sizeof kWrappers / sizeof kWrappers[0]);
  if (pointImports() != kWrapped) guard("the program does not import every call the layer wraps");
  return true;
}

[[maybe_unused]] const bool started = start();

}  // namespace
