// The lineecho under test, how it is run, and what it may cost: told to the
// suite's build (../CMakeLists.txt), which defines these in the under_test.cpp
// it writes into its build directory. Only that file differs between two
// builds of the suite for two lineechos, so every other file of the suite
// compiles the same for each.
#pragma once
#include <cstddef>
namespace lineecho_test {
extern const char* const kLineechoPath;
// The fault file system, where libfuse3 was there to build it.
extern const char* const kFaultFsPath;
// On Windows, lineecho built with the fault layer of faults/faults_win32.cpp.
extern const char* const kFaultLayerPath;
// The same writes per line from the file in memory, built as it is.
extern const char* const kFloorPath;
// A program that makes the mistakes the fault file system's guard ends.
extern const char* const kMisbehavingPath;
extern const char* const kRunnerName;
// The skips each kind of build expects, with their reasons, and what
// starts the line that an allowed skip prints.
extern const char* const kExpectedSkipsPath;
extern const char* const kSkipMarker;
// The command that runs it, before its path, ending with a null pointer;
// only that when it runs natively.
extern const char* const kLineechoEmulator[];
// What the emulator needs in its environment, ending with a null pointer.
extern const char* const kRunnerEnvironment[];
extern const std::size_t kBufferSize;
extern const bool kOptimized;
// Whether its copy and its system's calls were optimized as one (LTO).
extern const bool kAcrossFiles;
extern const bool kSanitized;
extern const bool kStatic;
extern const char* const kProcessor;
// User-space instructions: per line above the floor (kFloorPath), per byte
// of a long line and on an empty file, for the budget of kProcessor; and
// the floor's own per line, the C library aside.
extern const double kBudgetAboveFloor;
extern const double kBudgetFloorOwn;
extern const double kBudgetPerByte;
extern const double kBudgetEmptyFile;
}  // namespace lineecho_test
