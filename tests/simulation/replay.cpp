// Replays inputs of the simulation (simulation.cpp) where libFuzzer does not
// run them: each file named, and each file in each folder named, once. A
// broken promise aborts, as it does under the fuzzer. No input at all is a
// failure too: a replay of nothing would pass whatever the copy did.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path named{argv[i]};
    if (std::filesystem::is_directory(named)) {
      for (const auto& entry : std::filesystem::directory_iterator{named}) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(named);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    static_cast<void>(std::fprintf(stderr, "no input to replay\n"));
    return 1;
  }
  for (const auto& input : inputs) {
    std::ifstream file{input, std::ios::binary};
    if (!file) {
      static_cast<void>(std::fprintf(stderr, "cannot read %s\n", input.c_str()));
      return 1;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>{file}),
                                          std::istreambuf_iterator<char>{});
    static_cast<void>(std::printf("%s\n", input.c_str()));
    static_cast<void>(std::fflush(stdout));
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  static_cast<void>(std::printf("replayed %zu inputs\n", inputs.size()));
  return 0;
}
