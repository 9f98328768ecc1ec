// The promises' judge itself (promises.h), on runs made up here: each
// promise of README's, kept and broken, so that a judge which lets a broken
// one pass, or fails a kept one, fails here before it passes a faulty
// lineecho elsewhere.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness/promises.h"

namespace {

using lineecho_promises::Call;
using lineecho_promises::Facts;
using lineecho_promises::message;
using lineecho_promises::Ran;
using lineecho_promises::System;

std::string posixText(long long error) { return std::strerror(static_cast<int>(error)); }
std::string windowsText(long long error) { return "Windows' text of " + std::to_string(error); }

const std::string kFullMessage = message("write error", posixText(ENOSPC));
const std::string kReadMessage = message("myFileIn.txt", posixText(EIO));

struct JudgeCase {
  const char* name;
  std::optional<std::string> input;  // none: it cannot be opened
  Facts facts;
  std::string out;
  std::string err;
  std::optional<int> status;
  bool kept;
  std::optional<int> signal = std::nullopt;
};

TEST(PromisesTest, JudgesEachPromiseKeptAndBroken) {
  const Facts copied{};
  const Facts fullAfterALine{.outputError = ENOSPC, .taken = 2};
  const Facts readErrorAfter3{.readError = EIO, .readBeforeError = 3};
  const Facts notOpened{.opened = false};
  const Facts readerGone{
      .system = System::kWindows, .outputError = 232, .taken = 2, .errorWrites = 0};
  const JudgeCase cases[] = {
      {"a whole copy", "a\nb", copied, "a\nb\n", "", 0, true},
      {"a copy without its final line break", "a\nb", copied, "a\nb", "", 0, false},
      {"a copy that claims a failure", "a\nb", copied, "a\nb\n", "", 2, false},
      {"a copy ended by a signal", "a\nb", copied, "a\nb\n", "", std::nullopt, false, 13},
      {"a full disk after a line", "a\nb", fullAfterALine, "a\n", kFullMessage, 2, true},
      {"a full disk, and more out than it took", "a\nb", fullAfterALine, "a\nb", kFullMessage, 2,
       false},
      {"a full disk said twice", "a\nb", fullAfterALine, "a\n", kFullMessage + kFullMessage, 2,
       false},
      {"a full disk said in two writes", "a\nb",
       Facts{.outputError = ENOSPC, .taken = 2, .errorWrites = 2}, "a\n", kFullMessage, 2, false},
      {"a full disk not said", "a\nb", fullAfterALine, "a\n", "", 2, false},
      {"a full disk as a read error", "a\nb", fullAfterALine, "a\n",
       message("myFileIn.txt", posixText(ENOSPC)), 2, false},
      {"a full disk said with another reason", "a\nb", fullAfterALine, "a\n",
       message("write error", posixText(EIO)), 2, false},
      {"a read error inside a line: the started line as it stands", "a\nbc", readErrorAfter3,
       "a\nb", kReadMessage, 2, true},
      {"a read error, and a line break added", "a\nbc", readErrorAfter3, "a\nb\n", kReadMessage, 2,
       false},
      {"a read error, then the held bytes fail: the write error alone", "a\nbc",
       Facts{.readError = EIO, .readBeforeError = 3, .outputError = ENOSPC, .taken = 2}, "a\n",
       kFullMessage, 2, true},
      {"a read error, then the held bytes fail: both said", "a\nbc",
       Facts{.readError = EIO, .readBeforeError = 3, .outputError = ENOSPC, .taken = 2}, "a\n",
       kReadMessage + kFullMessage, 2, false},
      {"cannot open", std::nullopt, notOpened, "Sorry I could not open myFileIn.txt\n", "", 1,
       true},
      {"cannot open, status 2", std::nullopt, notOpened, "Sorry I could not open myFileIn.txt\n",
       "", 2, false},
      {"cannot open, and the message cannot be written", std::nullopt,
       Facts{.opened = false, .outputError = EIO, .taken = 0}, "",
       message("write error", posixText(EIO)), 1, true},
      {"the close fails after the copy", "a", Facts{.closeError = EDQUOT, .taken = 2}, "a\n",
       message("write error", posixText(EDQUOT)), 2, true},
      {"the close fails after the copy, not said", "a", Facts{.closeError = EDQUOT, .taken = 2},
       "a\n", "", 0, false},
      {"the input as its own output", "a\n", Facts{.ownOutput = true}, "",
       message("myFileIn.txt", "input file is output file"), 2, true},
      {"Windows: a pipe's writer gone after a line: the end of the input", "a\nb",
       Facts{.system = System::kWindows, .endedAfter = 2}, "a\n\n", "", 0, true},
      {"Windows: a pipe's writer gone after a line, and the rest copied", "a\nb",
       Facts{.system = System::kWindows, .endedAfter = 2}, "a\nb\n", "", 0, false},
      {"Windows: the reader gone, nothing said", "a\nb", readerGone, "a\n", "", 2, true},
      {"Windows: the reader gone, said", "a\nb", readerGone, "a\n",
       message("write error", windowsText(232)), 2, false},
      {"a disk that fills, where what it took is not known: a prefix", "a\nb",
       Facts{.outputError = ENOSPC}, "a\nb", kFullMessage, 2, true},
      {"a disk that fills, where what it took is not known: other bytes", "a\nb",
       Facts{.outputError = ENOSPC}, "a\nc", kFullMessage, 2, false},
  };
  for (const JudgeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const lineecho_promises::Verdict verdict = lineecho_promises::judge(
        row.input, row.facts, Ran{row.out, row.err, row.status, row.signal},
        row.facts.system == System::kPosix ? posixText : windowsText);
    EXPECT_EQ(verdict.kept, row.kept) << verdict.reason;
    EXPECT_EQ(verdict.reason.empty(), row.kept) << "a verdict says why, and only when broken";
  }
}

Call call(const char* name, long long asked, long long result) {
  return {.name = name, .asked = asked, .result = result};
}

// The facts a fault layer's log gives, and the calls that break a promise
// of their own.
TEST(PromisesTest, ReadsTheFactsOfARunFromItsCalls) {
  // Its fields in the order a row is read; the padding costs nothing.
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
  struct CallsCase {
    const char* name;
    System system;
    std::vector<Call> calls;
    Facts want;
    bool broken = false;
  };
  const CallsCase cases[] = {
      {"a copy, with a short write resumed",
       System::kPosix,
       {call("read", 8, 3), call("read", 8, 0), call("write", 4, 1), call("write", 3, 3),
        call("close", -1, 0)},
       {.taken = 4}},
      {"an interrupted write and a refused one are tried again",
       System::kPosix,
       {call("write", 4, -EINTR), call("write", 4, -EAGAIN), call("poll", -1, 1),
        call("write", 4, 4)},
       {.taken = 4}},
      {"a resumed write that asks for the whole line again",
       System::kPosix,
       {call("write", 4, 1), call("write", 4, 4)},
       {.taken = 5},
       true},
      {"a write that takes nothing is a full device",
       System::kPosix,
       {call("read", 8, 4), call("write", 2, 2), call("write", 2, 0)},
       {.outputError = ENOSPC, .taken = 2}},
      {"a write after a failed one",
       System::kPosix,
       {call("write", 2, -EIO), call("write", 2, 2)},
       {.outputError = EIO, .taken = 2},
       true},
      {"a read error after a line",
       System::kPosix,
       {call("read", 8, 3), call("write", 2, 2), call("read", 8, -EIO), call("write", 1, 1)},
       {.readError = EIO, .readBeforeError = 3, .taken = 3}},
      {"a failed close",
       System::kPosix,
       {call("write", 2, 2), call("close", -1, -EDQUOT)},
       {.closeError = EDQUOT, .taken = 2}},
      {"Windows: a pipe's writer gone is the end of the input",
       System::kWindows,
       {call("read", 8, 2), call("read", 8, -109), call("write", 3, 3)},
       {.system = System::kWindows, .endedAfter = 2, .taken = 3, .errorWrites = 0}},
      {"Windows: a write that takes nothing, said in one write",
       System::kWindows,
       {call("write", 2, 0), call("stderr-write", 40, 40)},
       {.system = System::kWindows, .outputError = 112, .taken = 0, .errorWrites = 1}},
  };
  for (const CallsCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string fault;
    const Facts facts = lineecho_promises::factsFromCalls(row.system, true, row.calls, fault);
    EXPECT_EQ(!fault.empty(), row.broken) << fault;
    EXPECT_EQ(facts.endedAfter, row.want.endedAfter);
    EXPECT_EQ(facts.readError, row.want.readError);
    EXPECT_EQ(facts.readBeforeError, row.want.readBeforeError);
    EXPECT_EQ(facts.outputError, row.want.outputError);
    EXPECT_EQ(facts.closeError, row.want.closeError);
    EXPECT_EQ(facts.taken, row.want.taken);
    EXPECT_EQ(facts.errorWrites, row.want.errorWrites);
  }
}

}  // namespace
