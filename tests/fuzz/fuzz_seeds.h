// Seed inputs for fuzz targets. A target registers typical inputs once, at static
// initialisation, with ZV_FUZZ_SEEDS; the smoke driver mutates them, libFuzzer ignores them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace zv::fuzz {

std::vector<std::string>& SeedInputs();

struct SeedRegistrar {
  explicit SeedRegistrar(std::initializer_list<const char*> seeds) {
    for (const char* s : seeds) SeedInputs().emplace_back(s);
  }
};

}  // namespace zv::fuzz

#ifdef ZV_FUZZ_LIBFUZZER
#define ZV_FUZZ_SEEDS(...)
#else
#define ZV_FUZZ_SEEDS(...) static ::zv::fuzz::SeedRegistrar zvFuzzSeeds{__VA_ARGS__};
#endif
