/*
 * Decides whether a client may use a site, from an address list, a domain list and a country list,
 * and loads, edits and saves those lists. Each list has a mode: below 0 is off, 0 admits only what
 * matches, 1 refuses what matches. FLock guards the lists, the host name cache and the GeoIP
 * handle; the modes are also published as atomics for reads without the lock. Code that changes a
 * mode must call PublishModes, and code that changes FIPList must call RebuildIPRanges, because
 * checks use the parsed ranges and not the texts.
 */
#include "engine/proxy/settings/access_lists.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "engine/core/address_utils.h"
#include "engine/core/geoip_interface.h"
#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "engine/core/zv_string.h"
#include "engine/proxy/settings/family_util.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/shared_utils.h"

namespace zv {


namespace {

// The addresses a host name resolves to (IPv4); empty when it does not resolve.
std::vector<std::string> ResolveIPv4(const std::string& name) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from returning the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // On failure there is no result list to free, so returning here leaks nothing.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return addresses;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    char text[INET_ADDRSTRLEN];
    // The cast holds because the hints ask for AF_INET results only.
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) addresses.push_back(text);
  }
  freeaddrinfo(result);
  return addresses;
}

// One part of an address pattern as an inclusive numeric range: "x" stands for 0 in the low
// bound and for 9 in the high bound. False when a bound is not a number.
bool PatternPartRange(const std::string& part, int& low, int& high) {
  std::string lowText, highText;
  SplitIPRange(part, lowText, highText);
  ZeroPadIPOctet(lowText);
  ZeroPadIPOctet(highText);
  // Takes the text by value because wildcards are overwritten in place. A bound "19x" reads as 190
  // when low and 199 when high; "xxx" gives 0 and 999, which covers every octet.
  auto value = [](std::string text, char wildcard, int& out) {
    if (text.empty()) return false;
    for (char& c : text) {
      if (c == 'x' || c == 'X') c = wildcard;
      if (c < '0' || c > '9') return false;
    }
    // Six digits at most, so std::stoi cannot overflow an int; the empty and non-digit texts it
    // would throw on were turned away above.
    if (text.size() > 6) return false;
    out = std::stoi(text);
    return true;
  };
  // If the low bound fails, high is left unset, so the caller must not use either value after
  // false.
  return value(lowText, '0', low) && value(highText, '9', high);
}

}  // namespace

// The constructor does not mark FDomainList as sorted, so its order rests on entries being
// inserted through here.
void modelists::InsertSorted(platform::TStringList& list, const std::string& entry) {
  list.Insert(seekIndexToInsertForSortedStringList(list, entry, true), entry);
}

bool modelists::AddDomainEntry(platform::TStringList& list, const std::string& pattern) {
  if (pattern.empty()) return false;
  // The scan ignores case, so "Example.com" is refused when "example.COM" is listed. An empty or
  // repeated pattern leaves the list unchanged.
  for (int i = 0; i < list.Count(); ++i) {
    if (platform::SameText(list[i], pattern)) return false;
  }
  InsertSorted(list, pattern);
  return true;
}

ClientAccessLists::ClientAccessLists(SiteIdentity& site, FirewallSettings& firewall)
    : FSite(site), FFirewall(firewall), FForwardResolver(ResolveIPv4) {
  // CountryListAllows looks names up with Find, which needs a sorted list. With dupIgnore, adding
  // an entry that is already there does nothing and raises nothing.
  FIPList.SetSorted(true);
  FIPList.SetDuplicates(platform::TDuplicates::dupIgnore);
  FCountryList.SetSorted(true);
  FCountryList.SetDuplicates(platform::TDuplicates::dupIgnore);
  FDomainList.SetDuplicates(platform::TDuplicates::dupAccept);
}

ClientAccessLists::~ClientAccessLists() {
  CloseGeoIPDatabase();
}

// A match in an address or domain list of mode 0 admits the client at once, whatever the other
// lists say. Otherwise all three must agree: with address and country lists both in mode 0, an
// unlisted address is refused even if its country is listed, unless a domain list in mode 0
// matches.
bool ClientAccessLists::CheckClientAccess(const std::string& address, const std::string& country,
                                          const std::string& hostName) {
  // Every list off admits every client (and so blocks none).
  if (FPublishedIPListMode.load(std::memory_order_relaxed) < 0 &&
      FPublishedDomainListMode.load(std::memory_order_relaxed) < 0 &&
      FPublishedCountryListMode.load(std::memory_order_relaxed) < 0) {
    return true;
  }
  bool admitted = false;
  {
    // The hold ends with this block, so the firewall call below runs without FLock.
    LockHold hold(FLock);
    const bool ipAllowed = IsIPListAllowed(address);
    if (FIPListMode == 0 && ipAllowed) {
      admitted = true;
    } else {
      // The connection checks with the reverse-DNS answer it has just cached: when the cache
      // found that name unconfirmed for this address, the client has no domain.
      const std::string* name = &hostName;
      // Static, so the pointer taken below stays valid outside this block and the text is built
      // once.
      static const std::string noDomain = "-";
      // An address that is not in the cache is judged by the host name passed in. "-" and error
      // texts need no replacing, as they already stand for no usable name.
      auto cached = FHostNameCache.find(address);
      if (cached != FHostNameCache.end() && cached->second != hostName && hostName != "-" &&
          hostName.compare(0, 7, "Error :") != 0) {
        name = &noDomain;
      }
      const bool domainAllowed = IsDomainListAllowed(*name);
      if (FDomainListMode == 0 && domainAllowed) {
        admitted = true;
      } else {
        admitted = ipAllowed && domainAllowed && IsCountryListAllowed(country, address);
      }
    }
  }
  // The firewall block is an extra for later attempts; the answer to this call is the same without
  // it.
  if (!admitted && FFirewall.GetSYNFirewallEnabled()) FFirewall.BlockClientAddress(address);
  return admitted;
}

// The caller holds FLock. While the list is on, an address that is not four decimal parts is
// refused in both modes, so IPv6 text does not pass even a deny list.
bool ClientAccessLists::IsIPListAllowed(const std::string& address) {
  if (FIPListMode < 0) return true;
  if (std::count(address.begin(), address.end(), '.') != 3) return false;
  int parts[4];
  std::string rest = address;
  for (int& part : parts) {
    const std::string padded = FetchPaddedIPOctet(rest);
    // The digit test keeps std::stoi from throwing on text that is not a number.
    if (IsInvalidIPOctet(padded) || padded.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    part = std::stoi(padded);
  }
  bool matched = false;
  for (const IPPatternRanges& ranges : FIPRanges) {
    // A pattern that could not be parsed matches nobody, in either mode.
    if (!ranges.Valid) continue;
    bool all = true;
    for (size_t p = 0; p < 4 && all; ++p) {
      all = parts[p] >= ranges.Low[p] && parts[p] <= ranges.High[p];
    }
    if (all) {
      matched = true;
      break;
    }
  }
  // With an empty list, mode 0 allows no address and mode 1 allows all well-formed ones.
  return FIPListMode == 0 ? matched : !matched;
}

bool ClientAccessLists::IsDomainListAllowed(const std::string& hostName) {
  return modelists::DomainListAllows(FDomainList, FDomainListMode, hostName);
}

bool ClientAccessLists::IsCountryListAllowed(const std::string& country,
                                             const std::string& address) {
  return modelists::CountryListAllows(FCountryList, FCountryListMode, country, address);
}

namespace modelists {

bool DomainListAllows(const platform::TStringList& list, int32_t mode, const std::string& host) {
  if (mode < 0) return true;
  // A failed lookup counts as no match: refused by an allow list, passed by a deny list. It
  // returns before the patterns are tried, so a wildcard cannot match the error text.
  if (host.compare(0, 7, "Error :") == 0) return mode != 0;
  bool matched = false;
  for (int i = 0; i < list.Count() && !matched; ++i) matched = MatchHostWildcard(host, list[i]);
  return mode == 0 ? matched : !matched;
}

bool CountryListAllows(const platform::TStringList& list, int32_t mode, const std::string& country,
                       const std::string& address) {
  if (mode < 0) return true;
  // Addresses that are not public have no country, so they go under one fixed name that can be
  // listed like a country.
  const std::string name = IsPublicIP(address) ? country : std::string("LAN Subnet");
  int index = 0;
  const bool listed = list.Find(name, index);
  // "-" means the country is unknown. An allow list refuses it and a deny list passes it, even if
  // "-" itself is listed.
  if (mode == 0) return name != "-" && listed;
  return name == "-" || !listed;
}

}  // namespace modelists

// Parses the patterns once so that a check only compares integers. The caller holds FLock.
void ClientAccessLists::RebuildIPRanges() {
  FIPRanges.clear();
  FIPRanges.reserve(static_cast<size_t>(FIPList.Count()));
  for (int i = 0; i < FIPList.Count(); ++i) {
    IPPatternRanges ranges;
    // A copy, because FetchDotPart takes the parts off the front as the loop goes.
    std::string pattern = FIPList[i];
    ranges.Valid = std::count(pattern.begin(), pattern.end(), '.') == 3;
    for (size_t p = 0; p < 4 && ranges.Valid; ++p) {
      ranges.Valid = PatternPartRange(FetchDotPart(pattern), ranges.Low[p], ranges.High[p]);
    }
    // Bad patterns are stored too, marked not valid, which keeps the ranges in step with FIPList
    // by index.
    FIPRanges.push_back(ranges);
  }
}

void ClientAccessLists::ClearIPList() {
  LockHold hold(FLock);
  FIPList.Clear();
  RebuildIPRanges();
}

bool ClientAccessLists::IsIPListEntryAccepted(const std::string& pattern) {
  return IsValidIPRule(pattern);
}

// True means the pattern is acceptable, not that the list grew: a duplicate is ignored and still
// answers true.
bool ClientAccessLists::AddIPListEntry(const std::string& pattern) {
  if (!IsIPListEntryAccepted(pattern)) return false;
  LockHold hold(FLock);
  FIPList.Add(pattern);
  RebuildIPRanges();
  return true;
}

void ClientAccessLists::SetIPListMode(int32_t mode) {
  {
    LockHold hold(FLock);
    FIPListMode = mode;
    PublishModes();
  }
  // Switching the list off also resets the firewall ports, after FLock has been released.
  if (mode == -1) FFirewall.ResetFirewallPorts();
}

int32_t ClientAccessLists::GetIPListMode() {
  return FPublishedIPListMode.load(std::memory_order_relaxed);
}

// Called with FLock held. The three stores are separate, so a reader without the lock may see old
// and new modes mixed; the full check therefore reads the guarded fields.
void ClientAccessLists::PublishModes() {
  FPublishedIPListMode.store(FIPListMode, std::memory_order_relaxed);
  FPublishedDomainListMode.store(FDomainListMode, std::memory_order_relaxed);
  FPublishedCountryListMode.store(FCountryListMode, std::memory_order_relaxed);
}

void ClientAccessLists::GetIPList(platform::TStringList& list) {
  LockHold hold(FLock);
  for (int i = 0; i < FIPList.Count(); ++i) list.Add(FIPList[i]);
}

void ClientAccessLists::BlockClientIPAddress(const std::string& address) {
  LockHold hold(FLock);
  if (FIPListMode == 0) {
    // Turning an allow list into a deny list would admit every other client: drop the address
    // from the allow list instead.
    const int index = FIPList.IndexOf(address);
    if (index >= 0) FIPList.Delete(index);
    RebuildIPRanges();
    return;
  }
  // A list that was off becomes a deny list here, so patterns already in it start to refuse
  // clients as well.
  FIPListMode = 1;
  PublishModes();
  FIPList.Add(address);
  RebuildIPRanges();
}

void ClientAccessLists::ClearCountryList() {
  LockHold hold(FLock);
  FCountryList.Clear();
}

bool ClientAccessLists::AddCountryListEntry(const std::string& country) {
  LockHold hold(FLock);
  FCountryList.Add(country);
  return true;
}

bool ClientAccessLists::SetCountryListMode(int32_t mode) {
  {
    LockHold hold(FLock);
    FCountryListMode = mode;
    PublishModes();
  }
  if (mode == -1) FFirewall.ResetFirewallPorts();
  return true;
}

int32_t ClientAccessLists::GetCountryListMode() {
  return FPublishedCountryListMode.load(std::memory_order_relaxed);
}

void ClientAccessLists::GetCountryList(platform::TStringList& list) {
  LockHold hold(FLock);
  for (int i = 0; i < FCountryList.Count(); ++i) list.Add(FCountryList[i]);
}

void ClientAccessLists::ClearDomainList() {
  LockHold hold(FLock);
  FDomainList.Clear();
}

bool ClientAccessLists::AddDomainListEntry(const std::string& pattern) {
  LockHold hold(FLock);
  return modelists::AddDomainEntry(FDomainList, pattern);
}

void ClientAccessLists::SetDomainListMode(int32_t mode) {
  {
    LockHold hold(FLock);
    FDomainListMode = mode;
    PublishModes();
  }
  if (mode == -1) FFirewall.ResetFirewallPorts();
}

int32_t ClientAccessLists::GetDomainListMode() {
  return FPublishedDomainListMode.load(std::memory_order_relaxed);
}

void ClientAccessLists::GetDomainList(platform::TStringList& list) {
  LockHold hold(FLock);
  for (int i = 0; i < FDomainList.Count(); ++i) list.Add(FDomainList[i]);
}

// The caller holds FLock. A closed database, an unknown address and a failed lookup all give
// "LAN", so callers need no error handling.
std::string ClientAccessLists::GeoIPCountryNameLocked(const std::string& address) {
  try {
    if (FGeoIP == nullptr) return "LAN";
    const std::string name = LookupCountryName(FGeoIP, address);
    return name == "-" ? std::string("LAN") : name;
  } catch (const std::exception&) {
    return "LAN";
  }
}

std::string ClientAccessLists::GeoIPCountryCodeLocked(const std::string& address) {
  try {
    if (FGeoIP == nullptr) return "LAN";
    const std::string code = LookupCountryCode(FGeoIP, address);
    return code == "-" ? std::string("LAN") : code;
  } catch (const std::exception&) {
    return "LAN";
  }
}

std::string ClientAccessLists::LookupClientCountryName(const std::string& address) {
  LockHold hold(FLock);
  return GeoIPCountryNameLocked(address);
}

std::string ClientAccessLists::LookupClientCountryCode(const std::string& address) {
  LockHold hold(FLock);
  return GeoIPCountryCodeLocked(address);
}

void ClientAccessLists::CacheClientHostName(const std::string& address,
                                            const std::string& hostName) {
  // A reverse-DNS name is under the control of whoever owns the address block; it counts only
  // when the name resolves back to the client.
  std::string confirmed = "-";
  if (!hostName.empty() && hostName != "-" && hostName.compare(0, 7, "Error :") != 0) {
    // The resolver is copied out under the lock and called without it: a DNS query can take
    // seconds and would hold up every check waiting for FLock.
    ForwardResolver resolver;
    {
      LockHold hold(FLock);
      resolver = FForwardResolver;
    }
    if (resolver) {
      for (const std::string& resolved : resolver(hostName)) {
        // Compared as text, so the client's address must be in the plain dotted form that
        // inet_ntop writes.
        if (resolved == address) {
          confirmed = hostName;
          break;
        }
      }
    }
  }
  LockHold hold(FLock);
  // An unconfirmed name is stored as "-", which is how CheckClientAccess knows to ignore it. A
  // known address is updated in place and not queued again, so it appears in FHostNameOrder once.
  auto [entry, added] = FHostNameCache.try_emplace(address, confirmed);
  if (!added) {
    entry->second = confirmed;
    return;
  }
  FHostNameOrder.push_back(address);
  // Drops the address that was added first, however recently it was used or updated. Map and queue
  // must lose the same address, or the size limit would stop holding.
  if (FHostNameOrder.size() > MaxHostNameCacheEntries) {
    FHostNameCache.erase(FHostNameOrder.front());
    FHostNameOrder.pop_front();
  }
}

std::string ClientAccessLists::GetCachedClientHostName(const std::string& address) {
  LockHold hold(FLock);
  auto it = FHostNameCache.find(address);
  // Empty means nothing is cached; "-" means the name was looked at and not confirmed.
  return it == FHostNameCache.end() ? std::string() : it->second;
}

void ClientAccessLists::ClearClientHostNameCache() {
  LockHold hold(FLock);
  FHostNameCache.clear();
  FHostNameOrder.clear();
}

void ClientAccessLists::SetForwardResolver(ForwardResolver resolver) {
  LockHold hold(FLock);
  FForwardResolver = std::move(resolver);
}

void ClientAccessLists::OpenGeoIPDatabase() {
  const std::string path = CountryDatabasePath(GetProgramFolder());
  LockHold hold(FLock);
  // An open database is kept, so calling this again does not leak a handle.
  if (FGeoIP != nullptr) return;
  // Without a readable database the site still loads; every lookup then gives "LAN".
  FGeoIP = ::zv::OpenGeoIPDatabase(path);
}

void ClientAccessLists::CloseGeoIPDatabase() {
  LockHold hold(FLock);
  if (FGeoIP != nullptr) ::zv::CloseGeoIPDatabase(FGeoIP);
  // Clearing the handle lets the destructor close again without harm and makes later lookups
  // answer "LAN".
  FGeoIP = nullptr;
}

namespace modelists {

// Mode and count are set before the first entry is read, so they survive if an entry raises. The
// mode is held to -1 to 1, with -1 when absent. A count of 3 reads Data0 to Data2, and a key that
// is absent yields entryDefault.
void ReadList(platform::TMemIniFile& ini, const std::string& section, const std::string& name,
              const std::string& entryDefault, int32_t& mode, int32_t& count,
              const std::function<void(const std::string&)>& add) {
  mode = ReadIntegerWithin(ini, section, name + "Mode", -1, -1, 1);
  count = families::BoundedKeyCount(ini, section, name + "Data",
                                    ini.ReadInteger(section, name + "Count", 0));
  for (int32_t i = 0; i < count; ++i) {
    add(ini.ReadString(section, name + "Data" + std::to_string(i), entryDefault));
  }
}

}  // namespace modelists

void ClientAccessLists::LoadIPList() {
  // Loads and saves take the ini file first and FLock second; keep that order, since reversing it
  // in one place could deadlock.
  IniHold ini(FSite.GetProxyName());
  if (!ini) return;
  const std::string& section = FSite.GetSiteSectionName();
  int32_t count = 0;
  // An entry the list's commands would refuse is left out and said: kept, it would match nothing
  // and GET would answer what SET refuses.
  std::vector<std::pair<std::string, std::string>> dropped;  // key, entry
  {
    LockHold hold(FLock);
    try {
      int32_t index = 0;
      modelists::ReadList(*ini, section, "IPList", "xxx.xxx.xxx.xxx", FIPListMode, count,
                          [&](const std::string& entry) {
                            // The callback gets only the text, so the key is rebuilt by counting;
                            // this relies on ReadList calling it once per index, from 0 upwards.
                            const std::string key = "IPListData" + std::to_string(index++);
                            if (IsIPListEntryAccepted(entry)) {
                              FIPList.Add(entry);
                            } else {
                              dropped.emplace_back(key, entry);
                            }
                          });
    } catch (const platform::Exception&) {
    }
    // Runs even after a read error, so the modes and ranges match whatever was loaded up to then.
    PublishModes();
    RebuildIPRanges();
  }
  // Problems are reported after the lock is released, so clients are not kept waiting by the
  // reporting.
  for (const auto& [key, entry] : dropped) {
    ReportSettingsProblem(FSite.GetProxyName(), section, key,
                          "\"" + entry + "\" is not an address pattern (" + kIPRuleShape +
                              "): the entry is dropped");
  }
  LockHold hold(FLock);
  // Counts dropped entries too. With 3 stored and 1 dropped, the next save deletes all three old
  // keys and writes two.
  FStoredIPListCount = count;
}

void ClientAccessLists::LoadCountryList() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return;
  LockHold hold(FLock);
  int32_t count = 0;
  try {
    modelists::ReadList(*ini, FSite.GetSiteSectionName(), "CountryList", "", FCountryListMode, count,
             [this](const std::string& entry) { FCountryList.Add(entry); });
  } catch (const platform::Exception&) {
  }
  PublishModes();
  FStoredCountryListCount = count;
}

void ClientAccessLists::LoadDomainList() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return;
  LockHold hold(FLock);
  int32_t count = 0;
  try {
    // Goes through InsertSorted directly, so stored entries skip the empty and duplicate tests
    // that AddDomainListEntry makes.
    modelists::ReadList(*ini, FSite.GetSiteSectionName(), "DomainList", "", FDomainListMode, count,
             [this](const std::string& entry) { modelists::InsertSorted(FDomainList, entry); });
  } catch (const platform::Exception&) {
  }
  PublishModes();
  FStoredDomainListCount = count;
}

namespace modelists {

// Replaces a stored list and returns the number of entries written, which the caller keeps as
// storedCount for the next save.
int32_t WriteList(platform::TMemIniFile& ini, const std::string& section, const std::string& name,
                  int32_t mode, int32_t storedCount, const platform::TStringList& list) {
  // Old keys go first, or a list that shrank would leave stale entries behind. A stored count of 3
  // deletes Data3 down to Data0.
  for (int32_t i = storedCount; i >= 0; --i)
    ini.DeleteKey(section, name + "Data" + std::to_string(i));
  ini.WriteInteger(section, name + "Mode", mode);
  int32_t count = 0;
  for (int i = 0; i < list.Count(); ++i) {
    // A value the ini format cannot hold is skipped without using up a number, so the keys run
    // from 0 without gaps and match Count.
    if (!platform::TMemIniFile::IsStorableValue(list[i])) continue;
    ini.WriteString(section, name + "Data" + std::to_string(count++), list[i]);
  }
  ini.WriteInteger(section, name + "Count", count);
  UpdateIniFile(&ini);
  return count;
}

}  // namespace modelists

bool ClientAccessLists::SaveIPList() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  LockHold hold(FLock);
  try {
    // If WriteList raises, the stored count keeps its old value, so the next save still clears the
    // whole old range of keys.
    FStoredIPListCount =
        modelists::WriteList(*ini, FSite.GetSiteSectionName(), "IPList", FIPListMode, FStoredIPListCount, FIPList);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

bool ClientAccessLists::SaveCountryList() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  LockHold hold(FLock);
  try {
    FStoredCountryListCount = modelists::WriteList(*ini, FSite.GetSiteSectionName(), "CountryList", FCountryListMode,
                                        FStoredCountryListCount, FCountryList);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

bool ClientAccessLists::SaveDomainList() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  LockHold hold(FLock);
  try {
    // The old keys are deleted from the site section that holds them.
    FStoredDomainListCount = modelists::WriteList(*ini, FSite.GetSiteSectionName(), "DomainList", FDomainListMode,
                                       FStoredDomainListCount, FDomainList);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

}  // namespace zv
