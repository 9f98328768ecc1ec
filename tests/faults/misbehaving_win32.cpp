// lineecho_misbehaving on Windows, linked with the fault layer
// (faults_win32.cpp) as lineecho_faults is (misbehaving.h says what the two
// programs share). Its mistakes:
//
//   retry-zero-write   a write that takes nothing is made again
//   retry-failed-write a write that fails is made again
//   retry-failed-read  a read of myFileIn.txt that fails is made again
//   write-more-than-read  what one read of myFileIn.txt brought is
//                      written again and again, as by a copy that has
//                      lost its place
//
// Built as lineecho_unwrapped (LINEECHO_LEAVE_OUT_AN_IMPORT), it does not
// import GetFileSizeEx, which the layer wraps, and so is never to run.
// Windows has no refused write to wait for, and no poll.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "misbehaving.h"

namespace {

using lineecho_misbehaving::kGaveUp;
using lineecho_misbehaving::kTries;

// The layer wraps these calls, and ends a program that does not import each
// one, since it would meet no fault there: this one imports them all, or,
// as lineecho_unwrapped, all but one.
[[maybe_unused]] const void* volatile imported[] = {
    reinterpret_cast<const void*>(&ReadFile),
    reinterpret_cast<const void*>(&WriteFile),
    reinterpret_cast<const void*>(&CloseHandle),
    reinterpret_cast<const void*>(&GetStdHandle),
    reinterpret_cast<const void*>(&GetFileInformationByHandleEx),
    reinterpret_cast<const void*>(&GetFileInformationByHandle),
    reinterpret_cast<const void*>(&FormatMessageA),
#ifndef LINEECHO_LEAVE_OUT_AN_IMPORT
    reinterpret_cast<const void*>(&GetFileSizeEx),
#endif
};

// A write that takes nothing, or that fails, is made again: as `retry`
// says of one that failed.
int retryWrite(bool retryFailure) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  for (unsigned i = 0; i < kTries; ++i) {
    DWORD written = 0;
    const BOOL ok = WriteFile(output, "x\n", 2, &written, nullptr);
    if (ok && written > 0) return 0;
    if (!ok && !retryFailure) return kGaveUp;
  }
  return kGaveUp;
}

HANDLE openInput() {
  return CreateFileA("myFileIn.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

int retryFailedRead() {
  HANDLE input = openInput();
  if (input == INVALID_HANDLE_VALUE) return kGaveUp;
  char byte = 0;
  for (unsigned i = 0; i < kTries; ++i) {
    DWORD got = 0;
    if (ReadFile(input, &byte, 1, &got, nullptr)) return 0;
  }
  return kGaveUp;
}

int writeMoreThanRead() {
  HANDLE input = openInput();
  if (input == INVALID_HANDLE_VALUE) return kGaveUp;
  static char bytes[1 << 16];
  DWORD got = 0;
  if (!ReadFile(input, bytes, sizeof bytes, &got, nullptr) || got == 0) return kGaveUp;
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  for (unsigned i = 0; i < kTries; ++i) {
    DWORD written = 0;
    if (!WriteFile(output, bytes, got, &written, nullptr)) return kGaveUp;
  }
  return kGaveUp;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr lineecho_misbehaving::Mistake kMistakes[] = {
      {"retry-zero-write", [] { return retryWrite(false); }},
      {"retry-failed-write", [] { return retryWrite(true); }},
      {"retry-failed-read", retryFailedRead},
      {"write-more-than-read", writeMoreThanRead},
  };
  return lineecho_misbehaving::makeTheMistakeAsked(argc, argv, kMistakes);
}
