// A simulation whose decoding is no longer the one it records (ctest's
// simulation.replay_refuses.changed_decoding): its digest differs from
// kSimulationDecodingDigest, so the replay (replay.cpp) must refuse every
// finding before it replays any. A replay that went on would abort here.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern const int kSimulationDecoding;
const int kSimulationDecoding = 1;
extern const std::uint64_t kSimulationDecodingDigest;
const std::uint64_t kSimulationDecodingDigest = 0x1dec0d1;
std::uint64_t simulationDecodingDigest();

std::uint64_t simulationDecodingDigest() { return kSimulationDecodingDigest + 1; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* /*data*/, std::size_t /*size*/) {
  std::abort();
}
