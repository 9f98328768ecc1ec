// Replays inputs of the simulation (simulation.cpp) where libFuzzer does not
// run them:
//   lineecho_simulation_<size> [PATH...] [--findings PATH...] [--seeds PATH...]
// Each file named, and each file in each folder named, is replayed once; a
// broken promise aborts, as it does under the fuzzer. Paths after --findings
// are findings: inputs that once broke a promise, which mean that only under
// the decoding they were found under. Each one's name must end in
// ".decoding-<n>" with the simulation's kSimulationDecoding as n, and the
// simulation's decoding must still be the one recorded for n (its digest);
// when either does not hold, the replay names every finding at stake and
// fails before it replays anything. Paths after --seeds, or before either, are replayed whatever
// decoding made them. A folder given with nothing in it is a failure, and so
// is no input at all: a replay of nothing would pass whatever the copy did.

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern const int kSimulationDecoding;
extern const std::uint64_t kSimulationDecodingDigest;
std::uint64_t simulationDecodingDigest();

namespace {

struct Input {
  std::filesystem::path path;
  bool finding;
};

// Adds `named`, a file or each file of a folder; false for an empty folder.
bool add(const std::filesystem::path& named, bool finding, std::vector<Input>& inputs) {
  if (!std::filesystem::is_directory(named)) {
    inputs.push_back({named, finding});
    return true;
  }
  const std::size_t before = inputs.size();
  for (const auto& entry : std::filesystem::directory_iterator{named}) {
    if (entry.is_regular_file()) inputs.push_back({entry.path(), finding});
  }
  return inputs.size() > before;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Input> inputs;
  bool findings = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument{argv[i]};
    if (argument == "--findings" || argument == "--seeds") {
      findings = argument == "--findings";
      continue;
    }
    if (!add(argument, findings, inputs)) {
      static_cast<void>(std::fprintf(stderr, "no input in %s\n", argv[i]));
      return 1;
    }
  }
  if (inputs.empty()) {
    static_cast<void>(std::fprintf(stderr, "no input to replay\n"));
    return 1;
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& left, const Input& right) { return left.path < right.path; });

  const std::string suffix = ".decoding-" + std::to_string(kSimulationDecoding);
  const std::uint64_t digest = simulationDecodingDigest();
  if (digest != kSimulationDecodingDigest) {
    std::size_t atStake = 0;
    for (const auto& input : inputs) {
      if (!input.finding) continue;
      static_cast<void>(std::fprintf(stderr, "%s: found under another decoding than today's\n",
                                     input.path.c_str()));
      ++atStake;
    }
    static_cast<void>(
        std::fprintf(
            stderr,
            "the simulation's decoding of its input has changed since decoding %d: its digest is "
            "%#" PRIx64 ", not %#" PRIx64 ". Make kSimulationDecoding %d and "
            "kSimulationDecodingDigest %#" PRIx64 " in simulation.cpp, and write each of the %zu "
            "findings again for it, named <what it shows>.decoding-%d, or drop it\n",
            kSimulationDecoding, digest, kSimulationDecodingDigest, kSimulationDecoding + 1, digest,
            atStake, kSimulationDecoding + 1));
    return 1;
  }
  std::size_t otherDecoding = 0;
  for (const auto& input : inputs) {
    const std::string name = input.path.filename().string();
    if (input.finding && !name.ends_with(suffix)) {
      static_cast<void>(
          std::fprintf(stderr, "%s: a finding not of decoding %d, which the simulation has now\n",
                       input.path.c_str(), kSimulationDecoding));
      ++otherDecoding;
    }
  }
  if (otherDecoding > 0) {
    static_cast<void>(
        std::fprintf(stderr,
                     "%zu findings mean nothing under decoding %d: write each again for it, named "
                     "<what it shows>%s, or drop it (see kSimulationDecoding in simulation.cpp)\n",
                     otherDecoding, kSimulationDecoding, suffix.c_str()));
    return 1;
  }

  std::size_t replayedFindings = 0;
  for (const auto& input : inputs) {
    std::ifstream file{input.path, std::ios::binary};
    if (!file) {
      static_cast<void>(std::fprintf(stderr, "cannot read %s\n", input.path.c_str()));
      return 1;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>{file}),
                                          std::istreambuf_iterator<char>{});
    static_cast<void>(std::printf("%s\n", input.path.c_str()));
    static_cast<void>(std::fflush(stdout));
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    if (input.finding) ++replayedFindings;
  }
  static_cast<void>(std::printf("replayed %zu inputs: %zu findings of decoding %d, %zu seeds\n",
                                inputs.size(), replayedFindings, kSimulationDecoding,
                                inputs.size() - replayedFindings));
  return 0;
}
