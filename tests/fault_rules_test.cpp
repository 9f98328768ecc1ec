// The fault layers' rules and guard (faults/fault_layer.h) alone: what each
// setting makes of a program's calls, and when the guard ends a program,
// with no file system and no Windows. The fault tests (fault_test.cpp)
// then show that each layer applies these decisions to lineecho's calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "faults/fault_layer.h"

namespace {

using lineecho_faults::Decision;
using lineecho_faults::Error;
using lineecho_faults::Guard;
using lineecho_faults::kDeviceError;
using lineecho_faults::kDiskFull;
using lineecho_faults::Process;
using lineecho_faults::Settings;
using lineecho_faults::System;
using lineecho_faults::Systems;

// A setting given, as the environment would give it: "READ_EIO_AFTER" for
// LINEECHO_FAULT_READ_EIO_AFTER, and its value.
struct Given {
  std::string_view name;
  const char* value;
};

Settings settingsOf(System system, const std::vector<Given>& given) {
  return Settings{
      system, [&](const char* name) -> const char* {
        const auto found = std::find_if(given.begin(), given.end(), [&](const Given& setting) {
          return std::string_view{name} == "LINEECHO_FAULT_" + std::string{setting.name};
        });
        return found == given.end() ? nullptr : found->value;
      }};
}

// Errors as each system gives them (fault_layer.h has the settings'
// defaults and Windows' codes).
constexpr Error kNone{};
constexpr Error kQuota{EDQUOT, lineecho_faults::kWindowsQuota};
constexpr Error kAgain{EAGAIN, 0};

// One call of a program's and what the rules must decide for it. A call
// that is not failed or taken nothing of moves all it is given.
struct Step {
  enum Call { kRead, kWrite } call;
  std::uint64_t asked;
  std::uint64_t take = 0;  // when it goes to the system
  Error error = kNone;
  bool takesNothing = false;
};

Step read(std::uint64_t asked, std::uint64_t take) { return {Step::kRead, asked, take}; }
Step write(std::uint64_t asked, std::uint64_t take) { return {Step::kWrite, asked, take}; }
Step readFails(Error error) { return {.call = Step::kRead, .asked = 4, .error = error}; }
Step writeFails(Error error) { return {.call = Step::kWrite, .asked = 4, .error = error}; }
Step writeTakesNothing() { return {.call = Step::kWrite, .asked = 4, .takesNothing = true}; }

struct RuleCase {
  const char* name;
  std::vector<Given> settings;
  std::vector<Step> steps;
  Error closeError = kNone;
  Systems systems = Systems::kEvery;
};

// Each setting's rule, alone and where two meet, counted from the
// program's first call, with each system's errors.
TEST(FaultRulesTest, EachSettingDecidesWhatACallTakesOrWhichErrorItGives) {
  const std::string quota = std::to_string(EDQUOT);
  const std::string windowsQuota = std::to_string(lineecho_faults::kWindowsQuota);
  const std::string windowsBrokenPipe = std::to_string(lineecho_faults::kWindowsBrokenPipe);
  const RuleCase cases[] = {
      {.name = "no settings: every call goes to the system whole",
       .steps = {read(10, 10), write(5, 5), read(1, 1), write(1, 1)}},
      {.name = "a read error after 6 bytes: the read that crosses them is cut, then each fails",
       .settings = {{"READ_EIO_AFTER", "6"}},
       .steps = {read(4, 4), read(4, 2), readFails(kDeviceError), readFails(kDeviceError),
                 write(3, 3)}},
      {.name = "a read error at once",
       .settings = {{"READ_EIO_AFTER", "0"}},
       .steps = {readFails(kDeviceError)}},
      {.name = "a read error of Windows' choosing: a pipe's writer gone",
       .settings = {{"READ_EIO_AFTER", "0"}, {"READ_ERROR", windowsBrokenPipe.c_str()}},
       .steps = {readFails({0, lineecho_faults::kWindowsBrokenPipe})},
       .systems = Systems::kWindows},
      {.name = "writes take nothing after two",
       .settings = {{"WRITE_ZERO_AFTER", "2"}},
       .steps = {write(4, 4), write(1, 1), writeTakesNothing(), writeTakesNothing(), read(2, 2)}},
      {.name = "writes take nothing from the first",
       .settings = {{"WRITE_ZERO_AFTER", "0"}},
       .steps = {writeTakesNothing()}},
      {.name = "the disk fills after 6 bytes: the write that crosses them is cut, then each fails",
       .settings = {{"WRITE_ERROR_AFTER", "6"}},
       .steps = {write(4, 4), write(4, 2), writeFails(kDiskFull), writeFails(kDiskFull),
                 read(3, 3)}},
      {.name = "the quota is met after a line",
       .settings = {{"WRITE_ERROR_AFTER", "4"}, {"WRITE_ERROR", quota.c_str()}},
       .steps = {write(4, 4), writeFails({EDQUOT, EDQUOT})}},
      {.name = "the quota is met after a line, in Windows' code",
       .settings = {{"WRITE_ERROR_AFTER", "4"}, {"WRITE_ERROR", windowsQuota.c_str()}},
       .steps = {write(4, 4), writeFails(kQuota)},
       .systems = Systems::kWindows},
      {.name = "a full disk comes before writes that would take nothing",
       .settings = {{"WRITE_ZERO_AFTER", "1"}, {"WRITE_ERROR_AFTER", "0"}},
       .steps = {writeFails(kDiskFull), writeFails(kDiskFull)}},
      {.name = "short writes of three bytes",
       .settings = {{"WRITE_SHORT", "3"}},
       .steps = {write(8, 3), write(5, 3), write(2, 2), read(8, 8)}},
      {.name = "short writes, and the disk fills after 4 bytes",
       .settings = {{"WRITE_SHORT", "3"}, {"WRITE_ERROR_AFTER", "4"}},
       .steps = {write(8, 3), write(5, 1), writeFails(kDiskFull)}},
      {.name = "each write is refused twice before it is taken",
       .settings = {{"WRITE_AGAIN", "2"}},
       .steps = {writeFails(kAgain), writeFails(kAgain), write(5, 5), writeFails(kAgain),
                 writeFails(kAgain), write(2, 2), read(4, 4)},
       .systems = Systems::kPosix},
      {.name = "closing standard output fails",
       .settings = {{"CLOSE", "5"}},
       .steps = {write(2, 2)},
       .closeError = {5, 5}},
      {.name = "the second read fails, with the device's error unless another is named",
       .settings = {{"NTH_READ", "2"}},
       .steps = {read(4, 4), readFails(kDeviceError), read(4, 4), write(4, 4)}},
      {.name = "the third write takes nothing, and the writes after it go on",
       .settings = {{"NTH_WRITE", "3"}, {"NTH_TAKES", "0"}},
       .steps = {write(4, 4), read(4, 4), write(2, 2), writeTakesNothing(), write(4, 4)}},
      {.name = "the first write is cut to a byte, before the rules of the other settings",
       .settings = {{"NTH_WRITE", "1"}, {"NTH_TAKES", "1"}, {"WRITE_ERROR_AFTER", "1"}},
       .steps = {write(4, 1), writeFails(kDiskFull)}},
      {.name = "a write counts as a call when it was refused",
       .settings = {{"NTH_WRITE", "2"}, {"NTH_ERROR", quota.c_str()}, {"WRITE_AGAIN", "1"}},
       .steps = {writeFails(kAgain), writeFails({EDQUOT, 0}), write(4, 4)},
       .systems = Systems::kPosix},
      {.name = "the first close fails, with the error named",
       .settings = {{"NTH_CLOSE", "1"}, {"NTH_ERROR", "28"}},
       .steps = {write(2, 2)},
       .closeError = {28, 28}},
      {.name = "the second close is named, and the first is the system's",
       .settings = {{"NTH_CLOSE", "2"}},
       .steps = {write(2, 2)}},
  };
  for (const RuleCase& row : cases) {
    for (const System system : {System::kPosix, System::kWindows}) {
      if (!lineecho_faults::has(row.systems, system)) continue;
      const bool windows = system == System::kWindows;
      SCOPED_TRACE(std::string(row.name) + (windows ? ", Windows" : ", POSIX"));
      const Settings settings = settingsOf(system, row.settings);
      Process process{settings, system};
      for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        SCOPED_TRACE("call " + std::to_string(i + 1));
        const Decision decision =
            step.call == Step::kRead ? process.read(step.asked) : process.write(step.asked);
        EXPECT_EQ(decision.error, step.error.on(system));
        EXPECT_EQ(decision.takesNothing, step.takesNothing);
        if (decision.made()) continue;
        EXPECT_EQ(decision.take, step.take);
        EXPECT_EQ(decision.injected(step.asked), step.take != step.asked);
        if (step.call == Step::kRead) {
          process.readDone(decision.take);
        } else {
          process.written(decision.take);
        }
      }
      EXPECT_EQ(process.closeError(), row.closeError.on(system));
    }
  }
}

// The random pattern cuts calls (to one byte at least), and on POSIX
// interrupts them and refuses writes, each in some of the first hundred
// calls; a seed gives the same pattern every time, and another seed another.
TEST(FaultRulesTest, TheRandomPatternCutsInterruptsAndRefusesBySeed) {
  for (const System system : {System::kPosix, System::kWindows}) {
    const bool windows = system == System::kWindows;
    SCOPED_TRACE(windows ? "Windows" : "POSIX");
    const Settings seeded = settingsOf(system, {{"RANDOM", "7"}});
    const Settings reseeded = settingsOf(system, {{"RANDOM", "8"}});
    Process process{seeded, system};
    Process again{seeded, system};
    Process other{reseeded, system};
    bool cut = false;
    bool interrupted = false;
    bool refused = false;
    bool differs = false;
    for (unsigned i = 0; i < 100; ++i) {
      const bool reading = i % 2 == 0;
      const std::uint64_t asked = 1 + i % 9;
      auto decide = [&](Process& one) { return reading ? one.read(asked) : one.write(asked); };
      const Decision decision = decide(process);
      const Decision same = decide(again);
      const Decision another = decide(other);
      EXPECT_EQ(same.error, decision.error);
      EXPECT_EQ(same.take, decision.take);
      differs = differs || another.error != decision.error || another.take != decision.take;
      EXPECT_FALSE(decision.takesNothing);
      if (decision.error == EINTR) {
        interrupted = true;
      } else if (decision.error == EAGAIN) {
        EXPECT_FALSE(reading) << "a read refused";
        refused = true;
      } else {
        EXPECT_EQ(decision.error, 0);
        EXPECT_GE(decision.take, 1U);
        EXPECT_LE(decision.take, asked);
        cut = cut || decision.take < asked;
      }
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(interrupted, !windows);
    EXPECT_EQ(refused, !windows);
    EXPECT_TRUE(differs);
  }
}

// A program that cannot make progress is ended, each way the guard knows;
// one that makes progress between its failures or polls is not.
TEST(FaultRulesTest, TheGuardEndsAProgramThatCannotMakeProgress) {
  using lineecho_faults::kSpinLimit;
  using lineecho_faults::kWriteSlack;
  namespace why = lineecho_faults::why;
  namespace calls = lineecho_faults::calls;
  struct GuardCase {
    const char* name;
    void (*misbehave)(Guard& guard);  // up to the last call, which the guard judges
    const char* (*last)(Guard& guard);
    const char* why;  // nullptr: the program goes on
  };
  const GuardCase cases[] = {
      {"a write again after a refusal, with no poll between", [](Guard& guard) { guard.refused(); },
       [](Guard& guard) { return guard.writing(); }, why::kDidNotWait},
      {"a write after a refusal and a poll for writing",
       [](Guard& guard) {
         guard.refused();
         static_cast<void>(guard.polled(true));
       },
       [](Guard& guard) { return guard.writing(); }, nullptr},
      {"a write after a refusal and a poll for reading alone",
       [](Guard& guard) {
         guard.refused();
         static_cast<void>(guard.polled(false));
       },
       [](Guard& guard) { return guard.writing(); }, why::kDidNotWait},
      {"a failure made here retried as often as the limit allows",
       [](Guard& guard) {
         for (unsigned i = 1; i < kSpinLimit; ++i)
           static_cast<void>(guard.logged(calls::kRead, -EIO, true));
       },
       [](Guard& guard) { return guard.logged(calls::kRead, -EIO, true); }, nullptr},
      {"a failure made here retried once more than that",
       [](Guard& guard) {
         for (unsigned i = 0; i < kSpinLimit; ++i)
           static_cast<void>(guard.logged(calls::kRead, -EIO, true));
       },
       [](Guard& guard) { return guard.logged(calls::kRead, -EIO, true); }, why::kRetried},
      {"a write that takes nothing retried without end",
       [](Guard& guard) {
         for (unsigned i = 0; i < kSpinLimit; ++i)
           static_cast<void>(guard.logged(calls::kWrite, 0, true));
       },
       [](Guard& guard) { return guard.logged(calls::kWrite, 0, true); }, why::kRetried},
      {"failures with a call that moved bytes between",
       [](Guard& guard) {
         for (unsigned i = 0; i < kSpinLimit; ++i)
           static_cast<void>(guard.logged(calls::kWrite, 0, true));
         static_cast<void>(guard.logged(calls::kWrite, 1, false));
         for (unsigned i = 0; i < kSpinLimit / 2; ++i)
           static_cast<void>(guard.logged(calls::kWrite, 0, true));
       },
       [](Guard& guard) { return guard.logged(calls::kWrite, 0, true); }, nullptr},
      {"the system's own failures, not made here, retried",
       [](Guard& guard) {
         for (unsigned i = 0; i < kSpinLimit; ++i)
           static_cast<void>(guard.logged(calls::kRead, 0, false));
       },
       [](Guard& guard) { return guard.logged(calls::kRead, 0, false); }, nullptr},
      {"polls without end",
       [](Guard& guard) {
         for (unsigned i = 0; i < kSpinLimit; ++i) static_cast<void>(guard.polled(true));
       },
       [](Guard& guard) { return guard.polled(true); }, why::kPolled},
      {"a write after more bytes written than read, by the slack",
       [](Guard& guard) { guard.wrote(kWriteSlack + 5, 5); },
       [](Guard& guard) { return guard.writing(); }, nullptr},
      {"a write after a byte more than that", [](Guard& guard) { guard.wrote(kWriteSlack + 6, 5); },
       [](Guard& guard) { return guard.writing(); }, why::kWroteMore},
      {"polls with a write between",
       [](Guard& guard) {
         for (unsigned i = 0; i < kSpinLimit; ++i) static_cast<void>(guard.polled(true));
         static_cast<void>(guard.writing());
       },
       [](Guard& guard) { return guard.polled(true); }, nullptr},
  };
  for (const GuardCase& row : cases) {
    SCOPED_TRACE(row.name);
    Guard guard;
    row.misbehave(guard);
    const char* said = row.last(guard);
    EXPECT_STREQ(said == nullptr ? "" : said, row.why == nullptr ? "" : row.why);
  }

  lineecho_faults::LogLength length;
  for (std::uint64_t i = 0; i < lineecho_faults::kLogLimit; ++i) length.add();
  EXPECT_EQ(length.check(), nullptr) << "a log at its limit";
  length.add();
  EXPECT_STREQ(length.check(), why::kLogFull);
}

// The rules tell the guard of each write they refuse, so that a program
// that writes again without waiting is ended.
TEST(FaultRulesTest, ARefusedWriteMustBeWaitedFor) {
  const Settings settings = settingsOf(System::kPosix, {{"WRITE_AGAIN", "1"}});
  Process process{settings, System::kPosix};
  EXPECT_EQ(process.guard.writing(), nullptr);
  EXPECT_EQ(process.write(4).error, EAGAIN);
  EXPECT_STREQ(process.guard.writing(), lineecho_faults::why::kDidNotWait);
  static_cast<void>(process.guard.polled(true));
  EXPECT_EQ(process.guard.writing(), nullptr);
  EXPECT_EQ(process.write(4).take, 4U);
}

}  // namespace
