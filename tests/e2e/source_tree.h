// Where a test finds its fixtures: the source tree it was built from (compiled in), or the one
// ZV_SOURCE_DIR names when set, so a test runs the same under CTest and by itself.
#pragma once

#include <cstdlib>
#include <string>

namespace zv::e2e {

inline std::string SourceDir() {
  const char* dir = std::getenv("ZV_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ZV_SOURCE_ROOT;
}

// A file of tests/fixtures.
inline std::string FixturePath(const std::string& name) {
  return SourceDir() + "/tests/fixtures/" + name;
}

}  // namespace zv::e2e
