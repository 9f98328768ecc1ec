// The fault layer of lineecho_faults, the test build of lineecho.exe: the same
// main.cpp and io_win32.cpp, and this file, which at start-up points the
// program's imports of ReadFile, WriteFile, CloseHandle, GetStdHandle, the
// file-identity calls and FormatMessageA at wrappers of its own, by rewriting
// the program's import address table. Nothing else changes: the calls still go
// to Windows, unless a setting makes them fail, and the shipped lineecho.exe
// has none of this. It is the Windows side of the suite's fault file system
// (faultfs.cpp): it takes fault_layer.h's settings that Windows has (the table
// there says which, and what each does), read from the environment and counted
// from the program's start, with Windows error codes, in decimal, for errors.
// What faultfs.cpp has and Windows has not: an interrupted call (Windows has no
// signals to interrupt one, so no EINTR) and a refused write (standard output
// is never non-blocking there, so no EAGAIN and no wait). What Windows has of
// its own: failing and faking the file-identity calls, replacing standard
// output's handle, and error texts as long as Windows' longest, of which Wine
// has none.
//
// fault_layer.h's rules (Process) decide what each read, write and close
// of standard output takes or which error it gives; the wrappers here make
// the call so and log it.
//
// LINEECHO_FAULT_LOG=PATH gets one line a call, in fault_layer.h's format
// (LogLine), as faultfs.cpp writes it: "read ASKED RESULT", "write ASKED
// RESULT" for standard output, "stderr-write ASKED RESULT" for standard
// error (never failed here), "close RESULT" for standard output, and for
// the identity calls "fileid RESULT", "fileinfo RESULT", "filesize RESULT"
// (0 on success), and "stdout H injected" for each standard output handle
// replaced; a failure's RESULT is minus its error code, and a result made
// or changed here ends with " injected".
//
// fault_layer.h's guard ends the program when it cannot make progress, so
// that its test fails in seconds: it logs "guard WHY" and ends the process
// with fault_layer.h's kWindowsGuardStatus.

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // Windows 8, as io_win32.cpp
#endif
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fault_layer.h"

namespace {

using lineecho_faults::Setting;
namespace calls = lineecho_faults::calls;

const lineecho_faults::Settings settings{lineecho_faults::System::kWindows};

DWORD errorSetting(Setting setting) { return static_cast<DWORD>(settings[setting]); }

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
  decltype(&FormatMessageA) formatMessageA;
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
          find<decltype(&FormatMessageA)>(kernel, "FormatMessageA"),
          find<decltype(&CreateFileA)>(kernel, "CreateFileA"),
          find<decltype(&TerminateProcess)>(kernel, "TerminateProcess")};
}

// What the program has done so far, for the faults counted from its start.
struct State {
  lineecho_faults::Process faults{settings, lineecho_faults::System::kWindows};
  long long fileIds = 0;  // FileIdInfo calls
  lineecho_faults::LogLength logLength;
};

const Real real = findReal();
State state;
HANDLE logFile = INVALID_HANDLE_VALUE;

void log(const lineecho_faults::LogLine& line) {
  state.logLength.add();
  if (logFile == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  real.writeFile(logFile, line.text().data(), static_cast<DWORD>(line.text().size()), &written,
                 nullptr);
}

// Ends the program, which cannot make progress, and says why.
[[noreturn]] void guard(const char* why) {
  log(lineecho_faults::LogLine::guard(why));
  real.terminateProcess(GetCurrentProcess(),
                        static_cast<UINT>(lineecho_faults::kWindowsGuardStatus));
  std::abort();  // not reached: TerminateProcess does not return for its own process
}

// Logs a call, keeping the error it left for the program; ends the program
// when it has spun or the log is full.
void logged(std::string_view name, long long asked, long long result, bool injected) {
  const DWORD error = GetLastError();
  log({name, asked, result, injected});
  if (const char* why = state.faults.guard.logged(name, result, injected)) guard(why);
  if (const char* why = state.logLength.check()) guard(why);
  SetLastError(error);
}

// A failed call's result: FALSE, with `error` for GetLastError.
BOOL fails(std::string_view name, long long asked, DWORD error) {
  logged(name, asked, -static_cast<long long>(error), true);
  SetLastError(error);
  return FALSE;
}

// Logs a call that went to Windows, and returns its result.
BOOL passed(std::string_view name, long long asked, BOOL ok, DWORD count, bool injected) {
  if (!ok) {
    logged(name, asked, -static_cast<long long>(GetLastError()), false);
  } else {
    logged(name, asked, count, injected);
  }
  return ok;
}

// Standard output as the program sees it.
HANDLE output() {
  if (!settings.given(Setting::kStdoutHandle)) return real.getStdHandle(STD_OUTPUT_HANDLE);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle values Windows gives
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(settings[Setting::kStdoutHandle]));
}

HANDLE WINAPI getStdHandle(DWORD which) {
  if (which != STD_OUTPUT_HANDLE) return real.getStdHandle(which);
  if (settings.given(Setting::kStdoutHandle)) {
    logged(calls::kStdout, -1, settings[Setting::kStdoutHandle], true);
  }
  return output();
}

// The program reads one file, the input: every read is on it.
BOOL WINAPI readFile(HANDLE file, LPVOID into, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
  const lineecho_faults::Decision decision = state.faults.read(size);
  if (decision.made()) {
    if (got != nullptr) *got = 0;
    return fails(calls::kRead, size, static_cast<DWORD>(decision.error));
  }
  DWORD count = 0;
  const BOOL ok = real.readFile(file, into, static_cast<DWORD>(decision.take), &count, overlapped);
  if (got != nullptr) *got = count;
  if (ok) state.faults.readDone(count);
  return passed(calls::kRead, size, ok, count, decision.injected(size));
}

// Standard output's writes meet the faults; standard error's are logged,
// so that a test sees how many writes a message took.
BOOL WINAPI writeFile(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written,
                      LPOVERLAPPED overlapped) {
  if (file == real.getStdHandle(STD_ERROR_HANDLE)) {
    DWORD count = 0;
    const BOOL ok = real.writeFile(file, bytes, size, &count, overlapped);
    if (written != nullptr) *written = count;
    return passed(calls::kErrorWrite, size, ok, count, false);
  }
  if (file != output()) return real.writeFile(file, bytes, size, written, overlapped);
  if (const char* why = state.faults.guard.writing()) guard(why);
  if (written != nullptr) *written = 0;
  const lineecho_faults::Decision decision = state.faults.write(size);
  if (decision.takesNothing) {
    logged(calls::kWrite, size, 0, true);
    return TRUE;
  }
  if (decision.made()) return fails(calls::kWrite, size, static_cast<DWORD>(decision.error));
  DWORD count = 0;
  const BOOL ok =
      real.writeFile(file, bytes, static_cast<DWORD>(decision.take), &count, overlapped);
  if (written != nullptr) *written = count;
  if (ok) state.faults.written(count);
  return passed(calls::kWrite, size, ok, count, decision.injected(size));
}

// Only standard output's close is looked at: the input's loses nothing.
BOOL WINAPI closeHandle(HANDLE handle) {
  if (handle != output()) return real.closeHandle(handle);
  const BOOL ok = real.closeHandle(handle);
  if (const long long error = state.faults.closeError(); error != 0) {
    return fails(calls::kClose, -1, static_cast<DWORD>(error));
  }
  return passed(calls::kClose, -1, ok, 0, false);
}

// The file identity that LINEECHO_FAULT_VOLUME_SERIAL gives: Windows tells
// every handle's volume, inherited or not, where Wine tells 0 for an
// inherited one; the input may be put on another volume. With or without
// it, the input may be given an id that differs from standard output's in
// its upper half alone.
bool givesIdentity() { return settings.given(Setting::kVolumeSerial); }

// A HANDLE names a Windows object; cppcheck, told of Windows' types, takes
// it for a pointer that could be const, but it is only compared.
// cppcheck-suppress constParameter
std::uint64_t volumeSerial(HANDLE file) {
  if (file != output() && settings.given(Setting::kInputVolumeSerial)) {
    return static_cast<std::uint64_t>(settings[Setting::kInputVolumeSerial]);
  }
  return static_cast<std::uint64_t>(settings[Setting::kVolumeSerial]);
}

BOOL WINAPI getFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID into,
                                         DWORD size) {
  if (kind == FileIdInfo && settings[Setting::kFileId] != 0 &&
      state.fileIds++ >= settings[Setting::kFileIdAfter]) {
    return fails(calls::kFileId, -1, errorSetting(Setting::kFileId));
  }
  const BOOL ok = real.getFileInformationByHandleEx(file, kind, into, size);
  const bool isId = ok && kind == FileIdInfo && size >= sizeof(FILE_ID_INFO);
  const bool changesVolume = isId && givesIdentity();
  const bool changesId = isId && file != output() && settings.given(Setting::kInputFileIdHigh);
  auto* const id = static_cast<FILE_ID_INFO*>(into);
  if (changesVolume) id->VolumeSerialNumber = volumeSerial(file);
  if (changesId) {
    const auto high = static_cast<std::uint64_t>(settings[Setting::kInputFileIdHigh]);
    std::memcpy(id->FileId.Identifier + sizeof high, &high, sizeof high);
  }
  return passed(calls::kFileId, -1, ok, 0, changesVolume || changesId);
}

// What Windows' GetFileInformationByHandle tells of a file, from the calls
// that Wine answers for an inherited handle, where it fails that one: the
// index is the 128-bit id's lower half, as NTFS's ids are its 64-bit index
// widened.
BOOL fileInformationFromIds(HANDLE file, BY_HANDLE_FILE_INFORMATION& into) {
  FILE_ID_INFO id{};
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !real.getFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id) ||
      !real.getFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !real.getFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
    return FALSE;
  }
  auto time = [](const LARGE_INTEGER& value) {
    return FILETIME{value.LowPart, static_cast<DWORD>(value.HighPart)};
  };
  std::uint64_t index = 0;
  std::memcpy(&index, id.FileId.Identifier, sizeof index);
  into = {};
  into.dwFileAttributes = basic.FileAttributes;
  into.ftCreationTime = time(basic.CreationTime);
  into.ftLastAccessTime = time(basic.LastAccessTime);
  into.ftLastWriteTime = time(basic.LastWriteTime);
  into.nFileSizeHigh = static_cast<DWORD>(standard.EndOfFile.HighPart);
  into.nFileSizeLow = standard.EndOfFile.LowPart;
  into.nNumberOfLinks = standard.NumberOfLinks;
  into.nFileIndexHigh = static_cast<DWORD>(index >> 32U);
  into.nFileIndexLow = static_cast<DWORD>(index);
  return TRUE;
}

BOOL WINAPI getFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION into) {
  if (const DWORD error = errorSetting(Setting::kFileInfo); error != 0) {
    return fails(calls::kFileInfo, -1, error);
  }
  BOOL ok = real.getFileInformationByHandle(file, into);
  if (givesIdentity()) {
    if (!ok) ok = fileInformationFromIds(file, *into);
    if (ok) into->dwVolumeSerialNumber = static_cast<DWORD>(volumeSerial(file));
  }
  return passed(calls::kFileInfo, -1, ok, 0, ok && givesIdentity());
}

BOOL WINAPI getFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  return passed(calls::kFileSize, -1, real.getFileSizeEx(file, size), 0, false);
}

// Windows' own text, made as long as LINEECHO_FAULT_ERROR_TEXT_LENGTH says
// (fault_layer.h's longText), and given as Windows gives a text: in the
// caller's buffer where it fits there with its NUL, else failing with
// ERROR_INSUFFICIENT_BUFFER, or in memory of its own, which the caller
// frees with LocalFree, where the caller asks for that. A code that Windows
// has no text for still has none.
DWORD WINAPI formatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPSTR into,
                            DWORD size, va_list* arguments) {
  constexpr long long kMost = 1 << 16;  // FormatMessage's own texts are far shorter
  const long long length = std::min(settings[Setting::kErrorTextLength], kMost);
  if (length <= 0 || (flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0) {
    return real.formatMessageA(flags, source, id, language, into, size, arguments);
  }
  static char own[1 << 12];  // Windows' own text
  DWORD got = real.formatMessageA(flags & ~static_cast<DWORD>(FORMAT_MESSAGE_ALLOCATE_BUFFER),
                                  source, id, language, own, sizeof own, arguments);
  while (got > 0 && (own[got - 1] == '\n' || own[got - 1] == '\r')) --got;
  if (got == 0) return 0;  // with Windows' own error
  static char text[kMost + 1];
  const auto count = static_cast<DWORD>(length);
  lineecho_faults::longText({own, got}, {text, count});
  text[count] = '\0';
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // FormatMessage's memory is LocalAlloc's, which its caller frees with
    // LocalFree, as Windows documents it.
    // cppcheck-suppress LocalAllocCalled
    auto* const copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, count + 1));
    if (copy == nullptr) return 0;
    std::memcpy(copy, text, count + 1);
    std::memcpy(static_cast<void*>(into), &copy, sizeof copy);  // `into` is where the pointer goes
    return count;
  }
  if (size < count + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(into, text, count + 1);
  return count;
}

struct Wrapper {
  const char* name;
  void* function;
};

// The wrapper of Windows' function `real`, which must have its very type,
// calling convention included, or this does not compile. On 32-bit Windows
// a wrapper without WINAPI (stdcall) leaves its caller's stack off by its
// arguments' size after each call, which no test sees where the caller
// restores its stack at once; 64-bit Windows has the one convention.
template <typename Function>
Wrapper wrapping(const char* name, Function /*real*/, Function function) {
  return {name, reinterpret_cast<void*>(function)};
}

const Wrapper kWrappers[] = {
    wrapping("ReadFile", &ReadFile, &readFile),
    wrapping("WriteFile", &WriteFile, &writeFile),
    wrapping("CloseHandle", &CloseHandle, &closeHandle),
    wrapping("GetStdHandle", &GetStdHandle, &getStdHandle),
    wrapping("GetFileInformationByHandleEx", &GetFileInformationByHandleEx,
             &getFileInformationByHandleEx),
    wrapping("GetFileInformationByHandle", &GetFileInformationByHandle,
             &getFileInformationByHandle),
    wrapping("GetFileSizeEx", &GetFileSizeEx, &getFileSizeEx),
    wrapping("FormatMessageA", &FormatMessageA, &formatMessageA),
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
  if (const char* path = std::getenv(lineecho_faults::kLogSetting)) {
    logFile = real.createFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  constexpr auto kWrapped = static_cast<unsigned>(sizeof kWrappers / sizeof kWrappers[0]);
  if (pointImports() != kWrapped) guard(lineecho_faults::why::kNotWrapped);
  return true;
}

[[maybe_unused]] const bool started = start();

}  // namespace
