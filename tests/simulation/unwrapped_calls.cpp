// What check_calls.cmake must stop (ctest's
// simulation.unwrapped_calls_stop_the_build): an object that calls two
// functions the simulation does not wrap, which reach the system, one by a
// C name and one by a C++ name.

#include <unistd.h>

#include <chrono>

long unwrappedCalls() {
  return static_cast<long>(::getpid()) +
         static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count());
}
