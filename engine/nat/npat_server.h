// NPATServer: the engine's controller of address translation. It owns the driver client
// (CNdisApi) and through it switches NAT for one LAN adapter, installs the port-forwarding (PAT)
// rules, the blocked LAN addresses, the WAN load-balancing table and the SYN-protected ports,
// reads the NAT counters and runs the NAT log thread. Its settings live in sections
// "NAT Settings" and "WANLB Settings" of "ZV.ini".
//
// Without the driver the object is inert for the whole run: every operation reports failure or
// an empty answer and the settings are neither read nor written.
//
// IP forwarding: the system's forwarding switch is changed only when "NAT Settings"
// "ManageIPForwarding" is 1 (then switched on at start and put back at the end). Otherwise it is
// left as the administrator set it, and switching NAT on while it is off is refused with
// kForwardingOffText (translated packets would go nowhere).
//
// Threads: the service thread creates and destroys it; the administration commands run on the
// service thread too; the SYN-port operations may come from any thread (they touch only the
// driver client, which serialises its requests). The log thread and the client's WAN monitor
// run beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/nat/ndis_api.h"
#include "engine/nat/network_info.h"

namespace zv::nat {

class NPATThread;

inline constexpr const char* kDriverNotLoadedText = "ZVNDIS driver not loaded!";
inline constexpr const char* kForwardingOffText =
    "IP forwarding is off! Switch on net.ipv4.ip_forward or set ManageIPForwarding=1.";
inline constexpr const char* kConfigureFirstText = "Please configure from NPAT settings first!";

struct NatOptions {
  std::string SocketPath = kDefaultDriverSocket;
  // The machine's configuration; null = the system's own.
  std::shared_ptr<const NetworkInfo> Network;
  // The system's IPv4 forwarding switch.
  std::string ForwardingPath = "/proc/sys/net/ipv4/ip_forward";
};

class NPATServer {
 public:
  explicit NPATServer(NatOptions options = {});
  ~NPATServer();
  NPATServer(const NPATServer&) = delete;
  NPATServer& operator=(const NPATServer&) = delete;

  CNdisApi& Driver() { return *FDriver; }
  bool IsDriverLoaded() const { return FDriver->IsDriverLoaded(); }

  // --- Settings ---
  void LoadSettings();
  // False when the file could not be written (nothing is written without the driver).
  bool SaveSettings();

  // --- Adapters (the driver's list is the index) ---
  std::vector<std::string> GetAdapterNames();
  std::vector<std::string> GetEthernetAdapterNames();
  // Dotted addresses of the adapter; nothing without the driver.
  std::optional<std::vector<std::string>> GetAdapterIPListByIndex(int position);
  std::optional<std::vector<std::string>> GetAdapterIPList(const std::string& friendlyName);
  int FindAdapterByMAC(const std::string& macText);
  std::string GetAdapterMACText(int position);
  std::string GetMACByFriendlyName(const std::string& friendlyName);
  static std::string GetWANEntryIP(const std::string& entry);
  std::string GetDefaultDNSText();

  // --- NAT ---
  bool SetEnabled(bool on, std::string& message);
  void ApplyEnabledSetting();
  bool IsEnabled() const { return enabled; }
  bool SetNATSettings(const std::string& lanAdapter, const std::vector<std::string>& blocked,
                      const std::string& dnsAddress);
  void GetNATSettings(std::string& lanAdapter, std::vector<std::string>& blocked,
                      std::string& dnsAddress, std::vector<std::string>& patRules) const;
  void GetNATCounters(uint64_t& first, uint64_t& second);
  // The NAT log settings as the administration sets them; ApplyEnabledSetting applies them.
  void SetLogSettings(bool enabled, const std::string& path, int rotationDays, int rotationHours);
  void StopLogThread();

  // --- Port forwarding ---
  void ApplyPATRules(const std::vector<std::string>& rules, bool useStored);
  bool RemoveAllRedirectFilters();

  // --- SYN-flood protection (port in host order; thresholds "n*m") ---
  void SetSYNPortThresholds(uint16_t port, const std::vector<std::string>& thresholds);
  bool RemoveSYNPort(uint16_t port);

  // --- WAN load balancing ---
  void SetWANLBList(std::vector<std::string>& entries);
  std::vector<std::string> GetWANLBList();
  void StoreWANLBList(const std::vector<std::string>& entries);
  std::vector<std::string> CopyWANLBList() const { return wanList; }
  void ApplyWANLBConfiguration();

  // Stored values (service thread).
  bool enabled = false;
  bool routingEnabled = false;
  std::vector<std::string> blockedList;
  std::string lanAdapterName;
  std::string dnsAddress;
  std::vector<std::string> patRules;
  std::vector<std::string> wanList;
  std::string logPath;
  bool loggingEnabled = false;
  int logRotationDays = 0;
  int logRotationHours = 0;
  std::string currentLogFile;

 private:
  void EnableRouting();
  void DisableRouting();
  // The forwarding switch reads "1" now.
  bool ForwardingOn() const;
  // Takes back every blocked address this object sent (the driver keeps duplicates).
  void WithdrawBlocked();
  // The handle of the adapter at a position of a fresh adapter list; 0 when out of range.
  uint32_t AdapterHandle(int position);

  NatOptions FOptions;
  std::shared_ptr<const NetworkInfo> FNetwork;
  std::unique_ptr<CNdisApi> FDriver;
  std::unique_ptr<NPATThread> FLogThread;
  std::string FForwardingBefore;  // the switch's text before this object changed it
  bool FManageForwarding = false;  // "ManageIPForwarding"
  std::vector<uint32_t> FSentBlocked;  // blocked addresses the driver holds from this object
  bool FPublicCleared = false;  // switching off took a public address from the driver
};

// Blocked LAN address record of one dotted address: the range address..address.
ndisapi::IP_ADDRESS_V4 BlockedAddressRecord(uint32_t address);
// The SYN-flood protection record of a port (host order) with "n*m" thresholds.
ndisapi::SYN_PORT MakeSYNPort(uint16_t port, const std::vector<std::string>& thresholds);
// The redirect filter of one PAT rule at a position (adapter handle left 0); listeningAddress
// gets the rule's listening address text. Nothing for a rule whose port ranges do not fit
// 0..65535 or whose count is below 1.
std::optional<ndisapi::FWDRV_REDIRECT_FILTER> MakeRedirectFilter(const std::string& rule,
                                                                 uint32_t position,
                                                                 std::string& listeningAddress);

}  // namespace zv::nat
