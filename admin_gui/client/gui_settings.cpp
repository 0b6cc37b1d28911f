/*
 * Moves the program's settings between plain structs and the keys of the ini file. The window
 * options and the certificate pins open the file themselves through WithGuiIni, whereas the login
 * functions work on a store that the caller opened with OpenGuiIniFile. Changes stay in memory
 * until UpdateGuiIniFile runs: SaveLoginHistory ends with it, SaveHostSettings does not, so a
 * host's settings go into the store before the history is saved.
 */
#include "admin_gui/client/gui_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/vcl/exceptions.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/shared_utils.h"

namespace zv {

namespace {

// Chooses between two layouts of the login section: missing or nonzero means the single-host keys,
// 0 means the numbered host list.
constexpr std::string_view kLegacyFirstRun = "v4.2.7 First Run";
constexpr std::string_view kLastHostKey = "LoginInfo Last IP";
constexpr std::string_view kCountKey = "LoginInfo Count";
constexpr std::string_view kHostKeyPrefix = "LoginIP - ";
constexpr std::string_view kCertificateKey = "Certificate SHA256";

// mkdir that leaves an existing folder alone; true when the folder exists afterwards.
bool MakeFolder(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// Takes an unsigned char so that bytes from 0x80 up compare as large values and pass unescaped; as
// negative chars they would fall under the control-byte test.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '%' || c == '[' || c == ']' || c == '=' || c == ' ';
}

// The -1 doubles as the validity test in DecodeStoredPassword. Lower-case digits are read too,
// although the encoder writes upper case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string HostSection(std::string_view host) {
  return std::string(kHostSectionPrefix) + std::string(host);
}

std::string HostKey(int n) { return std::string(kHostKeyPrefix) + std::to_string(n); }

// Runs a reader or writer on the open file; class-library errors leave what was done so far.
template <typename Body>
void WithGuiIni(Body body) {
  std::unique_ptr<platform::TMemIniFile> ini = OpenGuiIniFile();
  if (!ini) return;
  try {
    // Nothing is written here, so a writer's body calls UpdateGuiIniFile as its last step. If an
    // earlier write throws, that step is skipped and the file stays as it was.
    body(*ini);
  } catch (const platform::Exception&) {
  }
}

}  // namespace

std::string GetProfileFolder() {
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead. mkdir makes one level only, so
  // a folder named by XDG_CONFIG_HOME must already exist, while "~/.config" is created when
  // missing.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.config";
    if (!MakeFolder(base, 0700)) return "";
  } else {
    return "";
  }
  const std::string folder = base + "/zvproxy";
  if (!MakeFolder(folder, 0700)) return "";
  return folder;
}

std::unique_ptr<platform::TMemIniFile> OpenGuiIniFile() {
  const std::string folder = GetProfileFolder();
  if (folder.empty()) return nullptr;
  const std::string path = folder + "/" + std::string(kGuiIniName);
  try {
    auto ini = std::make_unique<platform::TMemIniFile>(path);
    // Drops whatever could be read from a damaged file, so its keys do not mix with defaults; the
    // next update writes a fresh file.
    if (ini->Damaged()) ini->Clear();
    return ini;
  } catch (const platform::Exception&) {
    // Unreadable: readers keep their defaults, writers save nothing.
    return nullptr;
  }
}

bool UpdateGuiIniFile(platform::TMemIniFile& ini) {
  try {
    ini.UpdateFile();
    return true;
  } catch (const platform::Exception&) {
    return false;
  }
}

std::string EncodeStoredPassword(std::string_view password) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : InvertTextBytes(password)) {
    const auto b = static_cast<unsigned char>(c);
    // "%" is itself escaped, which keeps decoding unambiguous. An inverted byte 0x3D ("=") becomes
    // "%3D": 0x3D >> 4 is 3, and 0x3D & 15 is 13, the digit "D".
    if (NeedsEscape(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeStoredPassword(std::string_view stored) {
  std::string inverted;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Only "%" followed by two hex digits is an escape; any other "%" is taken literally, so no
    // stored text is rejected. For "%3D" the result is 3 * 16 + 13 = 61, the byte 0x3D.
    if (stored[i] == '%' && i + 2 < stored.size() && HexValue(stored[i + 1]) >= 0 &&
        HexValue(stored[i + 2]) >= 0) {
      inverted += static_cast<char>(HexValue(stored[i + 1]) * 16 + HexValue(stored[i + 2]));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      inverted += stored[i];
    }
  }
  // Relies on inversion undoing itself. The escapes must be resolved first, the reverse of the
  // order used when encoding.
  return InvertTextBytes(inverted);
}

void GUIOptions::Load() {
  WithGuiIni([this](platform::TMemIniFile& ini) {
    Top = ini.ReadInteger(kMainWindowSection, "Top", 0);
    Left = ini.ReadInteger(kMainWindowSection, "Left", 0);
    Height = ini.ReadInteger(kMainWindowSection, "Height", 478);
    Width = ini.ReadInteger(kMainWindowSection, "Width", 760);
    FirstRun = ini.ReadString(kMainWindowSection, "FirstRun", "1");
  });
}

// Starts from the file as it is now, so the keys that MainWindowOptions keeps in the same section
// survive.
void GUIOptions::Save() const {
  WithGuiIni([this](platform::TMemIniFile& ini) {
    ini.WriteInteger(kMainWindowSection, "Top", Top);
    ini.WriteInteger(kMainWindowSection, "Left", Left);
    ini.WriteInteger(kMainWindowSection, "Height", Height);
    ini.WriteInteger(kMainWindowSection, "Width", Width);
    ini.WriteString(kMainWindowSection, "FirstRun", FirstRun);
    UpdateGuiIniFile(ini);
  });
}

void MainWindowOptions::Load(bool wideScreen) {
  WithGuiIni([this, wideScreen](platform::TMemIniFile& ini) {
    // Read as a number, so any nonzero value counts as true.
    const auto flag = [&ini](std::string_view key, bool fallback) {
      return ini.ReadInteger(kMainWindowSection, key, fallback ? 1 : 0) != 0;
    };
    ShowTipsAtStartup = flag("ShowTipsAtStartup", true);
    AutoUpgradeCheck = flag("AutoUpgradeCheck", true);
    ShowLeftPane = flag("ShowLeftPane", wideScreen);
    RefreshActiveTabsheetEvery3Secs = flag("RefreshActiveTabsheetEvery3Secs", true);
    RefreshCacheDisplayEvery3Secs = flag("RefreshCacheDisplayEvery3Secs", true);
    UpgradeVersionToSkip = ini.ReadString(kMainWindowSection, "UpgradeVersionToSkip", "");
    FirstRunOfv365 = flag("FirstRunOfv365", true);
    FirstRunOfv440 = flag("FirstRunOfv440", true);
    FirstRunOfv730 = flag("FirstRunOfv730", true);
  });
}

void MainWindowOptions::Save() const {
  WithGuiIni([this](platform::TMemIniFile& ini) {
    ini.WriteBool(kMainWindowSection, "ShowTreeView", true);
    ini.WriteBool(kMainWindowSection, "ShowLeftPane", ShowLeftPane);
    ini.WriteBool(kMainWindowSection, "ShowTipsAtStartup", ShowTipsAtStartup);
    ini.WriteBool(kMainWindowSection, "AutoUpgradeCheck", AutoUpgradeCheck);
    ini.WriteBool(kMainWindowSection, "RefreshActiveTabsheetEvery3Secs",
                  RefreshActiveTabsheetEvery3Secs);
    ini.WriteBool(kMainWindowSection, "RefreshCacheDisplayEvery3Secs",
                  RefreshCacheDisplayEvery3Secs);
    ini.WriteString(kMainWindowSection, "UpgradeVersionToSkip", UpgradeVersionToSkip);
    // The members are ignored and stay unchanged in memory; from the next Load on, all three flags
    // are false.
    for (const char* key : {"FirstRunOfv365", "FirstRunOfv440", "FirstRunOfv730"}) {
      ini.WriteString(kMainWindowSection, key, "0");
    }
    UpdateGuiIniFile(ini);
  });
}

HostSettings LoadHostSettings(const platform::TMemIniFile& ini, std::string_view host) {
  const std::string section = HostSection(host);
  HostSettings s;
  s.Port = ini.ReadString(section, "Port", "30033");
  s.SecurePort = ini.ReadString(section, "Secure Port", "30034");
  s.Password = DecodeStoredPassword(ini.ReadString(section, "Password", ""));
  s.RememberPassword = ini.ReadInteger(section, "Remember Password", 1) != 0;
  s.SecureConnection = ini.ReadInteger(section, "Secure Connection", 0) != 0;
  s.CertificateSha256 = ini.ReadString(section, kCertificateKey, "");
  return s;
}

// Fills the history from one of two layouts. SaveLoginHistory sets the deciding key to "0", so the
// single-host branch is taken only until the first save.
LoginHistory LoadLoginHistory(const platform::TMemIniFile& ini) {
  LoginHistory h;
  if (ini.ReadInteger(kLoginInfoSection, kLegacyFirstRun, 1) != 0) {
    h.HostText = ini.ReadString(kLoginInfoSection, "IP", "localhost");
    h.Hosts.push_back(h.HostText);
    h.Selected = 0;
    h.Settings.Port = ini.ReadString(kLoginInfoSection, "Port", "30033");
    h.Settings.SecurePort = ini.ReadString(kLoginInfoSection, "Secure Port", "30034");
    h.Settings.Password = DecodeStoredPassword(ini.ReadString(kLoginInfoSection, "Password", ""));
    h.Settings.RememberPassword = ini.ReadString(kLoginInfoSection, "Remember Password", "1") == "1";
    h.Settings.SecureConnection = ini.ReadString(kLoginInfoSection, "Secure Connection", "0") == "1";
    return h;
  }
  const std::string last = ini.ReadString(kLoginInfoSection, kLastHostKey, "");
  const int count = ini.ReadInteger(kLoginInfoSection, kCountKey, 0);
  // The second limit keeps a wrong count in the file from causing more than ten reads; a negative
  // count reads none.
  for (int n = 0; n < count && n < kMaxLoginHosts; ++n) {
    const std::string host = ini.ReadString(kLoginInfoSection, HostKey(n), "");
    if (host.empty()) continue;
    h.Hosts.push_back(host);
    if (!last.empty() && host == last && h.Selected < 0) {
      // Selected is a position in Hosts, not the key number, because empty entries are skipped.
      // With entries "a", "" and "b" and "b" as the last host, Hosts is {a, b} and Selected is 1,
      // not 2. The first match wins, and without a match the settings keep their defaults.
      h.Selected = static_cast<int>(h.Hosts.size()) - 1;
      h.HostText = host;
      h.Settings = LoadHostSettings(ini, host);
    }
  }
  return h;
}

void SaveHostSettings(platform::TMemIniFile& ini, std::string_view host,
                      const HostSettings& settings) {
  const std::string section = HostSection(host);
  ini.WriteString(section, "IP", host);
  ini.WriteString(section, "Port", settings.Port);
  ini.WriteString(section, "Secure Port", settings.SecurePort);
  ini.WriteBool(section, "Remember Password", settings.RememberPassword);
  ini.WriteBool(section, "Secure Connection", settings.SecureConnection);
  // Writing an empty value, not skipping the key, removes a password stored earlier once
  // remembering is switched off.
  ini.WriteString(section, "Password",
                  settings.RememberPassword ? EncodeStoredPassword(settings.Password) : "");
}

void SaveLoginHistory(platform::TMemIniFile& ini, std::string_view lastHost,
                      const std::vector<std::string>& hosts) {
  const int count = static_cast<int>(hosts.size());
  ini.WriteString(kLoginInfoSection, kLegacyFirstRun, "0");
  ini.WriteString(kLoginInfoSection, kLastHostKey, lastHost);
  ini.WriteInteger(kLoginInfoSection, kCountKey, count);
  for (int n = 0; n < count; ++n) ini.WriteString(kLoginInfoSection, HostKey(n), hosts[static_cast<size_t>(n)]);
  // Clears what a longer list left behind: with 3 hosts, the keys 3 to 9 go.
  for (int n = count; n < kMaxLoginHosts; ++n) {
    ini.DeleteKey(kLoginInfoSection, HostKey(n));
    const std::string number = std::to_string(n);
    bool listed = false;
    // A host typed as "5" keeps its data in the very section that the number 5 would name, so the
    // list is searched before erasing.
    for (const std::string& host : hosts) listed = listed || platform::SameText(host, number);
    if (!listed) ini.EraseSection(HostSection(number));
  }
  // Writes the whole store, including host sections that the caller changed before this call.
  UpdateGuiIniFile(ini);
}

// Empty is returned both for a known host and for one added without dropping any. With a full list
// h0 to h9, adding x gives x, h1 to h9 and returns h0. Only the vector changes; the dropped host's
// section stays in the ini store.
std::string AddLoginHost(std::vector<std::string>& hosts, std::string_view host) {
  for (const std::string& h : hosts) {
    if (platform::SameText(h, host)) return "";
  }
  std::string dropped;
  if (static_cast<int>(hosts.size()) >= kMaxLoginHosts) {
    dropped = hosts.front();
    hosts.erase(hosts.begin());
  }
  hosts.insert(hosts.begin(), std::string(host));
  return dropped;
}

// Opens and writes the file on its own, so it must not run while a caller holds another store:
// that store's later update would write the old fingerprint back.
void PinHostCertificate(std::string_view host, std::string_view fingerprint) {
  WithGuiIni([&](platform::TMemIniFile& ini) {
    ini.WriteString(HostSection(host), kCertificateKey, fingerprint);
    UpdateGuiIniFile(ini);
  });
}

// A host without a pin and a file that cannot be opened give the same empty result.
std::string PinnedHostCertificate(std::string_view host) {
  std::string pinned;
  WithGuiIni([&](platform::TMemIniFile& ini) {
    pinned = ini.ReadString(HostSection(host), kCertificateKey, "");
  });
  return pinned;
}

}  // namespace zv
