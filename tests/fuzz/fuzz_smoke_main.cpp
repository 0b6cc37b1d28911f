// Drives a libFuzzer entry point without libFuzzer: every input of the target's seed folder,
// then a fixed-seed run of random inputs and of mutations of the seeds, so the sanitizer build
// exercises every parser on each test run. `make fuzz` builds the same targets with real
// libFuzzer and the same seed folders.
//
// Usage: fuzz_<name> [runs] [seed folder]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The files of the folder, in name order (so runs are repeatable).
std::vector<std::string> ReadSeeds(const char* folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (error) {
    std::fprintf(stderr, "cannot read the seed folder %s: %s\n", folder, error.message().c_str());
    std::exit(2);
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> seeds;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  const std::vector<std::string> seeds = argc > 2 ? ReadSeeds(argv[2]) : std::vector<std::string>();
  std::mt19937 rng(20261213);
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
  std::printf("%zu seeds, %ld runs\n", seeds.size(), runs);
  return 0;
}
