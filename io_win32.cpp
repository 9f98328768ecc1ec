// lineecho's side of Windows: CreateFileW, ReadFile, WriteFile and
// CloseHandle on the process's handles, GetLastError and FormatMessage.
// Bytes pass as they are: no C runtime stream stands between the program and
// its handles, so there is no text mode, no code page conversion and no end
// at 0x1A, on a console as much as on a file or pipe; no console mode is
// changed.

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // Windows 8, for the file identity of FileIdInfo
#endif
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "io.h"

namespace lineecho {
namespace {

[[nodiscard]] HANDLE asHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// Each call moves at most this much; the copy never asks for more at once.
[[nodiscard]] DWORD callSize(std::size_t size) {
  return size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
}

// The errors WriteFile gives when a pipe's reader has gone away.
[[nodiscard]] bool readerIsGone(DWORD error) {
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

// Why a call on standard output failed. Windows has no SIGPIPE: a reader
// that has gone away ends the copy without a word, as the signal does
// elsewhere.
[[nodiscard]] OutputFailure failure(DWORD error) {
  return readerIsGone(error) ? kReaderGone : SystemError{error};
}

// The volume and file that `handle` is open on, for a file on a disk.
// Wine tells volume serial 0 for a handle it inherited, as standard output
// is when a Unix shell opened it (`lineecho >> myFileIn.txt`), and fails
// GetFileInformationByHandle on it, though it tells the file id: `volume`
// is then left empty. Windows tells a volume whose serial is 0 through both
// calls. All zeros tell nothing, so they are no identity.
[[nodiscard]] bool readIdentity(HANDLE handle, std::optional<std::uint64_t>& volume,
                                std::uint64_t (&fileId)[2]) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      GetFileType(handle) != FILE_TYPE_DISK) {
    return false;
  }
  FILE_ID_INFO id{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    static_assert(sizeof id.FileId.Identifier == sizeof fileId);
    std::memcpy(fileId, id.FileId.Identifier, sizeof fileId);
    if (id.VolumeSerialNumber != 0 || GetFileInformationByHandle(handle, &info)) {
      volume = id.VolumeSerialNumber;
    }
  } else {
    // Before Windows 8, and on file systems without 128-bit file ids.
    if (!GetFileInformationByHandle(handle, &info)) {
      return false;
    }
    volume = info.dwVolumeSerialNumber;
    fileId[0] = (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow;
    fileId[1] = 0;
  }
  return fileId[0] != 0 || fileId[1] != 0 || volume.value_or(0) != 0;
}

}  // namespace

// FormatMessage gives a text only whole, with a NUL after it: one that this
// buffer cannot hold so (Windows' longest run to hundreds of bytes) it
// gives only in memory of its own, which is freed once the text's first
// bytes, as many as io.h allows, are copied here.
std::string_view errorText(SystemError error) {
  static std::array<char, kLongestErrorText> text;
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const auto code = static_cast<DWORD>(error);
  DWORD length = FormatMessageA(kFlags, nullptr, code, 0, text.data(),
                                static_cast<DWORD>(text.size()), nullptr);
  if (length == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    char* whole = nullptr;
    length = FormatMessageA(kFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                            reinterpret_cast<char*>(&whole), 0, nullptr);
    length = std::min(length, static_cast<DWORD>(text.size()));
    if (whole != nullptr) {
      std::memcpy(text.data(), whole, length);
      LocalFree(whole);
    }
  }
  // The system's texts end with a line break of their own; messages here end
  // with 0x0A alone.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
    --length;
  }
  if (length == 0) {
    constexpr std::string_view kUnknown = "unknown error";
    return kUnknown;
  }
  return {text.data(), length};
}

void writeError(std::string_view message) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), message.data(), callSize(message.size()), &written,
            nullptr);
}

// One WriteFile for the usual case, a line that the system takes whole.
OutputFailure writeOut(std::span<const char> bytes) {
  auto* const output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(output, bytes.data(), callSize(bytes.size()), &written, nullptr)) {
      return failure(GetLastError());
    }
    if (written == 0) {
      return failure(ERROR_DISK_FULL);
    }
    bytes = bytes.subspan(written);
  }
  return std::nullopt;
}

OutputFailure closeOutput() {
  if (!CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE))) {
    return failure(GetLastError());
  }
  return std::nullopt;
}

// Read in the body, not in known_'s initializer: the members after known_
// would be initialized after it, and so overwrite what was read into them.
OutputIdentity::OutputIdentity() {
  known_ = readIdentity(GetStdHandle(STD_OUTPUT_HANDLE), volume_, fileId_);
}

// Where a volume is not known, equal file ids are taken for the same file:
// a file of another volume whose id happens to be the same is then refused,
// with a message and nothing written, where the other way a copy into its
// own input would go on until the disk is full.
bool OutputIdentity::isNonEmptyFileOf(const InputFile& input) const {
  std::optional<std::uint64_t> volume;
  std::uint64_t fileId[2] = {0, 0};
  LARGE_INTEGER size{};
  return known_ && readIdentity(asHandle(input.handle_), volume, fileId) &&
         (!volume || !volume_ || volume == volume_) && fileId[0] == fileId_[0] &&
         fileId[1] == fileId_[1] && GetFileSizeEx(asHandle(input.handle_), &size) &&
         size.QuadPart > 0;
}

// Relative to the current directory only: CreateFileW searches no other.
// Others may go on reading, writing, renaming or deleting the file meanwhile.
// A directory cannot be opened this way, so it is a file that cannot be
// opened.
InputFile::InputFile(const char* path) {
  std::array<wchar_t, MAX_PATH> widePath{};
  // The one path this is given is ASCII.
  for (std::size_t i = 0; path[i] != '\0' && i + 1 < widePath.size(); ++i) {
    widePath[i] = static_cast<wchar_t>(static_cast<unsigned char>(path[i]));
  }
  auto* const file = CreateFileW(widePath.data(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  handle_ = reinterpret_cast<std::intptr_t>(file);
  isOpen_ = file != INVALID_HANDLE_VALUE;
}

// Nothing was written through this handle, so a failed close loses nothing
// and is not reported.
InputFile::~InputFile() {
  if (isOpen_) {
    CloseHandle(asHandle(handle_));
  }
}

// ERROR_BROKEN_PIPE is how a pipe says that its writer has closed it: the
// end of the input, not a failure.
std::ptrdiff_t InputFile::read(std::span<char> into) {
  DWORD got = 0;
  if (!ReadFile(asHandle(handle_), into.data(), callSize(into.size()), &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) {
      atEnd_ = true;
      return 0;
    }
    error_ = error;
    return -1;
  }
  atEnd_ = got == 0;
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace lineecho
