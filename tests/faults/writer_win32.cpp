// lineecho_writer, a Windows program of the suite's: it has a file open for
// writing while lineecho reads it, as the program that writes a log has.
//
//   lineecho_writer FILE TEXT
//
// opens FILE (which must be there) with GENERIC_WRITE, sharing it for
// reading alone, as most writers do, appends TEXT and a line break, writes
// "ready" and a line break to standard output, and keeps the file open
// until its standard input ends or it is ended. Windows checks share modes
// between its own processes alone (under Wine, the Wine server does), so
// the writer must be a Windows program: a Linux process's open is not seen.
// A failure is said on standard output, where the test waits for "ready",
// and ends it with status 1.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

void say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

int fail(const char* what) {
  char line[128];
  static_cast<void>(
      std::snprintf(line, sizeof line, "lineecho_writer: %s: error %lu\n", what, GetLastError()));
  say(line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    say("usage: lineecho_writer FILE TEXT\n");
    return 2;
  }
  HANDLE file = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("cannot open the file");
  const LARGE_INTEGER none{};
  DWORD written = 0;
  const auto length = static_cast<DWORD>(std::strlen(argv[2]));
  if (!SetFilePointerEx(file, none, nullptr, FILE_END) ||
      !WriteFile(file, argv[2], length, &written, nullptr) || written != length ||
      !WriteFile(file, "\n", 1, &written, nullptr) || written != 1) {
    return fail("cannot write the file");
  }
  say("ready\n");
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}
