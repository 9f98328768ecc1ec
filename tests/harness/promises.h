// The manual page's promises, said once for every test that holds a run to them:
// the copy tests, the fault tests, the sweep and the simulation. Given the
// input, what the system did to the run (Facts: from a fault layer's log,
// or the simulation's own), and how the run ended (Ran), judge() says
// whether the run kept them, and if not which it broke: the status of
// the manual page's table, the one message and its text, and standard output, which
// is the copy up to where a write may end. Standard C++ alone, with no
// GoogleTest: the simulation, built under libFuzzer, uses it too, and a
// test EXPECTs on the verdict.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults/fault_layer.h"

namespace lineecho_promises {

using lineecho_faults::Call;
using lineecho_faults::System;

// The texts of the manual page's table: the cannot-open line on standard output,
// and the messages on standard error, "lineecho: <subject>: <reason>" and a
// line break.
inline constexpr std::string_view kCannotOpen = "Sorry I could not open myFileIn.txt\n";
inline constexpr std::string_view kInputSubject = "myFileIn.txt";
inline constexpr std::string_view kWriteErrorSubject = "write error";
inline constexpr std::string_view kOwnOutputReason = "input file is output file";

// The exit statuses of the manual page's table.
inline constexpr int kCopied = 0;
inline constexpr int kNotOpened = 1;
inline constexpr int kFailed = 2;

[[nodiscard]] std::string message(std::string_view subject, std::string_view reason);

// The error a write that takes nothing is said as: a full device.
[[nodiscard]] long long fullDevice(System system);
// Whether an error of standard output's is Windows' reader gone away,
// which ends the copy without a word, as SIGPIPE does elsewhere.
[[nodiscard]] bool readerGone(System system, long long error);

// What the system did to a run, as far as the promises care.
struct Facts {
  System system = System::kPosix;
  bool opened = true;      // myFileIn.txt opened
  bool ownOutput = false;  // standard output is the input itself, and the input is not empty
  // Where the system ended the input before the file's end, as a pipe's
  // writer gone does on Windows: the bytes read before. None: at its end.
  std::optional<std::size_t> endedAfter;
  // The read that failed, ending the input, and the bytes read before it.
  long long readError = 0;
  std::size_t readBeforeError = 0;
  // The first failure of a call on standard output, a write that took
  // nothing as fullDevice(); or else of its close. 0: none.
  long long outputError = 0;
  long long closeError = 0;
  // The bytes that standard output took, where known: a failed write
  // leaves the copy there.
  std::optional<std::size_t> taken;
  // The writes made on standard error, where a layer logs them.
  std::optional<std::size_t> errorWrites;
};

// The facts of a run from the calls a fault layer logged; `fault` says
// where the calls break a promise of their own (a resumed write that asks
// for other than what was left).
[[nodiscard]] Facts factsFromCalls(System system, bool opened, const std::vector<Call>& calls,
                                   std::string& fault);

// How the run ended.
struct Ran {
  std::string_view out;
  std::string_view err;
  std::optional<int> status;  // set when it exited
  std::optional<int> signal;  // set when a signal ended it
};

// The system's text for an error, as lineecho says it.
using ErrorText = std::function<std::string(long long)>;

// Whether a run kept the promises, and if not, the first it broke.
struct Verdict {
  bool kept = true;
  std::string reason;  // what was broken, and how
  explicit operator bool() const { return kept; }
};

// `input` is myFileIn.txt's bytes, none where it cannot be opened.
[[nodiscard]] Verdict judge(const std::optional<std::string_view>& input, const Facts& facts,
                            const Ran& ran, const ErrorText& errorText);

// A write is resumed where the system took part of it, or failed it for a
// moment (EINTR, EAGAIN): the calls that finish it each ask for exactly
// what is left, so that nothing is lost or doubled. Told of each call on
// standard output in turn, this says whether it keeps that.
class Resumption {
 public:
  // Before a call that asks for `asked` bytes: why it breaks the promise,
  // or nullptr. `fresh` is set when it starts a write of its own.
  [[nodiscard]] const char* asking(std::size_t asked, bool& fresh) const;
  // After it: the bytes it took (0 when it failed and is to be tried
  // again).
  void took(std::size_t asked, std::size_t taken);
  // Whether every write started has been finished.
  [[nodiscard]] bool finished() const { return left_ == 0; }

 private:
  std::size_t left_ = 0;
};

// Says how `writes`, the sizes of the writes lineecho asked for on standard
// output in order, break the promise of one write per line, for a copy
// `output` made with a buffer of `bufferSize` bytes; empty when they keep it.
[[nodiscard]] std::string writeBoundaryFault(std::string_view output,
                                             const std::vector<long long>& writes,
                                             std::size_t bufferSize);

}  // namespace lineecho_promises
