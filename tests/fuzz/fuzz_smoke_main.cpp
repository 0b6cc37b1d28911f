// Drives a libFuzzer entry point without libFuzzer: a fixed-seed run of random inputs and of
// mutations of the seed inputs the target registers, so the sanitizer build exercises every
// parser on each test run. `make fuzz` builds the same targets with real libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zv::fuzz {

std::vector<std::string>& SeedInputs() {
  static std::vector<std::string> seeds;
  return seeds;
}

}  // namespace zv::fuzz

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  std::mt19937 rng(20261213);
  auto& seeds = zv::fuzz::SeedInputs();
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
  std::string input;
  for (long i = 0; i < runs; ++i) {
    if (!seeds.empty() && (i % 4) != 0) {
      input = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0: input[at] = static_cast<char>(rng()); break;
          case 1: input.erase(at, 1 + rng() % 16); break;
          case 2: input.insert(at, input.substr(rng() % input.size(), 1 + rng() % 32)); break;
          default: input.insert(at, 1, "\r\n:;,*=[]\"%/ \0"[rng() % 14]); break;
        }
      }
    } else {
      input.resize(rng() % 512);
      for (auto& c : input) c = static_cast<char>(rng());
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  return 0;
}
