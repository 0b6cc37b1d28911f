/*
 * Translates the engine's stored NAT settings into driver requests and keeps the two in step.
 * Construction reads the settings, then sends the WAN table, the NAT state and the redirect rules,
 * in that order; destruction takes back the proxy exclusions, restores forwarding and saves.
 * Rules, thresholds and WAN entries are kept as "*"-joined text and become driver records just
 * before they are sent. Adapters are stored as a friendly name (LAN) or hardware address text
 * (WAN) and looked up in a fresh driver list at each use, so no position or handle is kept between
 * calls.
 */
#include "engine/nat/npat_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/core/address_utils.h"
#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/nat/npat_thread.h"
#include "platform/os/files.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv::nat {

namespace {

constexpr const char* kNatSection = "NAT Settings";
constexpr const char* kWanSection = "WANLB Settings";
constexpr uint32_t kAddressNone = 0xFFFFFFFF;
// Stands in for a threshold number that is missing or cannot be read.
constexpr int kDefaultSynThreshold = 30;
constexpr uint32_t kSynAckRetries = 5;
// Bounds the index into the record's level arrays; thresholds after the tenth are dropped.
constexpr size_t kMaxSynLevels = 10;

// A dotted address as the driver wants it; text that is no address gives 255.255.255.255.
uint32_t ParseAddress(const std::string& text) {
  in_addr parsed{};
  // inet_pton returns 1 only for a complete dotted quad, and s_addr is already in network byte
  // order, so no conversion follows.
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1 ? parsed.s_addr : kAddressNone;
}

std::string MacText(const uint8_t mac[6]) {
  // Twelve hex digits and the terminator. The form without separators is what ParseMacText takes
  // back and what the stored WAN entries begin with.
  char text[13];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

// Accepts exactly twelve hex digits of either case. When a later pair is bad, the bytes before it
// have already been written to mac, so its content counts only when the result is true.
bool ParseMacText(const std::string& text, uint8_t mac[6]) {
  if (text.size() != 12) return false;
  for (int i = 0; i < 6; ++i) {
    unsigned int b;
    char tail;
    const std::string pair = text.substr(static_cast<size_t>(i) * 2, 2);
    // The digit checks are needed because sscanf's %x also takes a leading space or sign: "+5"
    // would otherwise pass as 5. The casts keep isxdigit defined for characters above 127.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])) ||
        std::sscanf(pair.c_str(), "%2x%c", &b, &tail) != 1)
      return false;
    mac[i] = static_cast<uint8_t>(b);
  }
  return true;
}

// strnlen stops at the size of the field, so a name that fills it without a terminator is not read
// past its end.
std::string DeviceName(const ndisapi::TCP_AdapterList& list, uint32_t i) {
  const auto* name = reinterpret_cast<const char*>(list.AdapterNameList[i]);
  return std::string(name, strnlen(name, sizeof(list.AdapterNameList[i])));
}

// The first field of a "*"-joined entry and the rest after it (empty when there is no "*").
std::pair<std::string, std::string> SplitFirst(const std::string& entry) {
  // "a*b*c" gives "a" and "b*c", so repeated calls on the second part peel off one field at a
  // time.
  const size_t star = entry.find('*');
  if (star == std::string::npos) return {entry, std::string()};
  return {entry.substr(0, star), entry.substr(star + 1)};
}

bool ReadFlag(platform::TMemIniFile& ini, const char* key) {
  // A missing key or text that is no number counts as off; any number other than 0 counts as on.
  return platform::StrToIntDef(ini.ReadString(kNatSection, key, ""), 0) != 0;
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------

ndisapi::IP_ADDRESS_V4 BlockedAddressRecord(uint32_t address) {
  // Kind 2, the range address..address: exactly that address.
  return ndisapi::IP_ADDRESS_V4{2, address, address};
}

// Each threshold text fills one level. "40*60" gives lower threshold 40 and lifetime 60, a plain
// "40" gives 40 for both, and "x*60" gives 30 and 60. Levels without a text keep zero in
// everything but the retransmission count.
ndisapi::SYN_PORT MakeSYNPort(uint16_t port, const std::vector<std::string>& thresholds) {
  ndisapi::SYN_PORT record{};
  // The driver gets the port in network order; RemoveSYNPort converts the same way, so both name
  // the same port.
  record.Port = htons(port);
  const size_t levels = std::min(kMaxSynLevels, thresholds.size());
  for (size_t i = 0; i < levels; ++i) {
    const auto [first, rest] = SplitFirst(thresholds[i]);
    const bool pair = thresholds[i].find('*') != std::string::npos;
    const int lower = platform::StrToIntDef(first, kDefaultSynThreshold);
    // Levels are numbered from 1 while the arrays are indexed from 0.
    record.LevelValue[i] = static_cast<uint32_t>(i + 1);
    record.LowerThreshold[i] = static_cast<uint32_t>(lower);
    record.Lifetime[i] =
        static_cast<uint32_t>(pair ? platform::StrToIntDef(rest, kDefaultSynThreshold) : lower);
  }
  // The engine has no setting for SYN-ACK retransmissions: every level allows five.
  for (size_t i = 0; i < sizeof(record.SynAckRetries) / sizeof(uint32_t); ++i) record.SynAckRetries[i] = kSynAckRetries;
  return record;
}

// The fields are listening address, listening port, target address, target port and protocol. With
// L and T as the addresses, "L*8000-8009*T*9000-9009*TCP*10" maps ports 8000 to 8009 onto 9000 to
// 9009.
std::optional<ndisapi::FWDRV_REDIRECT_FILTER> MakeRedirectFilter(const std::string& rule,
                                                                 uint32_t position,
                                                                 std::string& listeningAddress) {
  // Five "*"-separated fields, then the count; a missing separator leaves the rest of the text
  // to the following fields as well.
  std::string fields[5];
  std::string rest = rule;
  for (std::string& field : fields) {
    const size_t star = rest.find('*');
    if (star == std::string::npos) {
      field = rest;
    } else {
      field = rest.substr(0, star);
      rest = rest.substr(star + 1);
    }
  }
  // What is left after five fields is the count; text that is no number means a single port.
  const int count = platform::StrToIntDef(rest, 1);
  // A port field holds a port or, as the console writes it, a range "first-last" whose length
  // is the count: the range starts at its first port.
  const auto firstPort = [](const std::string& field) {
    // "80-90" gives 80. A dash in first place is left in the text as a minus sign, so "-5" becomes
    // -5 and is refused by the range check below.
    const size_t dash = field.find('-');
    return platform::StrToIntDef(
        dash == std::string::npos || dash == 0 ? field : field.substr(0, dash), 0);
  };
  const int listenPort = firstPort(fields[1]);
  const int internalPort = firstPort(fields[3]);
  // Set before the range check, so the caller gets the text even when no filter is returned.
  listeningAddress = fields[0];
  // Cut to 16 bits, a port past 65535 would name another port, and a count below 1 a range
  // that wraps round to every port.
  const auto fits = [count](int low) {
    // The sum is made in 64 bits because a huge count would overflow an int. Port 65530 with count
    // 6 ends at 65535 and fits; with count 7 it is refused.
    return low >= 0 && count >= 1 && int64_t{low} + count - 1 <= 65535;
  };
  if (!fits(listenPort) || !fits(internalPort)) return std::nullopt;
  const uint32_t listen = ParseAddress(fields[0]);

  ndisapi::FWDRV_REDIRECT_FILTER filter{};
  filter.FilterId = position;
  // "BOTH" is expressed by leaving bit 0x10 clear; Protocol below is still filled in for such a
  // rule, with 17.
  filter.Flags = 0x08 | (fields[4] == "BOTH" ? 0 : 0x10);
  filter.SourceAddressType = 0;
  filter.SourceAddress = listen;
  filter.SourceMask = listen;
  filter.DestPortLow = htons(static_cast<uint16_t>(listenPort));
  // The upper port is inclusive, hence the minus one: 8000 with count 10 ends at 8009. The sum has
  // to be made before htons, as adding to a swapped value would change the wrong byte.
  filter.DestPortHigh = htons(static_cast<uint16_t>(listenPort + count - 1));
  // Protocol numbers 6 and 17 are TCP and UDP; any text other than "TCP" gives 17.
  filter.Protocol = fields[4] == "TCP" ? 6 : 17;
  filter.RedirectAddress = ParseAddress(fields[2]);
  filter.RedirectPortLow = htons(static_cast<uint16_t>(internalPort));
  filter.RedirectPortHigh = htons(static_cast<uint16_t>(internalPort + count - 1));
  return filter;
}

// ---- Life -------------------------------------------------------------------------------------

NPATServer::NPATServer(NatOptions options) : FOptions(std::move(options)) {
  // Set before the driver client, which is constructed on *FNetwork.
  FNetwork = FOptions.Network ? FOptions.Network : std::make_shared<SystemNetworkInfo>();
  FDriver = std::make_unique<CNdisApi>(FOptions.SocketPath, *FNetwork);
  if (!FDriver->IsDriverLoaded()) return;
  // The machine's own addresses are never redirected to a proxy.
  const auto own = GetLocalIPAddresses();
  for (int i = 0; i < own->Count(); ++i) FDriver->SetProxyExclude(ParseAddress((*own)[i]));
  // The order matters from here on: SetEnabled refuses while routingEnabled is false, and the WAN
  // table, the NAT state and the rules are all built from what LoadSettings has read.
  EnableRouting();
  LoadSettings();
  ApplyWANLBConfiguration();
  ApplyEnabledSetting();
  if (!patRules.empty()) ApplyPATRules(patRules, true);
}

// Saving belongs to the driver branch, so a run without the driver leaves the settings file as it
// was.
NPATServer::~NPATServer() {
  if (FDriver->IsDriverLoaded()) {
    const auto own = GetLocalIPAddresses();
    for (int i = 0; i < own->Count(); ++i) FDriver->RemoveProxyExclude(ParseAddress((*own)[i]));
    DisableRouting();
    StopLogThread();
    SaveSettings();
  }
  // With the driver gone the branch above was skipped and the log thread may still exist. It was
  // given a reference to the driver client, so it has to go first.
  FLogThread.reset();
  FDriver.reset();
}

void NPATServer::EnableRouting() {
  bool manage = false;
  {
    // The inner scope ends the hold on the settings before the forwarding switch is touched.
    IniHold ini("Default");
    if (ini) manage = ReadFlag(*ini, "ManageIPForwarding");
  }
  FManageForwarding = manage;
  if (!manage) {
    routingEnabled = true;  // forwarding is the administrator's: checked when NAT is switched on
    return;
  }
  const int fd = open(FOptions.ForwardingPath.c_str(), O_RDWR | O_CLOEXEC);
  // When the switch cannot be opened or written, routingEnabled stays false and SetEnabled refuses
  // every call.
  if (fd < 0) return;
  char before[8] = {};
  // One byte less than the buffer, so at most seven characters are taken.
  const ssize_t n = read(fd, before, sizeof(before) - 1);
  // Reading moved the file offset, so it is set back before writing. The old text is remembered
  // only after the write succeeded; an empty FForwardingBefore therefore means there is nothing to
  // put back.
  if (n > 0 && lseek(fd, 0, SEEK_SET) == 0 && write(fd, "1\n", 2) == 2) {
    FForwardingBefore.assign(before, static_cast<size_t>(n));
    routingEnabled = true;
  }
  close(fd);
}

bool NPATServer::ForwardingOn() const {
  const int fd = open(FOptions.ForwardingPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char value = 0;
  // Only the first character is compared, since the switch's text ends in a newline.
  const bool on = read(fd, &value, 1) == 1 && value == '1';
  close(fd);
  return on;
}

void NPATServer::DisableRouting() {
  // Nothing is restored when this object changed nothing, or when forwarding was already on before
  // it.
  if (FForwardingBefore.empty() || FForwardingBefore[0] == '1') return;
  const int fd = open(FOptions.ForwardingPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = write(fd, FForwardingBefore.data(), FForwardingBefore.size());
  close(fd);
  // Makes a second call do nothing.
  FForwardingBefore.clear();
}

// ---- Settings ---------------------------------------------------------------------------------

void NPATServer::LoadSettings() {
  IniHold ini("Default");
  // Without the settings every stored value keeps what it had, at start the defaults of the class.
  if (!ini) return;
  const std::vector<std::string> adapters = GetAdapterNames();
  enabled = ReadFlag(*ini, "Enabled");
  lanAdapterName = ini->ReadString(kNatSection, "LANAdapterFriendlyName", "");
  blockedList = platform::ParseCommaText(ini->ReadString(kNatSection, "BlockedLANIPList", ""));
  dnsAddress = ini->ReadString(kNatSection, "DNSIP", "");
  // The driver's default is kept as the stored value, so the next SaveSettings writes it as the
  // configured server.
  if (dnsAddress.empty()) dnsAddress = GetDefaultDNSText();
  loggingEnabled = ReadFlag(*ini, "LoggingEnabled");
  // Below 0 (which SET_NPAT_LOG_SETTINGS refuses): said once on standard error, 0 used.
  logRotationDays = ReadIntegerWithin(*ini, kNatSection, "LogRotationDay", 0, 0, INT32_MAX);
  logRotationHours = ReadIntegerWithin(*ini, kNatSection, "LogRotationHour", 0, 0, INT32_MAX);
  const std::string logs = JoinPath(GetProgramFolder(), "logs");
  platform::ForceDirectories(logs);
  logPath = ini->ReadString(kNatSection, "LogPath", JoinPath(logs, "npat.log"));
  currentLogFile = ini->ReadString(kNatSection, "OldLogPath", "");
  wanList = platform::ParseCommaText(ini->ReadString(kWanSection, "Assigned Adapter/IPs", ""));
  // With no table configured, every adapter that has an address gets an entry of hardware address,
  // first address and weight 1000.
  if (wanList.empty()) {
    // Only the number of names matters here: GetAdapterNames yields one per adapter of the
    // driver's list, so i is also the driver's position.
    for (size_t i = 0; i < adapters.size(); ++i) {
      const auto addresses = GetAdapterIPListByIndex(static_cast<int>(i));
      if (addresses && !addresses->empty())
        wanList.push_back(GetAdapterMACText(static_cast<int>(i)) + "*" + addresses->front() + "*1000");
    }
  }
  patRules = platform::ParseCommaText(ini->ReadString(kNatSection, "PATRulesList", ""));
  // A missing key reads as "1", so the rules are converted; SaveSettings writes "0", which keeps
  // converted rules from getting a second address in front.
  if (platform::StrToIntDef(ini->ReadString(kNatSection, "New PAT Format", "1"), 0) != 0) {
    // Rules of the old form lack the listening address: one rule per WAN address.
    std::vector<std::string> converted;
    // Two WAN addresses and three old rules give six rules, grouped by WAN address.
    for (const std::string& wan : wanList)
      for (const std::string& rule : patRules) converted.push_back(GetWANEntryIP(wan) + "*" + rule);
    patRules = std::move(converted);
  }
}

bool NPATServer::SaveSettings() {
  // Keeps an object that never loaded its settings from writing its defaults over the file.
  if (!FDriver->IsDriverLoaded()) return false;
  IniHold ini("Default");
  if (!ini) return false;
  try {
    ini->WriteString(kNatSection, "Enabled", enabled ? "1" : "0");
    ini->WriteString(kNatSection, "LANAdapterFriendlyName", lanAdapterName);
    ini->WriteString(kNatSection, "BlockedLANIPList", platform::CommaTextOf(blockedList));
    ini->WriteString(kNatSection, "DNSIP", dnsAddress);
    ini->WriteString(kNatSection, "PATRulesList", platform::CommaTextOf(patRules));
    ini->WriteString(kNatSection, "LoggingEnabled", loggingEnabled ? "1" : "0");
    ini->WriteString(kNatSection, "LogRotationDay", std::to_string(logRotationDays));
    ini->WriteString(kNatSection, "LogRotationHour", std::to_string(logRotationHours));
    ini->WriteString(kNatSection, "LogPath", logPath);
    ini->WriteString(kNatSection, "OldLogPath", currentLogFile);
    ini->WriteString(kWanSection, "Assigned Adapter/IPs", platform::CommaTextOf(wanList));
    // Tells the next LoadSettings that the rules already start with their listening address.
    ini->WriteString(kNatSection, "New PAT Format", "0");
    UpdateIniFile(ini);
  } catch (const platform::Exception&) {
    return false;
  }
  return true;
}

// ---- Adapters ---------------------------------------------------------------------------------

std::vector<std::string> NPATServer::GetAdapterNames() {
  // Positions match the driver's adapter list one for one, which GetWANLBList and LoadSettings
  // rely on. The result is empty when the list cannot be read.
  std::vector<std::string> names;
  ndisapi::TCP_AdapterList list;
  if (!FDriver->GetTcpipBoundAdaptersInfo(list)) return names;
  for (uint32_t i = 0; i < list.AdapterCount; ++i)
    names.push_back(CNdisApi::AdapterFriendlyName(DeviceName(list, i)));
  return names;
}

// Adapters that are not Ethernet are left out, so a position in this result must not be used as a
// driver position.
std::vector<std::string> NPATServer::GetEthernetAdapterNames() {
  std::vector<std::string> names;
  ndisapi::TCP_AdapterList list;
  if (!FDriver->GetTcpipBoundAdaptersInfo(list)) return names;
  for (uint32_t i = 0; i < list.AdapterCount; ++i)
    if (FDriver->isEthernetAdapter(list.CurrentAddress[i]))
      names.push_back(CNdisApi::AdapterFriendlyName(DeviceName(list, i)));
  return names;
}

// No value means no driver; an empty list means the adapter has no address or the position is
// unusable. The -1 of FindAdapterByMAC may be passed in and gives the empty list.
std::optional<std::vector<std::string>> NPATServer::GetAdapterIPListByIndex(int position) {
  if (!FDriver->IsDriverLoaded()) return std::nullopt;
  std::vector<std::string> list;
  uint32_t addresses[16];
  // Starts as the capacity of the array and afterwards bounds the loop over the addresses.
  uint32_t count = 16;
  if (position >= 0 &&
      FDriver->InitFullIPInformationByAdapterIndex(static_cast<uint32_t>(position), addresses, count))
    for (uint32_t i = 0; i < count; ++i)
      if (addresses[i] != 0) list.push_back(FormatIPv4Address(addresses[i]));
  return list;
}

std::optional<std::vector<std::string>> NPATServer::GetAdapterIPList(const std::string& friendlyName) {
  if (!FDriver->IsDriverLoaded()) return std::nullopt;
  // An unknown name gives an empty hardware address text, which FindAdapterByMAC answers with -1,
  // so the caller gets an empty list.
  return GetAdapterIPListByIndex(FindAdapterByMAC(GetMACByFriendlyName(friendlyName)));
}

// The first adapter with the address wins. Text that is no hardware address, such as the "-1" or
// empty answers of the lookups below, gives -1 without a driver request.
int NPATServer::FindAdapterByMAC(const std::string& macText) {
  uint8_t mac[6];
  ndisapi::TCP_AdapterList list;
  if (!ParseMacText(macText, mac) || !FDriver->GetTcpipBoundAdaptersInfo(list)) return -1;
  for (uint32_t i = 0; i < list.AdapterCount; ++i)
    if (std::memcmp(list.CurrentAddress[i], mac, 6) == 0) return static_cast<int>(i);
  return -1;
}

std::string NPATServer::GetAdapterMACText(int position) {
  if (!FDriver->IsDriverLoaded()) return "-1";
  ndisapi::TCP_AdapterList list;
  // The sign is tested first because the cast below would turn a negative position into a large
  // one.
  if (position < 0 || !FDriver->GetTcpipBoundAdaptersInfo(list) ||
      static_cast<uint32_t>(position) >= list.AdapterCount)
    return std::string();
  return MacText(list.CurrentAddress[position]);
}

std::string NPATServer::GetMACByFriendlyName(const std::string& friendlyName) {
  if (!FDriver->IsDriverLoaded()) return "-1";
  ndisapi::TCP_AdapterList list;
  if (!FDriver->GetTcpipBoundAdaptersInfo(list)) return std::string();
  for (uint32_t i = 0; i < list.AdapterCount; ++i)
    if (CNdisApi::AdapterFriendlyName(DeviceName(list, i)) == friendlyName)
      return MacText(list.CurrentAddress[i]);
  return std::string();
}

std::string NPATServer::GetWANEntryIP(const std::string& entry) {
  // For "M*A*1000" the first split leaves "A*1000" and the second yields "A", the public address.
  return SplitFirst(SplitFirst(entry).second).first;
}

std::string NPATServer::GetDefaultDNSText() {
  if (!FDriver->IsDriverLoaded()) return std::string();
  return FormatIPv4Address(FDriver->GetDNSIp());
}

// The value 0 stands for no adapter; SetEnabled tests for it before sending anything for the LAN.
uint32_t NPATServer::AdapterHandle(int position) {
  ndisapi::TCP_AdapterList list;
  if (position < 0 || !FDriver->GetTcpipBoundAdaptersInfo(list) ||
      static_cast<uint32_t>(position) >= list.AdapterCount)
    return 0;
  return list.AdapterHandle[position];
}

// ---- NAT --------------------------------------------------------------------------------------

bool NPATServer::SetEnabled(bool on, std::string& message) {
  if (!FDriver->IsDriverLoaded()) return false;
  // Stored before the checks, so a refused switch-on still leaves enabled true and a later
  // ApplyEnabledSetting tries again.
  enabled = on;
  if (!routingEnabled) {
    message = kDriverNotLoadedText;
    StopLogThread();
    return false;
  }
  const uint32_t lan = AdapterHandle(FindAdapterByMAC(GetMACByFriendlyName(lanAdapterName)));
  if (!on) {
    StopLogThread();
    // The driver takes the public address from the first adapter that has one: the Internet
    // link's, which the WAN table gave it.
    if (lan != 0) {
      FDriver->SetProviderToNAT(lan, 0, 0);
      FPublicCleared = true;
    }
    return true;
  }
  if (lanAdapterName.empty()) {
    message = kConfigureFirstText;
    StopLogThread();
    return false;
  }
  // Read anew at each switch-on, because an administrator may change the switch while the engine
  // runs.
  if (!FManageForwarding && !ForwardingOn()) {
    message = kForwardingOffText;
    StopLogThread();
    return false;
  }
  // A new copy replaces the one sent before, so switching on again adds no duplicates.
  WithdrawBlocked();
  for (const std::string& blocked : blockedList) {
    const uint32_t address = ParseAddress(blocked);
    // Only addresses the driver accepted are remembered, so WithdrawBlocked takes back exactly
    // those.
    if (FDriver->SetBlockedNATAddress(BlockedAddressRecord(address))) FSentBlocked.push_back(address);
  }
  // Switched off before: the Internet link lost its public address then, and without it the
  // LAN's traffic would leave untranslated. The WAN table gives it back.
  if (FPublicCleared) {
    ApplyWANLBConfiguration();
    FPublicCleared = false;
  }
  if (lan != 0) FDriver->SetClientToNAT(lan, ParseAddress(dnsAddress));
  // Any running log thread ends before a new one is made, so two never run at once and the new one
  // starts with the current path and rotation.
  StopLogThread();
  // A daemon that went away meanwhile took nothing: NAT is not on.
  if (!FDriver->IsDriverLoaded()) return false;
  if (loggingEnabled)
    FLogThread = std::make_unique<NPATThread>(*FDriver, logPath, currentLogFile, logRotationDays,
                                              logRotationHours);
  return true;
}

void NPATServer::ApplyEnabledSetting() {
  // With enabled false this only ends logging; no request to switch NAT off is sent.
  StopLogThread();
  if (enabled) {
    std::string discarded;
    SetEnabled(true, discarded);
  }
}

bool NPATServer::SetNATSettings(const std::string& lanAdapter,
                                const std::vector<std::string>& blocked,
                                const std::string& dns) {
  if (!FDriver->IsDriverLoaded()) return false;
  lanAdapterName = lanAdapter;
  // The old addresses leave the driver at once, while the new ones are sent only when SetEnabled
  // next switches NAT on.
  WithdrawBlocked();
  blockedList = blocked;
  dnsAddress = dns.empty() ? GetDefaultDNSText() : dns;
  return true;
}

void NPATServer::WithdrawBlocked() {
  // Works from the addresses sent, not from blockedList, which may have been replaced since.
  for (const uint32_t address : FSentBlocked)
    FDriver->RemoveBlockedNATAddress(BlockedAddressRecord(address));
  FSentBlocked.clear();
}

void NPATServer::GetNATSettings(std::string& lanAdapter, std::vector<std::string>& blocked,
                                std::string& dns, std::vector<std::string>& rules) const {
  lanAdapter = lanAdapterName;
  blocked = blockedList;
  dns = dnsAddress;
  rules = patRules;
}

void NPATServer::GetNATCounters(uint64_t& first, uint64_t& second) {
  ndisapi::NAT_COUNT_DATA counters{};
  // A failed request may leave the record partly filled, so it is cleared and both counters read
  // 0.
  if (!FDriver->GetNATCounters(counters)) counters = {};
  first = counters.BytesToPublic;
  second = counters.BytesToPrivate;
}

void NPATServer::SetLogSettings(bool on, const std::string& path, int days, int hours) {
  if (!FDriver->IsDriverLoaded()) return;
  loggingEnabled = on;
  logPath = path;
  logRotationDays = days;
  logRotationHours = hours;
}

void NPATServer::StopLogThread() {
  if (!FLogThread) return;
  FLogThread->Stop();
  FLogThread.reset();
}

// ---- Port forwarding --------------------------------------------------------------------------

bool NPATServer::RemoveAllRedirectFilters() {
  // Every adapter that holds filters loses them: a rule may have gone to any adapter.
  ndisapi::TCP_AdapterList list;
  // False means only that the adapter list could not be read; an adapter whose filters cannot be
  // listed is passed over.
  if (!FDriver->GetTcpipBoundAdaptersInfo(list)) return false;
  for (uint32_t i = 0; i < list.AdapterCount; ++i) {
    const uint32_t handle = list.AdapterHandle[i];
    const uint32_t count = FDriver->GetRedirectFiltersNum(handle);
    if (count == 0) continue;
    std::vector<ndisapi::FWDRV_REDIRECT_FILTER> filters;
    if (!FDriver->GetRedirectFiltersList(handle, count, filters)) continue;
    // The loop runs over a copy of the filters, so removing them does not disturb it.
    for (const auto& filter : filters) FDriver->RemoveRedirectFilter(handle, filter.FilterId);
  }
  return true;
}

void NPATServer::ApplyPATRules(const std::vector<std::string>& rules, bool useStored) {
  if (!FDriver->IsDriverLoaded()) return;
  // With useStored the argument is ignored and the rules already held are sent again.
  if (!useStored) patRules = rules;
  // Filter identifiers are positions in the rule list, so the old filters have to go before the
  // new ones reuse their numbers.
  RemoveAllRedirectFilters();
  ndisapi::TCP_AdapterList list;
  if (!FDriver->GetTcpipBoundAdaptersInfo(list)) return;
  // The addresses of all adapters are fetched once here instead of once for every rule.
  std::vector<std::vector<std::string>> addresses(list.AdapterCount);
  for (uint32_t a = 0; a < list.AdapterCount; ++a)
    addresses[a] = GetAdapterIPListByIndex(static_cast<int>(a)).value_or(std::vector<std::string>{});
  for (size_t i = 0; i < patRules.size(); ++i) {
    std::string listening;
    // The position counts skipped rules too: if the second of three is skipped, the other two get
    // the identifiers 0 and 2.
    std::optional<ndisapi::FWDRV_REDIRECT_FILTER> filter =
        MakeRedirectFilter(patRules[i], static_cast<uint32_t>(i), listening);
    if (!filter) continue;  // skipped, as a rule whose address no adapter holds
    for (uint32_t a = 0; a < list.AdapterCount; ++a) {
      // The comparison is of text, so a rule's listening address has to be spelled as
      // FormatIPv4Address writes it.
      if (std::find(addresses[a].begin(), addresses[a].end(), listening) == addresses[a].end())
        continue;
      // The first adapter holding the address takes the rule, and the break keeps it from being
      // installed twice.
      filter->AdapterHandle = list.AdapterHandle[a];
      FDriver->SetRedirectFilter(*filter);
      break;
    }
  }
}

// ---- SYN-flood protection ---------------------------------------------------------------------

void NPATServer::SetSYNPortThresholds(uint16_t port, const std::vector<std::string>& thresholds) {
  if (!FDriver->IsDriverLoaded()) return;
  FDriver->SetSYNPort(MakeSYNPort(port, thresholds));
}

bool NPATServer::RemoveSYNPort(uint16_t port) {
  if (!FDriver->IsDriverLoaded()) return false;
  return FDriver->RemoveSYNPort(htons(port));
}

// ---- WAN load balancing -----------------------------------------------------------------------

void NPATServer::SetWANLBList(std::vector<std::string>& entries) {
  if (!FDriver->IsDriverLoaded()) return;
  for (std::string& entry : entries) {
    // The caller's entries are rewritten in place from friendly name to hardware address, because
    // the stored table is keyed by the latter. An entry whose name matches no adapter stays as it
    // is.
    const auto [name, rest] = SplitFirst(entry);
    const std::string mac = GetMACByFriendlyName(name);
    if (!mac.empty()) entry = mac + "*" + rest;
  }
  StoreWANLBList(entries);
}

std::vector<std::string> NPATServer::GetWANLBList() {
  std::vector<std::string> entries = CopyWANLBList();
  if (!FDriver->IsDriverLoaded()) return {};
  const std::vector<std::string> names = GetAdapterNames();
  // The reverse of SetWANLBList: an entry whose adapter is not present now keeps its hardware
  // address text.
  for (std::string& entry : entries) {
    const auto [mac, rest] = SplitFirst(entry);
    const int position = FindAdapterByMAC(mac);
    // The names and the position come from two separate reads of the adapter list, which may
    // differ in length, hence the upper bound check.
    if (position >= 0 && static_cast<size_t>(position) < names.size())
      entry = names[static_cast<size_t>(position)] + "*" + rest;
  }
  return entries;
}

// Expects entries that already start with a hardware address; friendly names go through
// SetWANLBList.
void NPATServer::StoreWANLBList(const std::vector<std::string>& entries) {
  wanList = entries;
  ApplyWANLBConfiguration();
}

void NPATServer::ApplyWANLBConfiguration() {
  if (!FDriver->IsDriverLoaded()) return;
  FDriver->EnableWANLB(1);
  ndisapi::LB_AdapterList table{};
  // Capped at the size of the driver's table; entries beyond it stay in wanList but are not sent.
  table.Count = static_cast<uint32_t>(std::min<size_t>(wanList.size(), ndisapi::kMaxAdapters));
  for (uint32_t i = 0; i < table.Count; ++i) {
    const auto [mac, rest] = SplitFirst(wanList[i]);
    // "M*A*500" gives address A and weight 500; a missing or unreadable weight counts as 1000.
    const auto [address, weight] = SplitFirst(rest);
    ParseMacText(mac, table.AdapterAddress[i]);
    table.PublicAddress[i] = ParseAddress(address);
    table.Weight[i] = static_cast<uint32_t>(platform::StrToIntDef(weight, 1000));
  }
  // The whole table goes out in one request, also when it is empty.
  FDriver->AddWANLBConfiguration(table);
}

}  // namespace zv::nat
