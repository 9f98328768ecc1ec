// libstdc++'s failed-check handler, for a build with its checks
// (-D_GLIBCXX_ASSERTIONS, which Fedora and Arch build with): the library
// calls it when one of them fails, in std::span and std::array here.
// libstdc++.so has one too, but taking it from there would make lineecho
// load the C++ library and run its start-up, ten times the cost of the whole
// program on a short file: this one keeps the checks and needs only the C
// library. Every build links this file; without the checks it is empty.

// The headers come first, since a library header is what defines
// __GLIBCXX__, and only where the checks are asked for.
#ifdef _GLIBCXX_ASSERTIONS
#include <cstdlib>
#include <string_view>

#include "io.h"
#endif

#if defined(__GLIBCXX__) && defined(_GLIBCXX_ASSERTIONS)

// Like the library's own, it says which check failed, in which of the
// library's functions, as "lineecho: FUNCTION: CONDITION", and aborts. (The
// library's declaration says that it does not return.) The function's name
// is the compiler's, of any length, so the message goes out in parts, not
// through the fixed buffer that holds lineecho's own messages.
void std::__glibcxx_assert_fail(const char* /*file*/, int /*line*/, const char* function,
                                const char* condition) noexcept {
  for (const std::string_view part :
       {std::string_view{"lineecho: "}, std::string_view{function}, std::string_view{": "},
        std::string_view{condition}, std::string_view{"\n"}}) {
    lineecho::writeError(part);
  }
  std::abort();
}

#endif
