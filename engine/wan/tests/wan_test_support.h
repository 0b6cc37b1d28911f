// Shared pieces of the WAN tests: the fake outside host (tests/fixtures/wan_fake.py) and a
// program folder of the test's own.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/settings_file.h"
#include "platform/net/tests/http_cli_test_support.h"

namespace zv::wan_testing {

using platform::testing::PortedChild;
using platform::testing::SourceDir;
using platform::testing::TempDir;

inline std::vector<std::string> FakeArgs() {
  return {"python3", SourceDir() + "/tests/fixtures/wan_fake.py"};
}

// The request lines the fake printed so far ("REQ <path> AUTH=<value>").
inline std::vector<std::string> Requests(PortedChild& fake) { return fake.Child().DrainLines(300); }

// A program folder and settings-file lock per test.
class ProgramFolder {
 public:
  ProgramFolder() {
    setenv("ZV_HOME", FDir.Path().c_str(), 1);
    CreateSettingsFileGlobals();
  }
  ~ProgramFolder() {
    DestroySettingsFileGlobals();
    unsetenv("ZV_HOME");
  }
  std::string Path() const { return FDir.Path(); }

 private:
  TempDir FDir;
};

}  // namespace zv::wan_testing
