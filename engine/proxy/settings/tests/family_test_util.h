// Test support for the site setting families: a private program folder (ZV_HOME) with the
// settings-file globals, a site settings file to fill or read, and a recording fake driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/settings_file.h"
#include "engine/proxy/settings/firewall_settings.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv::testing {

class ProgramFolder {
 public:
  ProgramFolder() {
    char pattern[] = "/tmp/zv_families_XXXXXX";
    FPath = ::mkdtemp(pattern);
    ::setenv("ZV_HOME", FPath.c_str(), 1);
    CreateSettingsFileGlobals();
  }
  ~ProgramFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  const std::string& Path() const { return FPath; }
  // The settings file of the site named `site`.
  std::string SiteFile(const std::string& site) const { return SettingsFilePath(site); }
  void WriteSiteFile(const std::string& site, const std::string& text) const {
    std::ofstream(SiteFile(site), std::ios::binary) << text;
  }
  platform::TMemIniFile ReadSiteFile(const std::string& site) const {
    return platform::TMemIniFile(SiteFile(site));
  }
  void CopyGeoIPDatabase() const {
    std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", FPath + "/GeoIP.dat");
  }

 private:
  std::string FPath;
};

// Records every driver call as text.
class RecordingDriver : public SiteFirewallDriver {
 public:
  void SetSYNPort(int32_t port, const std::vector<std::string>& thresholds) override {
    Calls.push_back("SYN " + std::to_string(port) + " " + std::to_string(thresholds.size()));
  }
  void RemoveSYNPort(int32_t port) override { Calls.push_back("NOSYN " + std::to_string(port)); }
  void SetFirewallRule(const std::string& address, int32_t port) override {
    Calls.push_back("BLOCK " + address + " " + std::to_string(port));
  }
  void ResetFirewallPort(int32_t port) override {
    Calls.push_back("RESET " + std::to_string(port));
  }
  std::vector<std::string> Calls;
};

}  // namespace zv::testing
