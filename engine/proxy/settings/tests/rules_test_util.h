// Test support for the site store and its URL rules: a private program folder (ZV_HOME) with
// the settings-file globals, and the site file as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/settings_file.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv::rulestest {

class SiteFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_rules_XXXXXX";
    FPath = ::mkdtemp(pattern);
    ::setenv("ZV_HOME", FPath.c_str(), 1);
    CreateSettingsFileGlobals();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  void WriteSiteFile(const std::string& site, const std::string& text) const {
    std::ofstream(SettingsFilePath(site), std::ios::binary) << text;
  }
  platform::TMemIniFile ReadSiteFile(const std::string& site) const {
    return platform::TMemIniFile(SettingsFilePath(site));
  }
  std::vector<std::string> SectionOf(const std::string& site, const std::string& section) const {
    return ReadSiteFile(site).ReadSectionValues(section);
  }
  const std::string& Folder() const { return FPath; }

 private:
  std::string FPath;
};

}  // namespace zv::rulestest
