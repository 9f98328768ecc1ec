// What lineecho needs from the system it runs on: the C library alone, or
// on Windows only the DLLs that come with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;

class LibraryTest : public LineechoFixture {};

std::vector<std::string> listedLibraries(const fs::path& tool, const std::string& option,
                                         std::string_view marker, char end) {
  const Outcome listing = lineecho_test::run(
      fs::temp_directory_path(), {.arguments = {option, lineechoPath().string()}, .tool = tool});
  EXPECT_EQ(listing.exitStatus, 0) << listing.err;
  std::vector<std::string> needed;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find(marker); at != std::string::npos) {
      const auto start = at + marker.size();
      needed.push_back(line.substr(start, line.find(end, start) - start));
    }
  }
  return needed;
}

// lineecho needs only the C library when it runs: no C++ runtime to load. A
// static build needs nothing at all: no library, and no loader to find one.
TEST_F(LibraryTest, NeedsOnlyTheCLibrary) {
  SKIP_UNDER_WINE("lineecho.exe is not an ELF file; its DLLs are checked on their own");
  SKIP_IF_SANITIZED("sanitizer runtimes are linked in");
  const fs::path readelf = findOnPath("readelf");
  if (readelf.empty()) SKIP_BECAUSE("readelf (binutils) is not installed");
  std::vector<std::string> needed = listedLibraries(readelf, "-d", "Shared library: [", ']');
  const std::vector<std::string> loader =
      listedLibraries(readelf, "-l", "[Requesting program interpreter: ", ']');
  if (kStatic) {
    EXPECT_EQ(needed, std::vector<std::string>{});
    EXPECT_EQ(loader, std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(loader.size(), 1U);
  // The C library's own loader, which starts every dynamic program: on arm64
  // it holds the stack protector's guard value.
  std::erase_if(needed, [](const std::string& library) { return library.starts_with("ld-linux"); });
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
}

// lineecho.exe carries the compiler's runtime in itself and needs only the
// DLLs that come with Windows: KERNEL32 and the C runtime.
TEST_F(LibraryTest, NeedsOnlyWindowsOwnLibraries) {
  if (runner() != Runner::kWine) SKIP_BECAUSE("this lineecho is not a Windows program");
  // MinGW-w64's objdump for the processor it was built for, i686 or x86_64,
  // which Debian's package names x86-64.
  const std::string triple = std::string(kProcessor) + "-w64-mingw32";
  const fs::path objdump = findOnPath(triple + "-objdump");
  if (objdump.empty()) {
    std::string package = "binutils-mingw-w64-" + std::string(kProcessor);
    std::replace(package.begin(), package.end(), '_', '-');
    SKIP_BECAUSE(triple + "-objdump (" + package + ") is missing");
  }
  const std::vector<std::string> needed = listedLibraries(objdump, "-p", "DLL Name: ", '\n');
  EXPECT_NE(std::find(needed.begin(), needed.end(), "KERNEL32.dll"), needed.end());
  for (const std::string& dll : needed) {
    EXPECT_TRUE(dll == "KERNEL32.dll" || dll == "msvcrt.dll" || dll.starts_with("api-ms-win-crt-"))
        << dll << " is not one of Windows' own";
  }
}

}  // namespace
}  // namespace lineecho_test
