// Every call that lineecho makes on its input and its standard output,
// failed in turn: for each kind of call, for N = 1, 2, ... until a run makes
// fewer than N calls of that kind, and for each way the system fails such a
// call, the fault layer fails the Nth (fault_layer.h's LINEECHO_FAULT_NTH_
// settings), and the run is held to the manual page's promises
// (harness/promises.h): its status, its one message, and its standard
// output, the copy up to where the failure left it. Each run must have met
// its fault, by the layer's log. The tiny-buffer build runs these too, where
// the same few lines take many more calls. Each sweep counts the calls it
// failed of each kind (a write of a full buffer, a write cut short, ...),
// prints them, and fails where a kind it must reach was never failed: a
// sweep that reaches less than it names shows nothing of the rest.

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults/faulty_directory.h"
#include "faults/settings.h"
#include "harness/promises.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;
using lineecho_faults::System;
using lineecho_faults::calls::kClose;
using lineecho_faults::calls::kPoll;
using lineecho_faults::calls::kRead;
using lineecho_faults::calls::kWrite;

// A way the system fails one call: with an error, as each system gives
// it, or by taking fewer bytes than asked.
struct Failure {
  const char* name;
  Error error;
  int takes = -1;  // 0: the call takes nothing; 1: a byte at most; -1: it fails with the error
  Systems systems = Systems::kEvery;
  // For a wait: instead of failing, it gives back these events (POLLERR,
  // POLLHUP), though the output can still be written. The write that
  // follows finds that, and the copy goes on whole.
  short answers = 0;
};

constexpr Failure kDeviceError{"a device error", lineecho_faults::kDeviceError};
constexpr Failure kFull{"a full disk", kDiskFull};
constexpr Failure kQuota{"a quota met", kQuotaExceeded};
constexpr Failure kReaderGone{"the reader gone", {EPIPE, kWindowsNoData}};
constexpr Failure kDenied{"access denied", kAccessDenied};
// Windows' other two words for a pipe's reader gone, which say nothing
// either.
constexpr Failure kReaderBroken{.name = "the reader gone, the pipe broken",
                                .error = {.windows = kWindowsBrokenPipe},
                                .systems = Systems::kWindows};
constexpr Failure kNoReader{
    .name = "no reader", .error = {.windows = kWindowsNotConnected}, .systems = Systems::kWindows};
// The end of a pipe's input, on Windows alone.
constexpr Failure kWriterGone{.name = "a pipe's writer gone",
                              .error = {.windows = kWindowsBrokenPipe},
                              .systems = Systems::kWindows};
constexpr Failure kTakesNothing{.name = "it takes nothing", .takes = 0};
constexpr Failure kShort{.name = "it takes a byte", .takes = 1};

// One kind of call, its setting and its name in the log, and the ways it
// is failed. The fault file system cannot fail a wait for standard output
// (the kernel makes a failed FUSE poll an answer, POLLERR): strace fails
// it, with its own count, while the file system refuses each write once,
// as a full non-blocking output does, so that every write waits.
struct Kind {
  const char* setting;  // none: strace fails the wait
  std::string_view call;
  std::vector<Failure> failures;
};

constexpr Failure kNoMemory{"no memory", {ENOMEM}, -1, Systems::kPosix};
constexpr Failure kInterrupted{"interrupted", {EINTR}, -1, Systems::kPosix};
constexpr Failure kAnswersError{
    .name = "it answers POLLERR", .error = {}, .systems = Systems::kPosix, .answers = POLLERR};
constexpr Failure kAnswersHangUp{
    .name = "it answers POLLHUP", .error = {}, .systems = Systems::kPosix, .answers = POLLHUP};

// What the sweep counts of the calls it failed: the call, a write of a full
// buffer (of a line longer than it), a call cut short, and a wait that
// answered.
namespace reached {
constexpr std::string_view kFullBuffer = "write of a full buffer";
constexpr std::string_view kCutShort = " cut short";
constexpr std::string_view kTakingNothing = " taking nothing";
constexpr std::string_view kAnswered = " answering";
std::string of(std::string_view call, std::string_view what = "") {
  return std::string(call).append(what);
}
}  // namespace reached

// The inputs: none (the cannot-open message is written, then standard
// output closed), an empty file, a few lines, the last without its line
// break, and a line longer than the buffer, which takes a read and a write
// of a full buffer and more after them.
std::vector<std::optional<std::string>> inputs() {
  return {std::nullopt, "", "one\ntwo\nthree", repeated(kBufferSize + 2, 'L') + "\nend"};
}

// An input as a trace shows it, on one line, a long one by its ends.
std::string shown(const std::optional<std::string>& input) {
  if (!input) return "no input";
  constexpr std::size_t kShown = 32;
  constexpr std::size_t kEnds = 8;
  const bool cut = input->size() > kShown;
  std::string text;
  if (cut) text.append(std::to_string(input->size())).append(" bytes ");
  text.push_back('"');
  for (std::size_t i = 0; i < input->size(); ++i) {
    if (cut && i == kEnds) {
      text.append("...");
      i = input->size() - kEnds;
    }
    if ((*input)[i] == '\n') {
      text.append("\\n");
    } else {
      text.push_back((*input)[i]);
    }
  }
  text.push_back('"');
  return text;
}

class FaultSweepTest : public LineechoFixture {
 protected:
  void TearDown() override {
    std::cout << "FaultSweepTest: " << runs_ << " runs; failed:";
    std::string failed;
    for (const auto& [what, count] : reached_) {
      failed.append(failed.empty() ? " " : ", ")
          .append(what)
          .append(" ")
          .append(std::to_string(count));
    }
    std::cout << (failed.empty() ? " none" : failed) << "\n";
    RecordProperty("runs", std::to_string(runs_));
    RecordProperty("failed", failed);
    LineechoFixture::TearDown();
  }

  // Fails the Nth call of `kind` in turn, each way it can fail here, and
  // fails where one of `mustReach` (the call, or the call and what
  // reached:: names) was never failed.
  void sweep(const Kind& kind, const std::vector<std::string>& mustReach);
  // Counts a fault met in a call that asked for `asked` bytes.
  void tally(const Kind& kind, const Failure& failure, long long asked);

  std::size_t runs_ = 0;
  std::map<std::string, std::size_t, std::less<>> reached_;
};

void FaultSweepTest::tally(const Kind& kind, const Failure& failure, long long asked) {
  ++reached_[reached::of(kind.call)];
  if (failure.answers != 0) ++reached_[reached::of(kind.call, reached::kAnswered)];
  if (failure.takes == 1 && asked > 1) ++reached_[reached::of(kind.call, reached::kCutShort)];
  if (failure.takes == 0) ++reached_[reached::of(kind.call, reached::kTakingNothing)];
  if (kind.call == kWrite && asked == static_cast<long long>(kBufferSize))
    ++reached_[reached::of(reached::kFullBuffer)];
}

void FaultSweepTest::sweep(const Kind& kind, const std::vector<std::string>& mustReach) {
  const System system = faultSystem();
  const bool windows = system == System::kWindows;
  const lineecho_promises::ErrorText errorText = errorTextHere();
  std::size_t met = 0;
  for (const Failure& failure : kind.failures) {
    if (!lineecho_faults::has(failure.systems, system)) continue;
    const long long error =
        windows ? static_cast<long long>(failure.error.windows) : failure.error.posix;
    for (const std::optional<std::string>& input : inputs()) {
      // Far more than these inputs take in the tiny-buffer build: a sweep
      // that does not end is a fault of the layer's counting.
      constexpr std::size_t kMostCalls = 200;
      for (std::size_t nth = 1;; ++nth) {
        const std::string what = std::string(kind.call) + " " + std::to_string(nth) + " of " +
                                 shown(input) + ": " + failure.name;
        SCOPED_TRACE(what);
        ASSERT_LE(nth, kMostCalls);
        const bool waits = kind.setting == nullptr;
        std::vector<std::string> settings = {"LINEECHO_FAULT_WRITE_AGAIN=1"};
        if (!waits) {
          settings = {std::string("LINEECHO_FAULT_") + kind.setting + "=" + std::to_string(nth),
                      failure.takes >= 0
                          ? "LINEECHO_FAULT_NTH_TAKES=" + std::to_string(failure.takes)
                          : "LINEECHO_FAULT_NTH_ERROR=" + std::to_string(error)};
        }
        const FaultyDirectory faulty(dir_ / "faulty", settings);
        if (input) faulty.writeInput(*input);
        // A reader gone is EPIPE where SIGPIPE is ignored, and SIGPIPE is
        // not sent for a file system's EPIPE.
        Options options{.ignoreSigpipe = true};
        const fs::path trace = dir_ / "strace.log";
        if (waits) {
          const std::string answer = failure.answers != 0 ? pollAnswering(failure.answers)
                                                          : "error=" + std::to_string(error);
          options =
              underStrace(pollInjection(trace, answer + ":when=" + std::to_string(nth)), options);
        }
        const Outcome outcome = faulty.run(options);
        ++runs_;
        const std::vector<Call> calls = faulty.calls();
        std::string fault;
        lineecho_promises::Facts facts =
            lineecho_promises::factsFromCalls(system, input.has_value(), calls, fault);
        if (waits) {
          // The failed wait, which the file system never saw.
          if (readFile(trace).find("(INJECTED") == std::string::npos) {
            EXPECT_EQ(difference(outcome.out, input ? *input + "\n" : kCannotOpen), "");
            EXPECT_GT(nth, 1U) << "no wait at all";
            break;
          }
          if (failure.answers != 0) {
            EXPECT_NE(readFile(trace).find(pollAnswerShown(failure.answers)), std::string::npos)
                << "the wait did not answer so:\n"
                << readFile(trace);
          } else if (error != EINTR && facts.outputError == 0) {
            facts.outputError = error;
          }
        }
        EXPECT_EQ(fault, "");
        const lineecho_promises::Verdict verdict =
            lineecho_promises::judge(input, facts, ranOf(outcome), errorText);
        EXPECT_TRUE(verdict) << verdict.reason;
        if (waits) {
          ++met;
          tally(kind, failure, -1);
          continue;
        }
        std::size_t made = 0;
        const Call* hit = nullptr;
        for (const Call& call : calls) {
          if (call.name == kind.call && ++made == nth) hit = &call;
        }
        if (hit == nullptr) {
          // Fewer calls than N: the sweep of this failure is done, and the
          // run met no fault.
          for (const Call& call : calls) EXPECT_FALSE(call.injected) << call.name;
          break;
        }
        ++met;
        tally(kind, failure, hit->asked);
        // A call cannot be cut to a byte when it asks for one.
        if (failure.takes < 1 || hit->asked > failure.takes) {
          EXPECT_TRUE(hit->injected) << "the layer's log shows no fault in that call";
        }
      }
    }
  }
  EXPECT_GT(met, 0U) << "no run made a " << kind.call;
  for (const std::string& what : mustReach) {
    EXPECT_GT(reached_[what], 0U) << "the sweep never failed a " << what;
  }
}

TEST_F(FaultSweepTest, EachReadFailedInTurnKeepsThePromises) {
  SKIP_UNLESS_FAULTS();
  sweep({"NTH_READ", kRead, {kDeviceError, kFull, kQuota, kWriterGone, kShort, kInterrupted}},
        {reached::of(kRead), reached::of(kRead, reached::kCutShort)});
}

TEST_F(FaultSweepTest, EachWriteFailedInTurnKeepsThePromises) {
  SKIP_UNLESS_FAULTS();
  sweep({"NTH_WRITE",
         kWrite,
         {kDeviceError, kFull, kQuota, kDenied, kReaderGone, kReaderBroken, kNoReader,
          kTakesNothing, kShort, kInterrupted}},
        {reached::of(kWrite), reached::of(kWrite, reached::kCutShort),
         reached::of(kWrite, reached::kTakingNothing), reached::of(reached::kFullBuffer)});
}

TEST_F(FaultSweepTest, EachCloseFailedInTurnKeepsThePromises) {
  SKIP_UNLESS_FAULTS();
  sweep({"NTH_CLOSE", kClose, {kDeviceError, kFull, kQuota, kReaderGone, kInterrupted}},
        {reached::of(kClose)});
}

// A failed wait is a write error; an interrupted one is waited again; one
// that answers that the output cannot be written is followed by the write
// that says how: here it can, and the copy goes on.
TEST_F(FaultSweepTest, EachWaitFailedInTurnKeepsThePromises) {
  SKIP_UNLESS_FAULTS();
  SKIP_UNLESS(whyNoStrace());
  sweep({nullptr,
         kPoll,
         {kNoMemory, kInterrupted, kDeviceError, kFull, kQuota, kReaderGone, kAnswersError,
          kAnswersHangUp}},
        {reached::of(kPoll), reached::of(kPoll, reached::kAnswered)});
}

}  // namespace
}  // namespace lineecho_test
