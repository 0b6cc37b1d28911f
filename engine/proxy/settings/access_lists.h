// The site's client access lists (address patterns, reverse-DNS names, countries), the combined
// connect-time check, the site's GeoIP country database and its cache of client host names.
//
// Threads: the check, the country lookup and the host-name cache run on listener and worker
// threads; the list operations, loads and saves on the service thread.
// Locks: everything here is guarded by the family's lock (the three list modes are also kept in
// words of their own, read without it: while every list is off the check takes no lock). The
// check blocks a refused client,
// and the mode setters lift the driver blocks, through the firewall family after leaving it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "engine/proxy/settings/firewall_settings.h"
#include "platform/vcl/string_list.h"

typedef struct GeoIPTag GeoIP;

namespace zv {

namespace platform {
class TMemIniFile;
}

// Every list of one shape (a mode: negative off, 0 allow list, other deny list; and numbered
// entries "<Name>Mode", "<Name>Count", "<Name>Data<i>"): the client lists here and the content
// proxy's target lists. The callers hold the lock of the list.
namespace modelists {
// Reads one list's keys; every entry read is handed to `add`. A mode other than -1, 0 or 1, which
// the list commands refuse, is said once on standard error and the list is off (-1).
void ReadList(platform::TMemIniFile& ini, const std::string& section, const std::string& name,
              const std::string& entryDefault, int32_t& mode, int32_t& count,
              const std::function<void(const std::string&)>& add);
// Writes one list, first deleting the entry keys of the previous save (`storedCount`). An entry
// that one settings line cannot hold is left out: stored empty it would read back as a pattern
// matching everything. Returns the number of entries written.
int32_t WriteList(platform::TMemIniFile& ini, const std::string& section, const std::string& name,
                  int32_t mode, int32_t storedCount, const platform::TStringList& list);
// Inserts at the ascending case-insensitive place (domain lists keep that order).
void InsertSorted(platform::TStringList& list, const std::string& entry);
// Adds a host pattern at its sorted place; false (nothing added) for an empty pattern or one
// already present, letter case ignored.
bool AddDomainEntry(platform::TStringList& list, const std::string& pattern);
// Host-pattern list ("*" wildcards): a host beginning "Error :" (a failed lookup) passes only a
// deny list.
bool DomainListAllows(const platform::TStringList& list, int32_t mode, const std::string& host);
// Country list (sorted, letter case ignored): an address that is not public counts as
// "LAN Subnet"; "-" (no lookup made) passes only a deny list.
bool CountryListAllows(const platform::TStringList& list, int32_t mode, const std::string& country,
                       const std::string& address);
}  // namespace modelists

class ClientAccessLists {
 public:
  // Most client addresses the host-name cache keeps.
  static constexpr std::size_t MaxHostNameCacheEntries = 65536;
  // Addresses a name resolves to (IPv4, dotted); used to confirm reverse-DNS names.
  using ForwardResolver = std::function<std::vector<std::string>(const std::string& name)>;

  // The identity names the settings file; refused clients are blocked through the firewall
  // family. Both outlive this family.
  ClientAccessLists(SiteIdentity& site, FirewallSettings& firewall);
  ~ClientAccessLists();
  ClientAccessLists(const ClientAccessLists&) = delete;
  ClientAccessLists& operator=(const ClientAccessLists&) = delete;

  // The combined decision; refused clients are blocked in the driver while the SYN firewall is on.
  // A host name that the host-name cache holds as unconfirmed for the address counts as "-".
  bool CheckClientAccess(const std::string& address, const std::string& country,
                         const std::string& hostName);

  void ClearIPList();
  // Appends the pattern when IsIPListEntryAccepted takes it; false otherwise.
  bool AddIPListEntry(const std::string& pattern);
  // True for a pattern of four dot-separated parts, each a number below 256, a range a-b or
  // digits with "x" wildcards.
  static bool IsIPListEntryAccepted(const std::string& pattern);
  void SetIPListMode(int32_t mode);
  int32_t GetIPListMode();
  void GetIPList(platform::TStringList& list);
  // The site's "block one client address": an allow list (mode 0) loses the address; any other
  // list becomes (or stays) a deny list holding it.
  void BlockClientIPAddress(const std::string& address);

  void ClearCountryList();
  bool AddCountryListEntry(const std::string& country);
  bool SetCountryListMode(int32_t mode);
  int32_t GetCountryListMode();
  void GetCountryList(platform::TStringList& list);

  void ClearDomainList();
  bool AddDomainListEntry(const std::string& pattern);
  void SetDomainListMode(int32_t mode);
  int32_t GetDomainListMode();
  void GetDomainList(platform::TStringList& list);

  // GeoIP country name (or code) of the address; "LAN" when unknown or on any failure.
  std::string LookupClientCountryName(const std::string& address);
  std::string LookupClientCountryCode(const std::string& address);

  // Remembers the reverse-DNS name of a client. The name is kept only when a forward lookup of
  // it gives the client's address back; otherwise the client is cached as "-" (no domain).
  void CacheClientHostName(const std::string& address, const std::string& hostName);
  std::string GetCachedClientHostName(const std::string& address);
  void ClearClientHostNameCache();
  // Replaces the forward lookup used to confirm names (tests; the default asks the resolver).
  void SetForwardResolver(ForwardResolver resolver);

  void OpenGeoIPDatabase();
  void CloseGeoIPDatabase();

  void LoadIPList();
  bool SaveIPList();
  void LoadCountryList();
  bool SaveCountryList();
  void LoadDomainList();
  bool SaveDomainList();

 protected:
  // The three tests; the caller holds the family's lock.
  bool IsIPListAllowed(const std::string& address);
  bool IsDomainListAllowed(const std::string& hostName);
  bool IsCountryListAllowed(const std::string& country, const std::string& address);

  // An address pattern as four inclusive numeric ranges; patterns that do not parse never match.
  struct IPPatternRanges {
    bool Valid = false;
    int Low[4] = {0, 0, 0, 0};
    int High[4] = {0, 0, 0, 0};
  };
  // Recomputes FIPRanges from FIPList; the caller holds the family's lock.
  void RebuildIPRanges();

  // Country lookups of the database in FGeoIP; the caller holds the family's lock.
  std::string GeoIPCountryNameLocked(const std::string& address);
  std::string GeoIPCountryCodeLocked(const std::string& address);

  SiteIdentity& FSite;
  FirewallSettings& FFirewall;
  platform::TCriticalSection FLock;
  // Guarded by FLock.
  platform::TStringList FIPList;           // sorted, case-insensitive, duplicates ignored
  std::vector<IPPatternRanges> FIPRanges;  // FIPList parsed, in the same order
  int32_t FIPListMode = -1;                // <0 off, 0 allow list, other deny list
  platform::TStringList FDomainList;       // kept in ascending case-insensitive order
  int32_t FDomainListMode = -1;
  platform::TStringList FCountryList;  // sorted, case-insensitive, duplicates ignored
  int32_t FCountryListMode = -1;
  // The three modes as last set, written with them under FLock and read without it: the mode
  // getters and the check of a new client while every list is off take no lock.
  std::atomic<int32_t> FPublishedIPListMode{-1};
  std::atomic<int32_t> FPublishedDomainListMode{-1};
  std::atomic<int32_t> FPublishedCountryListMode{-1};
  // Copies the three modes to their published words; the caller holds FLock.
  void PublishModes();
  int32_t FStoredIPListCount = 0;
  int32_t FStoredDomainListCount = 0;
  int32_t FStoredCountryListCount = 0;
  GeoIP* FGeoIP = nullptr;
  // address -> confirmed name or "-"; at most MaxHostNameCacheEntries, the oldest address
  // (FHostNameOrder's front) dropped first.
  std::unordered_map<std::string, std::string> FHostNameCache;
  std::deque<std::string> FHostNameOrder;
  ForwardResolver FForwardResolver;
};

}  // namespace zv
