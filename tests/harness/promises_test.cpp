// The promises' judge itself (promises.h), on runs made up here: each
// promise of the manual page's, kept and broken, so that a judge which lets a broken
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

// The message's form, as the manual page's table gives it.
TEST(PromisesTest, AMessageIsTheProgramsNameTheSubjectAndTheReasonOnALine) {
  EXPECT_EQ(message("write error", "No space left on device"),
            "lineecho: write error: No space left on device\n");
}

struct JudgeCase {
  const char* name;
  std::optional<std::string> input;  // none: it cannot be opened
  Facts facts;
  std::string out;
  std::string err;
  std::optional<int> status;
  bool kept;
  std::optional<int> signal = std::nullopt;
  const char* says = "";  // what the verdict's reason holds, where the row says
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
      {"a copy without its final line break", "a\nb", copied, "a\nb", "", 0, false, std::nullopt,
       "of 3 bytes, where the manual page gives 4; they differ from byte 3"},
      {"a copy whose last byte is not the added line break", "a\nb", copied, "a\nbX", "", 0, false,
       std::nullopt, "they differ from byte 3"},
      {"a copy with a byte more after its line break", "a\nb", copied, "a\nb\nX", "", 0, false,
       std::nullopt, "of 5 bytes, where the manual page gives 4; they differ from byte 4"},
      {"a copy that claims a failure", "a\nb", copied, "a\nb\n", "", 2, false},
      {"a copy ended by a signal", "a\nb", copied, "a\nb\n", "", std::nullopt, false, 13,
       "ended by signal 13"},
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
      {"a file there, not opened", "a\n", notOpened, "Sorry I could not open myFileIn.txt\n", "", 1,
       true},
      {"a file there, not opened, and a read error", "a\n",
       Facts{.opened = false, .readError = EIO}, "Sorry I could not open myFileIn.txt\n", "", 1,
       true},
      {"cannot open, the message's write failing: no line break added", std::nullopt,
       Facts{.opened = false, .outputError = EIO}, "Sorry I could not open myFileIn.txt\n\n",
       message("write error", posixText(EIO)), 1, false},
      {"cannot open, and the message cannot be written", std::nullopt,
       Facts{.opened = false, .outputError = EIO, .taken = 0}, "",
       message("write error", posixText(EIO)), 1, true},
      {"the close fails after the copy", "a", Facts{.closeError = EDQUOT, .taken = 2}, "a\n",
       message("write error", posixText(EDQUOT)), 2, true},
      {"the close fails after the copy, not said", "a", Facts{.closeError = EDQUOT, .taken = 2},
       "a\n", "", 0, false},
      {"the close fails, where what was taken is not known: the whole copy", "a",
       Facts{.closeError = EDQUOT}, "a\n", message("write error", posixText(EDQUOT)), 2, true},
      {"the close fails, where what was taken is not known: a part of the copy", "a",
       Facts{.closeError = EDQUOT}, "a", message("write error", posixText(EDQUOT)), 2, false},
      {"the close fails, and more taken than the copy: the copy", "a",
       Facts{.closeError = EDQUOT, .taken = 5}, "a\n", message("write error", posixText(EDQUOT)), 2,
       true},
      {"a write fails, then the close: the write's error", "a\nb",
       Facts{.outputError = ENOSPC, .closeError = EDQUOT, .taken = 2}, "a\n", kFullMessage, 2,
       true},
      {"a read error after more than the file holds: the file as it stands", "a\nb",
       Facts{.readError = EIO, .readBeforeError = 9}, "a\nb", kReadMessage, 2, true},
      {"the input as its own output", "a\n", Facts{.ownOutput = true}, "",
       message("myFileIn.txt", "input file is output file"), 2, true},
      {"the input as its own output, copied", "a\n", Facts{.ownOutput = true}, "a\n\n",
       message("myFileIn.txt", "input file is output file"), 2, false},
      {"the empty input as its own output: its line break", "", Facts{.ownOutput = true}, "\n", "",
       0, true},
      {"not opened, where it would be its own output", "a\n",
       Facts{.opened = false, .ownOutput = true}, "Sorry I could not open myFileIn.txt\n", "", 1,
       true},
      {"Windows: a pipe's writer gone after a line: the end of the input", "a\nb",
       Facts{.system = System::kWindows, .endedAfter = 2}, "a\n\n", "", 0, true},
      {"Windows: a pipe's writer gone after a line, and the rest copied", "a\nb",
       Facts{.system = System::kWindows, .endedAfter = 2}, "a\nb\n", "", 0, false},
      {"Windows: the reader gone, nothing said", "a\nb", readerGone, "a\n", "", 2, true},
      {"Windows: the reader gone, said", "a\nb", readerGone, "a\n",
       message("write error", windowsText(232)), 2, false},
      {"Windows: the reader gone, the pipe broken, nothing said", "a\nb",
       Facts{.system = System::kWindows, .outputError = 109, .taken = 2, .errorWrites = 0}, "a\n",
       "", 2, true},
      {"Windows: no reader, nothing said", "a\nb",
       Facts{.system = System::kWindows, .outputError = 233, .taken = 2, .errorWrites = 0}, "a\n",
       "", 2, true},
      {"a disk that fills, where what it took is not known: a prefix", "a\nb",
       Facts{.outputError = ENOSPC}, "a\nb", kFullMessage, 2, true},
      {"a disk that fills, where what it took is not known: other bytes", "a\nb",
       Facts{.outputError = ENOSPC}, "a\nc", kFullMessage, 2, false},
      {"a disk that fills, where what it took is not known: more than the copy", "a\nb",
       Facts{.outputError = ENOSPC}, "a\nb\n\n", kFullMessage, 2, false},
  };
  for (const JudgeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const lineecho_promises::Verdict verdict = lineecho_promises::judge(
        row.input, row.facts, Ran{row.out, row.err, row.status, row.signal},
        row.facts.system == System::kPosix ? posixText : windowsText);
    EXPECT_EQ(verdict.kept, row.kept) << verdict.reason;
    EXPECT_EQ(verdict.reason.empty(), row.kept) << "a verdict says why, and only when broken";
    EXPECT_NE(verdict.reason.find(row.says), std::string::npos) << verdict.reason;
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
    // Where and how the calls break a promise of their own; rows that break
    // none leave it out, and without its initializer compilers warn of that.
    // NOLINTNEXTLINE(readability-redundant-member-init)
    std::string_view fault = {};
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
       "call 1: a resumed write asked for other than what was left of it"},
      {"an interrupted write resumed asking for less",
       System::kPosix,
       {call("write", 4, -EINTR), call("write", 3, 3)},
       {.taken = 3},
       "call 1: a resumed write asked for other than what was left of it"},
      {"an interrupted read is tried again",
       System::kPosix,
       {call("read", 8, -EINTR), call("read", 8, 2), call("read", 8, 0), call("write", 3, 3)},
       {.taken = 3}},
      {"a refused write, then a failed wait",
       System::kPosix,
       {call("write", 4, -EAGAIN), call("poll", -1, -EIO)},
       {.outputError = EIO, .taken = 0}},
      {"a refused write, and an interrupted wait waited again",
       System::kPosix,
       {call("write", 4, -EAGAIN), call("poll", -1, -EINTR), call("poll", -1, 1),
        call("write", 4, 4)},
       {.taken = 4}},
      {"a write that takes nothing is a full device",
       System::kPosix,
       {call("read", 8, 4), call("write", 2, 2), call("write", 2, 0)},
       {.outputError = ENOSPC, .taken = 2}},
      {"a write after a failed one",
       System::kPosix,
       {call("write", 2, -EIO), call("write", 2, 2)},
       {.outputError = EIO, .taken = 2},
       "call 1: a call on standard output after it failed: the copy stops at the first failure"},
      {"a failed write after a failed one: the first failure",
       System::kPosix,
       {call("write", 2, -EIO), call("write", 2, -ENOSPC)},
       {.outputError = EIO, .taken = 0},
       "call 1: a call on standard output after it failed: the copy stops at the first failure"},
      {"a failed wait after a failed write: the first failure",
       System::kPosix,
       {call("write", 2, -EIO), call("poll", -1, -ENOSPC)},
       {.outputError = EIO, .taken = 0},
       "call 1: a call on standard output after it failed: the copy stops at the first failure"},
      {"a read after a failed write",
       System::kPosix,
       {call("read", 8, 2), call("write", 2, -EIO), call("read", 8, 3)},
       {.outputError = EIO, .taken = 0},
       "call 2: read on after the copy stopped"},
      {"a close after a failed write: the system's, at the exit",
       System::kPosix,
       {call("write", 2, 2), call("write", 2, -EIO), call("close", -1, -EDQUOT)},
       {.outputError = EIO, .taken = 2}},
      {"a read error after a line",
       System::kPosix,
       {call("read", 8, 3), call("write", 2, 2), call("read", 8, -EIO), call("write", 1, 1)},
       {.readError = EIO, .readBeforeError = 3, .taken = 3}},
      {"a read after a read error",
       System::kPosix,
       {call("read", 8, 3), call("read", 8, -EIO), call("read", 8, -ENOSPC)},
       {.readError = EIO, .readBeforeError = 3, .taken = 0},
       "call 2: read on after the copy stopped"},
      {"a close after a read error: the system's, at the exit",
       System::kPosix,
       {call("read", 8, 3), call("read", 8, -EIO), call("write", 3, 3), call("close", -1, -EDQUOT)},
       {.readError = EIO, .readBeforeError = 3, .taken = 3}},
      {"a failed close",
       System::kPosix,
       {call("write", 2, 2), call("close", -1, -EDQUOT)},
       {.closeError = EDQUOT, .taken = 2}},
      {"Windows: a pipe's writer gone is the end of the input",
       System::kWindows,
       {call("read", 8, 2), call("read", 8, -109), call("write", 3, 3)},
       {.system = System::kWindows, .endedAfter = 2, .taken = 3, .errorWrites = 0}},
      {"Windows: a read after a pipe's writer gone",
       System::kWindows,
       {call("read", 8, 2), call("read", 8, -109), call("read", 8, 1), call("read", 8, -109)},
       {.system = System::kWindows, .endedAfter = 2, .taken = 0, .errorWrites = 0},
       "call 2: read on after the copy stopped"},
      {"Windows: the codes of POSIX's EINTR and EAGAIN are failures there",
       System::kWindows,
       {call("read", 8, -EINTR), call("write", 1, -EAGAIN)},
       {.system = System::kWindows,
        .readError = EINTR,
        .outputError = EAGAIN,
        .taken = 0,
        .errorWrites = 0}},
      {"Windows: a write that takes nothing, said in one write",
       System::kWindows,
       {call("write", 2, 0), call("stderr-write", 40, 40)},
       {.system = System::kWindows, .outputError = 112, .taken = 0, .errorWrites = 1}},
      {"Windows: a message not written whole",
       System::kWindows,
       {call("write", 2, 0), call("stderr-write", 40, 20)},
       {.system = System::kWindows, .outputError = 112, .taken = 0, .errorWrites = 1},
       "call 1: a message not written whole"},
  };
  for (const CallsCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string fault;
    const Facts facts = lineecho_promises::factsFromCalls(row.system, true, row.calls, fault);
    EXPECT_EQ(fault, row.fault);
    EXPECT_EQ(facts.endedAfter, row.want.endedAfter);
    EXPECT_EQ(facts.readError, row.want.readError);
    EXPECT_EQ(facts.readBeforeError, row.want.readBeforeError);
    EXPECT_EQ(facts.outputError, row.want.outputError);
    EXPECT_EQ(facts.closeError, row.want.closeError);
    EXPECT_EQ(facts.taken, row.want.taken);
    EXPECT_EQ(facts.errorWrites, row.want.errorWrites);
  }
}

// A write is finished once what was left of it is taken, each call after
// the first asking for exactly that.
TEST(PromisesTest, AResumedWriteAsksForWhatIsLeftOfIt) {
  lineecho_promises::Resumption resumption;
  bool fresh = false;
  EXPECT_TRUE(resumption.finished());
  EXPECT_EQ(resumption.asking(4, fresh), nullptr);
  EXPECT_TRUE(fresh);
  resumption.took(4, 1);
  EXPECT_FALSE(resumption.finished()) << "cut after a byte";
  EXPECT_NE(resumption.asking(4, fresh), nullptr) << "the whole line again";
  EXPECT_NE(resumption.asking(2, fresh), nullptr) << "less than what is left";
  EXPECT_EQ(resumption.asking(3, fresh), nullptr);
  EXPECT_FALSE(fresh);
  resumption.took(3, 0);
  EXPECT_FALSE(resumption.finished()) << "failed for a moment";
  resumption.took(3, 3);
  EXPECT_TRUE(resumption.finished());
  EXPECT_EQ(resumption.asking(5, fresh), nullptr);
  EXPECT_TRUE(fresh) << "the next write";
}

// One write a line, and a line longer than the buffer in full buffers and
// then the rest: each way the writes can break that, with a buffer of 4.
TEST(PromisesTest, SaysWhereWritesBreakOneWritePerLine) {
  struct BoundaryCase {
    const char* name;
    std::string output;
    std::vector<long long> writes;
    std::string fault;  // empty: kept
  };
  const BoundaryCase cases[] = {
      {"a write a line", "ab\ncd\n", {3, 3}, ""},
      {"a long line in full buffers, then the rest", "abcdefghij\n", {4, 4, 3}, ""},
      {"no copy, no write", "", {}, ""},
      {"a write of nothing", "ab\n", {0, 3}, "write 0 at byte 0 asked for 0"},
      {"a write past the copy's end", "ab\n", {4}, "write 0 at byte 0 asked for 4"},
      {"a write across two lines",
       "ab\ncd\n",
       {6},
       "write 0 at byte 0 goes past the end of its line"},
      {"a line that fits the buffer, in two writes",
       "ab\n",
       {1, 2},
       "write 0 at byte 0 is a piece of 1 bytes"},
      {"a long line's piece other than a full buffer",
       "abcdefghij\n",
       {4, 3, 4},
       "write 1 at byte 4 is a piece of 3 bytes"},
      {"a line never written", "ab\ncd\n", {3}, "the writes hold 3 of 6 bytes"},
  };
  for (const BoundaryCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lineecho_promises::writeBoundaryFault(row.output, row.writes, 4), row.fault);
  }
}

}  // namespace
