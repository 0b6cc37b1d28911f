// "ZvGUI.ini": the administration program's only local state (window geometry and options, the
// login history with per-host connection data), kept in $XDG_CONFIG_HOME/zvproxy (default
// ~/.config/zvproxy), folder 0700, file 0600 from its creation.
//
// The program has one thread; every reader and writer opens the file, reads or writes its keys
// and closes it again before returning, so no two stores are ever open at once. A file that
// cannot be read, or a damaged one, reads as empty: every key then has its default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/mem_ini_file.h"

namespace zv {

inline constexpr std::string_view kGuiIniName = "ZvGUI.ini";
inline constexpr std::string_view kMainWindowSection = "MainWindow";
inline constexpr std::string_view kLoginInfoSection = "Login Info";
// Section of one remembered host: this prefix + the host text as typed.
inline constexpr std::string_view kHostSectionPrefix = "Login Info - ";
inline constexpr int kMaxLoginHosts = 10;

// The folder that holds "ZvGUI.ini" (no trailing "/"), created 0700 when missing; empty when it
// cannot be made.
std::string GetProfileFolder();
// The settings file read into a store (a missing, unreadable or damaged file gives an empty
// one); nothing when the folder cannot be made.
std::unique_ptr<platform::TMemIniFile> OpenGuiIniFile();
// Writes the whole store; false (nothing reported) when the file cannot be written.
bool UpdateGuiIniFile(platform::TMemIniFile& ini);

// The stored form of a remembered password: its bytes inverted, then every inverted byte that
// the ini text could not carry as it is ("%", control bytes, "[", "]", "=", blanks and DEL)
// written as "%" and two hex digits. Only scrambled, not encrypted.
std::string EncodeStoredPassword(std::string_view password);
std::string DecodeStoredPassword(std::string_view stored);

// Geometry of the main window ("MainWindow": "Top", "Left", "Height", "Width", "FirstRun").
// Height and width are the restored client size, stored negated when the window was maximised.
struct GUIOptions {
  int32_t Top = 0;
  int32_t Left = 0;
  int32_t Height = 478;
  int32_t Width = 760;
  std::string FirstRun = "1";  // carried through as read

  void Load();
  void Save() const;
};

// The main window's option keys of "MainWindow".
struct MainWindowOptions {
  bool ShowTipsAtStartup = true;
  bool AutoUpgradeCheck = true;
  bool ShowLeftPane = true;
  bool RefreshActiveTabsheetEvery3Secs = true;
  bool RefreshCacheDisplayEvery3Secs = true;
  std::string UpgradeVersionToSkip;
  bool FirstRunOfv365 = true;
  bool FirstRunOfv440 = true;
  bool FirstRunOfv730 = true;

  // `wideScreen`: the default of "ShowLeftPane" (screens wider than 1000 pixels show it).
  void Load(bool wideScreen);
  // The three first-run flags are written as "0"; "ShowTreeView" as "1".
  void Save() const;
};

// Connection data of one remembered host.
struct HostSettings {
  std::string Port = "30033";
  std::string SecurePort = "30034";
  std::string Password;  // plain text
  bool RememberPassword = true;
  bool SecureConnection = false;
  std::string CertificateSha256;  // pinned fingerprint of the engine's HTTPS certificate
};

// The login history as the login window loads it.
struct LoginHistory {
  std::vector<std::string> Hosts;  // list order; empty entries skipped
  int Selected = -1;               // index of the last host in Hosts, -1 when none
  HostSettings Settings;           // of the last host (or the legacy single host)
  std::string HostText;            // the host box text (legacy: the single host)
};

LoginHistory LoadLoginHistory(const platform::TMemIniFile& ini);
HostSettings LoadHostSettings(const platform::TMemIniFile& ini, std::string_view host);
// Writes the host's section ("Password" empty unless remembered); the pinned fingerprint is kept.
void SaveHostSettings(platform::TMemIniFile& ini, std::string_view host,
                      const HostSettings& settings);
// Writes "Login Info" and, for n from the count to 9, deletes "LoginIP - n" and erases the
// section "Login Info - n" unless a listed host is named n.
void SaveLoginHistory(platform::TMemIniFile& ini, std::string_view lastHost,
                      const std::vector<std::string>& hosts);
// Adds a host typed at login: a host already listed (letter case ignored) keeps its place;
// otherwise, with the list full, the first entry is dropped (returned) and the new host takes
// the first place.
std::string AddLoginHost(std::vector<std::string>& hosts, std::string_view host);
// Remembers the engine certificate's fingerprint for the host.
void PinHostCertificate(std::string_view host, std::string_view fingerprint);
std::string PinnedHostCertificate(std::string_view host);

}  // namespace zv
