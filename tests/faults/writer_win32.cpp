// lineecho_writer, a Windows program of the suite's: what another Windows
// program does beside lineecho (a writer, a viewer), and what Windows says.
//
//   lineecho_writer FILE TEXT
// opens FILE (which must be there) with GENERIC_WRITE, sharing it for
// reading alone, as most writers do, appends TEXT and a line break, writes
// "ready" and a line break to standard output, and keeps the file open
// until its standard input ends or it is ended, as the program that writes
// a log has it open while lineecho reads it.
//   lineecho_writer --view FILE
// opens FILE for reading, sharing reading alone, as a viewer does, reads it
// whole, writes "viewed N" and a line break, N the bytes it read, and keeps
// it open until its standard input ends or it is ended.
//   lineecho_writer --delete FILE
//   lineecho_writer --rename FILE NEW-NAME
// deletes FILE, or renames it, and writes "done" and a line break, as
// another program may while lineecho copies it.
//   lineecho_writer --text CODE
// writes the text that FormatMessage gives for the error code CODE, as it
// gives it, line break included, or nothing where it has none: what
// lineecho's messages say.
//
// Windows checks share modes between its own processes alone (under Wine,
// the Wine server does), so this must be a Windows program: a Linux
// process's open, delete or rename is not seen. A failure is said on
// standard output, where the test looks, and ends it with status 1.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void say(const char* text, DWORD length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

void say(const char* text) { say(text, static_cast<DWORD>(std::strlen(text))); }

int fail(const char* what) {
  char line[128];
  static_cast<void>(
      std::snprintf(line, sizeof line, "lineecho_writer: %s: error %lu\n", what, GetLastError()));
  say(line);
  return 1;
}

// Keeps what is open until standard input ends, or the program is ended.
void holdUntilInputEnds() {
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
  }
}

int holdOpen(const char* path, const char* text) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("cannot open the file");
  const LARGE_INTEGER none{};
  DWORD written = 0;
  const auto length = static_cast<DWORD>(std::strlen(text));
  if (!SetFilePointerEx(file, none, nullptr, FILE_END) ||
      !WriteFile(file, text, length, &written, nullptr) || written != length ||
      !WriteFile(file, "\n", 1, &written, nullptr) || written != 1) {
    return fail("cannot write the file");
  }
  say("ready\n");
  holdUntilInputEnds();
  CloseHandle(file);
  return 0;
}

int view(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("cannot open the file");
  static char bytes[1 << 16];
  unsigned long long total = 0;
  DWORD got = 0;
  do {
    if (!ReadFile(file, bytes, sizeof bytes, &got, nullptr)) return fail("cannot read the file");
    total += got;
  } while (got > 0);
  char line[64];
  static_cast<void>(std::snprintf(line, sizeof line, "viewed %llu\n", total));
  say(line);
  holdUntilInputEnds();
  CloseHandle(file);
  return 0;
}

int errorText(const char* code) {
  char text[512];
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(std::strtoul(code, nullptr, 0)),
                                      0, text, sizeof text, nullptr);
  if (length == 0 && GetLastError() != ERROR_MR_MID_NOT_FOUND) return fail("FormatMessage failed");
  say(text, length);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--delete" && argc == 3) {
    if (!DeleteFileA(argv[2])) return fail("cannot delete the file");
    say("done\n");
    return 0;
  }
  if (mode == "--rename" && argc == 4) {
    if (!MoveFileExA(argv[2], argv[3], 0)) return fail("cannot rename the file");
    say("done\n");
    return 0;
  }
  if (mode == "--view" && argc == 3) return view(argv[2]);
  if (mode == "--text" && argc == 3) return errorText(argv[2]);
  if (argc == 3 && !mode.starts_with("--")) return holdOpen(argv[1], argv[2]);
  say("usage: lineecho_writer FILE TEXT | --view FILE | --delete FILE | --rename FILE NEW-NAME | "
      "--text CODE\n");
  return 2;
}
