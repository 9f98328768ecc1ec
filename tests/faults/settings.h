// The fault settings a test gives FaultyDirectory, "LINEECHO_FAULT_NAME=value"
// as fault_layer.h's table names them, with the errors as each system gives
// them, and where a table's row for one kind of system skips.
#pragma once

#include <cstddef>
#include <string>

#include "faults/faulty_directory.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {

// An error as each system gives it: its errno, and Windows' error code.
struct Error {
  int posix = 0;
  unsigned long windows = 0;
};

inline std::string setting(const char* name, std::size_t value) {
  return std::string("LINEECHO_FAULT_") + name + "=" + std::to_string(value);
}

// A setting that names an error, as the system here gives it.
inline std::string setting(const char* name, Error error) {
  return setting(name, runner() == Runner::kWine ? error.windows : std::size_t(error.posix));
}

// Windows' error codes, for the rows that differ from POSIX.
inline constexpr unsigned long kWindowsAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr unsigned long kWindowsInvalidHandle = 6;      // ERROR_INVALID_HANDLE
inline constexpr unsigned long kWindowsInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr unsigned long kWindowsBrokenPipe = 109;       // ERROR_BROKEN_PIPE
inline constexpr unsigned long kWindowsDiskFull = 112;         // ERROR_DISK_FULL
inline constexpr unsigned long kWindowsNoData = 232;           // ERROR_NO_DATA
inline constexpr unsigned long kWindowsNotConnected = 233;     // ERROR_PIPE_NOT_CONNECTED
inline constexpr unsigned long kWindowsIoDevice = 1117;        // ERROR_IO_DEVICE
inline constexpr unsigned long kWindowsQuota = 1295;           // ERROR_DISK_QUOTA_EXCEEDED
// A code with the customer bit, for which Windows has no text.
inline constexpr unsigned long kWindowsTextless = 0x20001234;

// Where a row applies: where the system can fail that way.
using lineecho_faults::Systems;

// Why a row for one kind of system cannot run here, or empty. Its skip is
// judged as every skip is: tests/expected_skips.txt expects it of the
// table's rows.
inline std::string notForThisSystem(Systems systems) {
  if (lineecho_faults::has(systems, faultSystem())) return "";
  return systems == Systems::kWindows ? "a row of Windows' alone" : "a row of POSIX's alone";
}

}  // namespace lineecho_test
