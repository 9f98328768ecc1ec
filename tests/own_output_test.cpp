// What lineecho does when its standard output may be its input file: it
// refuses to copy the input into itself, where the two are one file by the
// identities the system gives, and copies where they are two, however alike.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "faults/faulty_directory.h"
#include "faults/settings.h"
#include "harness/promises.h"
#include "harness/run_lineecho.h"

namespace lineecho_test {
namespace {

namespace fs = std::filesystem;

// Holds a run whose standard output was appended to its input (or, with
// `input` empty, went to a file of its own) to the manual page's promises, with
// `facts` for what the system did: the bytes written are what follows the
// input, which stands as it was before them.
void expectKept(const Outcome& outcome, const std::string& input,
                const lineecho_promises::Facts& facts, bool appended) {
  std::string_view written = outcome.out;
  if (appended) {
    ASSERT_TRUE(written.starts_with(input)) << "the input was not left as it was";
    written.remove_prefix(input.size());
  }
  lineecho_promises::Ran ran = ranOf(outcome);
  ran.out = written;
  const lineecho_promises::Verdict verdict =
      lineecho_promises::judge(input, facts, ran, errorTextHere());
  EXPECT_TRUE(verdict) << verdict.reason;
}

// What a run whose output may be its input says.
enum class Said { kNothing, kInputIsOutput, kWriteError };

// One run whose standard output may be its input, and what it must give.
struct IdentityCase {
  const char* name;
  std::string input = "a\nb\n";
  std::vector<std::string> windowsFaults;  // under Wine; elsewhere none
  std::string out;
  const char* injectedIn = "fileid";  // under Wine, the identity call the layer answered
  bool volumeUntold = false;          // under Wine, standard output's volume as Wine tells it
  Output output = Output::kAppendToInput;
  Said said = Said::kNothing;
  Systems systems = Systems::kEvery;
};
void PrintTo(const IdentityCase& row, std::ostream* out) { *out << row.name; }

// Each row of the table below is a test of its own, named for its row.
class OwnOutputTest : public LineechoFixture, public testing::WithParamInterface<IdentityCase> {};

// Standard output opened for appending to myFileIn.txt, as a Unix shell's
// `>>` opens it; under Wine that is a handle Wine inherited, whose volume it
// does not tell, so there the file id alone tells the input.
TEST_F(OwnOutputTest, RefusesToAppendToItsOwnInput) {
  for (const std::string input : {"a\nb\n", "one line, no break"}) {
    SCOPED_TRACE(input);
    writeInput(input);
    // Should the refusal ever go, the size limit ends the endless copy early.
    const Outcome outcome = run({.output = Output::kAppendToInput, .fileSizeLimit = 1 << 20});
    EXPECT_EQ(difference(outcome.out, input), "");  // the file is left as it was
    expectKept(outcome, input, {.ownOutput = true}, true);
  }
}

// An empty input cannot feed itself: the copy is the one line break.
TEST_F(OwnOutputTest, EmptyInputMayBeItsOwnOutput) {
  writeInput("");
  const Outcome outcome = run({.output = Output::kAppendToInput});
  EXPECT_EQ(outcome.out, "\n");
  expectKept(outcome, "", {}, true);
}

// Files on two file systems can have one inode number, as the first files
// of two new tmpfs mounts do: only the device and the inode together name a
// file, so this is a copy like any other, not the input as its own output.
TEST_F(OwnOutputTest, EqualInodeNumbersOnTwoFileSystemsAreTwoFiles) {
  SKIP_UNDER_WINE("the Wine server, outside this test's mount namespace, cannot see its mounts");
  const fs::path in = dir_ / "in";
  const fs::path out = dir_ / "out";
  SKIP_UNLESS(mountSmallFileSystem(in, "64k"));
  SKIP_UNLESS(mountSmallFileSystem(out, "64k"));
  const std::string input = "a\nb\n";
  writeFile(in / "myFileIn.txt", input);
  writeFile(out / "output", "");
  struct stat inputFile = {};
  struct stat outputFile = {};
  ASSERT_EQ(::stat((in / "myFileIn.txt").c_str(), &inputFile), 0);
  ASSERT_EQ(::stat((out / "output").c_str(), &outputFile), 0);
  const Outcome outcome =
      lineecho_test::run(in, {.output = Output::kFile, .outputFile = out / "output"});
  ::umount2(in.c_str(), MNT_DETACH);
  ::umount2(out.c_str(), MNT_DETACH);
  ASSERT_NE(inputFile.st_dev, outputFile.st_dev);
  if (inputFile.st_ino != outputFile.st_ino)
    SKIP_BECAUSE("this kernel gave the two files different inode numbers (" +
                 std::to_string(inputFile.st_ino) + ", " + std::to_string(outputFile.st_ino) +
                 "), so they cannot be confused");
  expectCopied(outcome, input);
}

// Standard output is the input file only where both identities agree: on
// Windows the volume serial and the 128-bit file id, on POSIX the device and
// the inode; where Windows tells a file's id but not its volume, the id
// alone. Under Wine an inherited handle's volume serial is 0, and the
// fallback fails on it: the rows with LINEECHO_FAULT_VOLUME_SERIAL run
// lineecho_faults with every handle given the volume serial that Windows
// would give, so that the volumes are compared: the same file, the same
// volume and id, is refused; another file, or the same id on another
// volume, even one whose serial is 0 or one told by the fallback alone,
// is copied, a copy into its own input stopped by a full disk after one
// line. The rows without it take Wine's own answer, a volume untold, where
// the id alone decides, as it does for the shipped lineecho.exe in
// RefusesToAppendToItsOwnInput. Elsewhere the rows that apply run through
// the fault file system, with no faults.
std::vector<IdentityCase> identityCases() {
  const std::string volume = setting("VOLUME_SERIAL", 0x5EED1234);
  // Should a refusal ever go, a full disk ends the endless copy at 64 KiB.
  const std::string fullSoon = setting("WRITE_ERROR_AFTER", 1 << 16);
  const std::string fullAfterALine = setting("WRITE_ERROR_AFTER", 2);
  return {
      {.name = "standard output appended to the input itself is refused",
       .windowsFaults = {volume, fullSoon},
       .out = "a\nb\n",
       .said = Said::kInputIsOutput},
      {.name = "an empty input may be its own output",
       .input = "",
       .windowsFaults = {volume},
       .out = "\n"},
      {.name = "another file on the same volume is copied",
       .windowsFaults = {volume},
       .out = "a\nb\n\n",
       .output = Output::kFile},
      {.name = "no file system with 128-bit file ids: refused through the fallback",
       .windowsFaults = {volume, setting("FILE_ID", kWindowsInvalidParameter), fullSoon},
       .out = "a\nb\n",
       .injectedIn = "fileinfo",
       .said = Said::kInputIsOutput,
       .systems = Systems::kWindows},
      {.name = "the input alone without 128-bit file ids: the fallback's id is the same file's",
       .windowsFaults = {volume, setting("FILE_ID_AFTER", 1),
                         setting("FILE_ID", kWindowsInvalidParameter), fullSoon},
       .out = "a\nb\n",
       .injectedIn = "fileinfo",
       .said = Said::kInputIsOutput,
       .systems = Systems::kWindows},
      {.name = "no 128-bit file ids, and the same file id on another volume: the copy goes on",
       .windowsFaults = {volume, setting("FILE_ID", kWindowsInvalidParameter),
                         setting("INPUT_VOLUME_SERIAL", 0x5EED1235), fullAfterALine},
       .out = "a\nb\na\n",
       .injectedIn = "fileinfo",
       .said = Said::kWriteError,
       .systems = Systems::kWindows},
      {.name = "the same file id on another volume is another file: the copy goes on",
       .windowsFaults = {volume, setting("INPUT_VOLUME_SERIAL", 0x5EED1235), fullAfterALine},
       .out = "a\nb\na\n",
       .said = Said::kWriteError,
       .systems = Systems::kWindows},
      {.name = "file ids that differ in their upper half alone are two files: the copy goes on",
       .windowsFaults = {volume, setting("INPUT_FILE_ID_HIGH", 1), fullAfterALine},
       .out = "a\nb\na\n",
       .said = Said::kWriteError,
       .systems = Systems::kWindows},
      {.name = "a volume whose serial is 0, told by both calls, is a volume: the copy goes on",
       .windowsFaults = {setting("VOLUME_SERIAL", 0), setting("INPUT_VOLUME_SERIAL", 0x5EED1235),
                         fullAfterALine},
       .out = "a\nb\na\n",
       .injectedIn = "fileinfo",
       .said = Said::kWriteError,
       .systems = Systems::kWindows},
      {.name = "standard output's volume untold: the same file id is the input, refused",
       .windowsFaults = {fullSoon},
       .out = "a\nb\n",
       .injectedIn = nullptr,
       .volumeUntold = true,
       .said = Said::kInputIsOutput,
       .systems = Systems::kWindows},
      {.name = "standard output's volume untold: another file is copied",
       .windowsFaults = {},
       .out = "a\nb\n\n",
       .injectedIn = nullptr,
       .volumeUntold = true,
       .output = Output::kFile,
       .systems = Systems::kWindows},
      {.name = "standard output's volume untold: ids that differ in their upper half alone differ",
       .windowsFaults = {setting("INPUT_FILE_ID_HIGH", 1), fullAfterALine},
       .out = "a\nb\na\n",
       .volumeUntold = true,
       .said = Said::kWriteError,
       .systems = Systems::kWindows},
  };
}

TEST_P(OwnOutputTest, OutputIsTheInputWhenVolumeAndFileIdAgree) {
  const IdentityCase& row = GetParam();
  SKIP_UNLESS(notForThisSystem(row.systems));
  SKIP_UNLESS_FAULTS();
  const bool windows = faultSystem() == lineecho_faults::System::kWindows;
  const FaultyDirectory faulty(dir_ / "faulty",
                               windows ? row.windowsFaults : std::vector<std::string>{});
  faulty.writeInput(row.input);
  Options options{.output = row.output};
  // Elsewhere a file size limit ends an endless copy; under Wine it would
  // end the Wine server's own writes.
  if (!windows) options.fileSizeLimit = 1 << 16;
  const Outcome outcome = faulty.run(options);
  EXPECT_EQ(difference(outcome.out, row.out), "");
  // The row says what the identities made of the run; the manual page's promises
  // say the status and the message.
  const std::vector<Call> calls = faulty.calls();
  std::string fault;
  lineecho_promises::Facts facts =
      lineecho_promises::factsFromCalls(faultSystem(), true, calls, fault);
  EXPECT_EQ(fault, "");
  facts.ownOutput = row.said == Said::kInputIsOutput;
  EXPECT_EQ(facts.outputError != 0, row.said == Said::kWriteError) << facts.outputError;
  expectKept(outcome, row.input, facts, row.output == Output::kAppendToInput);
  if (!windows) return;

  if (row.injectedIn) {
    EXPECT_TRUE(
        std::any_of(calls.begin(), calls.end(),
                    [&](const Call& call) { return call.name == row.injectedIn && call.injected; }))
        << "the layer gave no identity through " << row.injectedIn;
  }
  // Wine's own failure of the fallback, asked for standard output's
  // volume: the one failed fileinfo call of these rows.
  EXPECT_EQ(std::any_of(calls.begin(), calls.end(),
                        [](const Call& call) {
                          return call.name == "fileinfo" && call.result < 0 && !call.injected;
                        }),
            row.volumeUntold)
      << "Wine did not leave standard output's volume untold, as this row needs";
}

INSTANTIATE_TEST_SUITE_P(, OwnOutputTest, testing::ValuesIn(identityCases()),
                         rowTestName<IdentityCase>);

}  // namespace
}  // namespace lineecho_test
