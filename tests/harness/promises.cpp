#include "harness/promises.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace lineecho_promises {
namespace {

using lineecho_faults::kWindowsBrokenPipe;  // a pipe's writer gone
using lineecho_faults::kWindowsDiskFull;
using lineecho_faults::kWindowsNoData;  // a pipe's reader going
using lineecho_faults::kWindowsNotConnected;

std::string number(std::size_t value) { return std::to_string(value); }

// A failure that POSIX's calls are tried again after: a signal's
// interruption, a full non-blocking output.
bool retried(System system, long long error) {
  return system == System::kPosix && (error == EINTR || error == EAGAIN);
}

}  // namespace

std::string message(std::string_view subject, std::string_view reason) {
  std::string text = "lineecho: ";
  text.append(subject).append(": ").append(reason).push_back('\n');
  return text;
}

long long fullDevice(System system) { return system == System::kPosix ? ENOSPC : kWindowsDiskFull; }

bool readerGone(System system, long long error) {
  return system == System::kWindows &&
         (error == kWindowsNoData || error == kWindowsBrokenPipe || error == kWindowsNotConnected);
}

Facts factsFromCalls(System system, bool opened, const std::vector<Call>& calls,
                     std::string& fault) {
  Facts facts;
  facts.system = system;
  facts.opened = opened;
  std::size_t read = 0;
  std::size_t taken = 0;
  std::size_t errorWrites = 0;
  Resumption resumption;
  const auto broken = [&](std::size_t call, std::string_view why) {
    if (fault.empty()) fault = "call " + number(call) + ": " + std::string(why);
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    const long long error = call.result < 0 ? -call.result : 0;
    const bool ended = facts.outputError != 0 || facts.closeError != 0 || facts.readError != 0;
    // After a failure the copy stops; a close that a layer logs after it is
    // the one the system makes as the program exits, which it never sees.
    if (ended && call.name == lineecho_faults::calls::kClose) continue;
    if (facts.outputError != 0 && (call.name == lineecho_faults::calls::kWrite ||
                                   call.name == lineecho_faults::calls::kPoll)) {
      broken(i, "a call on standard output after it failed: the copy stops at the first failure");
    }
    if (call.name == lineecho_faults::calls::kRead) {
      // The input ends at a read error or a pipe's writer gone, as the copy
      // does at a failed write.
      if (ended || facts.endedAfter) broken(i, "read on after the copy stopped");
      if (error == 0) {
        read += static_cast<std::size_t>(call.result);
      } else if (system == System::kWindows && error == kWindowsBrokenPipe) {
        if (!facts.endedAfter) facts.endedAfter = read;
      } else if (!retried(system, error) && facts.readError == 0) {
        facts.readError = error;
        facts.readBeforeError = read;
      }
    } else if (call.name == lineecho_faults::calls::kWrite) {
      bool fresh = false;
      if (const char* why = resumption.asking(static_cast<std::size_t>(call.asked), fresh)) {
        broken(i, why);
      }
      if (call.result > 0) {
        taken += static_cast<std::size_t>(call.result);
        resumption.took(static_cast<std::size_t>(call.asked),
                        static_cast<std::size_t>(call.result));
      } else if (call.result == 0 || !retried(system, error)) {
        if (facts.outputError == 0)
          facts.outputError = call.result == 0 ? fullDevice(system) : error;
      } else {
        resumption.took(static_cast<std::size_t>(call.asked), 0);
      }
    } else if (call.name == lineecho_faults::calls::kPoll) {
      if (error != 0 && !retried(system, error) && facts.outputError == 0) {
        facts.outputError = error;
      }
    } else if (call.name == lineecho_faults::calls::kClose) {
      if (error != 0) facts.closeError = error;
    } else if (call.name == lineecho_faults::calls::kErrorWrite) {
      ++errorWrites;
      if (call.result != call.asked) broken(i, "a message not written whole");
    }
  }
  facts.taken = taken;
  if (system == System::kWindows) facts.errorWrites = errorWrites;
  return facts;
}

namespace {

// What the manual page's tables give for a run: its status, standard error, and
// standard output, the copy (`body`, then a line break where `lineBreak`)
// cut to `size` bytes, or where `prefix` any of its first `size` bytes.
// Views, not copies: the simulation judges runs of files of several
// buffers thousands of times a second.
struct Wanted {
  int status = kCopied;
  std::string err;
  std::string_view body;
  bool lineBreak = false;
  std::size_t size = 0;
  bool prefix = false;

  // Whether `out` is the copy's first out.size() bytes.
  [[nodiscard]] bool startsAs(std::string_view out) const {
    const std::size_t inBody = std::min(out.size(), body.size());
    if (out.substr(0, inBody) != body.substr(0, inBody)) return false;
    return out.size() == inBody || (lineBreak && out.size() == inBody + 1 && out.back() == '\n');
  }
  // A prefix is bounded by startsAs(), which takes no more than the copy.
  [[nodiscard]] bool keptBy(std::string_view out) const {
    return (prefix || out.size() == size) && startsAs(out);
  }
  // The first byte where `out` leaves the copy, or its size.
  [[nodiscard]] std::size_t differsAt(std::string_view out) const {
    const std::size_t inBody = std::min(out.size(), body.size());
    std::size_t same = 0;
    while (same < inBody && out[same] == body[same]) ++same;
    if (same == body.size() && same < out.size() && lineBreak && out[same] == '\n') ++same;
    return same;
  }
};

Wanted wanted(const std::optional<std::string_view>& input, const Facts& facts,
              const ErrorText& errorText) {
  Wanted want;
  const bool opened = input && facts.opened;
  want.body = kCannotOpen;
  if (opened) {
    want.body = input->substr(0, facts.endedAfter.value_or(input->size()));
    want.lineBreak = true;
  }
  const std::size_t whole = want.body.size() + (want.lineBreak ? 1 : 0);
  want.size = whole;
  if (opened && facts.ownOutput && !input->empty()) {
    // Refused before anything is written.
    want.status = kFailed;
    want.err = message(kInputSubject, kOwnOutputReason);
    want.size = 0;
  } else if (facts.outputError != 0 || facts.closeError != 0) {
    // The write error is said when a read error came first, too: its
    // output is not everything that was read. After a failed write the
    // close is not looked at.
    const long long error = facts.outputError != 0 ? facts.outputError : facts.closeError;
    want.status = opened ? kFailed : kNotOpened;
    if (!readerGone(facts.system, error)) want.err = message(kWriteErrorSubject, errorText(error));
    if (facts.taken) {
      want.size = std::min(*facts.taken, whole);
    } else {
      want.prefix = facts.outputError != 0;
    }
  } else if (opened && facts.readError != 0) {
    // What was read before, as it stands: no line break is added.
    want.status = kFailed;
    want.err = message(kInputSubject, errorText(facts.readError));
    want.size = std::min(facts.readBeforeError, want.body.size());
  } else {
    want.status = opened ? kCopied : kNotOpened;
  }
  return want;
}

}  // namespace

Verdict judge(const std::optional<std::string_view>& input, const Facts& facts, const Ran& ran,
              const ErrorText& errorText) {
  const Wanted want = wanted(input, facts, errorText);
  if (ran.signal) return {false, "ended by signal " + std::to_string(*ran.signal)};
  if (ran.status != want.status) {
    return {false, "exit status " + (ran.status ? std::to_string(*ran.status) : "none") +
                       ", where the manual page's table gives " + std::to_string(want.status)};
  }
  if (ran.err != want.err) {
    return {false, "standard error \"" + std::string{ran.err} +
                       "\", where the manual page gives \"" + want.err + "\""};
  }
  if (facts.errorWrites && *facts.errorWrites != (want.err.empty() ? 0U : 1U)) {
    return {false,
            "the message in " + number(*facts.errorWrites) + " writes to standard error, not one"};
  }
  if (!want.keptBy(ran.out)) {
    return {false, "standard output of " + number(ran.out.size()) +
                       " bytes, where the manual page gives " +
                       (want.prefix ? "a prefix of " : "") + number(want.size) +
                       "; they differ from byte " + number(want.differsAt(ran.out))};
  }
  return {};
}

const char* Resumption::asking(std::size_t asked, bool& fresh) const {
  fresh = left_ == 0;
  if (!fresh && asked != left_) return "a resumed write asked for other than what was left of it";
  return nullptr;
}

void Resumption::took(std::size_t asked, std::size_t taken) {
  if (left_ == 0) left_ = asked;
  left_ -= std::min(taken, left_);
}

std::string writeBoundaryFault(std::string_view output, const std::vector<long long>& writes,
                               std::size_t bufferSize) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string where = "write " + number(i) + " at byte " + number(at);
    if (writes[i] <= 0 || at + static_cast<std::size_t>(writes[i]) > output.size())
      return where + " asked for " + std::to_string(writes[i]);
    const auto size = static_cast<std::size_t>(writes[i]);
    const auto lineBreak = output.find('\n', at);
    const bool endsLine = lineBreak == at + size - 1;
    if (lineBreak < at + size - 1) return where + " goes past the end of its line";
    // A piece that is no full buffer would have waited for more of its
    // line; and a line that fits the buffer has no full buffer short of its
    // break, so it goes in one write.
    if (!endsLine && size != bufferSize) return where + " is a piece of " + number(size) + " bytes";
    at += size;
  }
  if (at != output.size())
    return "the writes hold " + number(at) + " of " + number(output.size()) + " bytes";
  return "";
}

}  // namespace lineecho_promises
