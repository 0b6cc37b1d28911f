// Fixture pages of the rewriter tests, read from the source tree.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zv::test {

inline std::string ReadFixture(const std::string& name) {
  const char* root = std::getenv("ZV_SOURCE_DIR");
  const std::string path =
      std::string(root ? root : ".") + "/engine/rewrite/tests/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zv::test
