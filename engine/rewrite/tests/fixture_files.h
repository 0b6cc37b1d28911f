// Fixture pages of the rewriter tests, read from the source tree.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/source_tree.h"

namespace zv::test {

// The page's text; a page that cannot be read fails the test that asked for it.
inline std::string ReadFixture(const std::string& name) {
  const std::string path = e2e::SourceDir() + "/engine/rewrite/tests/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read the fixture " << path;
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zv::test
