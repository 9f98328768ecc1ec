// What the suite's two lineecho_misbehaving programs share: POSIX's
// (misbehaving.cpp), run on the fault file system, and Windows'
// (misbehaving_win32.cpp), linked with the Windows fault layer and run
// under Wine. Each makes, on purpose, the mistakes that its layer's guard
// (fault_layer.h) exists to end, so that fault_guard_test.cpp can show the
// guard ends each and says why. Each is run as lineecho is, in a
// FaultyDirectory, with standard output on its "output":
//
//   lineecho_misbehaving MISTAKE
//
// Each file lists its mistakes. A mistake is made at most twice the guard's
// limit, so that a guard that lets it pass fails its test at once: the
// program then ends with kGaveUp, and with 0 once a retried call succeeds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "fault_layer.h"

namespace lineecho_misbehaving {

inline constexpr unsigned kTries = 2 * lineecho_faults::kSpinLimit;
inline constexpr int kGaveUp = 3;

// A mistake: the argument that asks for it, and what makes it, returning
// the program's status.
struct Mistake {
  const char* name;
  int (*make)();
};

// Makes the mistake that the one argument names; for any other arguments,
// says the names and returns 2.
template <std::size_t kCount>
int makeTheMistakeAsked(int argc, char** argv, const Mistake (&mistakes)[kCount]) {
  const std::string_view asked = argc == 2 ? argv[1] : "";
  const Mistake* const found =
      std::find_if(std::begin(mistakes), std::end(mistakes),
                   [&](const Mistake& mistake) { return asked == mistake.name; });
  if (found != std::end(mistakes)) return found->make();
  static_cast<void>(std::fputs("usage: lineecho_misbehaving MISTAKE, one of:", stderr));
  for (const Mistake& mistake : mistakes) {
    static_cast<void>(std::fprintf(stderr, " %s", mistake.name));
  }
  static_cast<void>(std::fputs("\n", stderr));
  return 2;
}

}  // namespace lineecho_misbehaving
