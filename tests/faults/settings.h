// The fault settings a test gives FaultyDirectory, "LINEECHO_FAULT_NAME=value"
// as fault_layer.h's table names them, with the errors as each system gives
// them, and where a table's row for one kind of system skips.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include "faults/faulty_directory.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {

// Errors as each system gives them, and Windows' codes, from fault_layer.h.
using lineecho_faults::Error;
using lineecho_faults::kWindowsAccessDenied;
using lineecho_faults::kWindowsBrokenPipe;
using lineecho_faults::kWindowsDiskFull;
using lineecho_faults::kWindowsInvalidHandle;
using lineecho_faults::kWindowsInvalidParameter;
using lineecho_faults::kWindowsIoDevice;
using lineecho_faults::kWindowsNoData;
using lineecho_faults::kWindowsNotConnected;
using lineecho_faults::kWindowsQuota;
using lineecho_faults::kWindowsTextless;

// The errors the suite's rows name, as each system gives them: the
// settings' defaults, fault_layer.h's, and those the layers never give
// unless told (a quota met; access denied; a handle or descriptor that
// names nothing).
using lineecho_faults::kDeviceError;
using lineecho_faults::kDiskFull;
inline constexpr Error kQuotaExceeded{EDQUOT, kWindowsQuota};
inline constexpr Error kAccessDenied{EACCES, kWindowsAccessDenied};
inline constexpr Error kBadHandle{EBADF, kWindowsInvalidHandle};

inline std::string setting(const char* name, std::size_t value) {
  return std::string("LINEECHO_FAULT_") + name + "=" + std::to_string(value);
}

// A setting that names an error, as the system here gives it.
inline std::string setting(const char* name, Error error) {
  return setting(name, static_cast<std::size_t>(error.on(faultSystem())));
}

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
