// The site's SYN and DDoS firewall settings and the driver-level blocking of clients on the
// site's two ports.
//
// The packet driver is reached through SiteFirewallDriver, which the server container implements
// (the driver client comes with address-translation control); the per-client DDoS guard through
// ClientDDoSGuard (the DDoS guard module). While either is not attached, the driver calls do
// nothing and the guard's excluded addresses are kept here, so they still load and save.
//
// Threads: setters, getters, loads and saves on the service thread; BlockClientAddress on
// listener and worker threads (from the access check and from the guard's offender callback).
// Locks: the settings and the guard under the family's lock (the DDoS switch is also kept in a
// word of its own, written with them and read without the lock); the driver pointer and every
// driver call under the driver lock, never under the family's lock. Both are leaves; the guard's
// own lock is never taken inside either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/proxy/settings/site_identity.h"
#include "platform/vcl/critical_section.h"

namespace zv {

// The driver operations of the server container that a site uses.
class SiteFirewallDriver {
 public:
  virtual ~SiteFirewallDriver() = default;
  // SYN-flood protection of a port with thresholds ("n*m" each).
  virtual void SetSYNPort(int32_t port, const std::vector<std::string>& thresholds) = 0;
  virtual void RemoveSYNPort(int32_t port) = 0;
  // Blocks one client address on one port.
  virtual void SetFirewallRule(const std::string& address, int32_t port) = 0;
  // Lifts every client block on one port.
  virtual void ResetFirewallPort(int32_t port) = 0;
};

// What the site's settings use of its per-client DDoS guard.
class ClientDDoSGuard {
 public:
  virtual ~ClientDDoSGuard() = default;
  virtual void SetOffenderCallbackEnabled(bool enabled) = 0;
  virtual void Clear() = 0;
  virtual void SetExcludedIPs(const std::vector<std::string>& addresses) = 0;
  virtual std::vector<std::string> GetExcludedIPs() = 0;
};

// The eleven DDoS values in the order of GetDDoSFirewallSettings / SetDDoSFirewallSettings.
struct DDoSFirewallSettings {
  bool Enabled = false;
  int32_t ValidURLTimes = 20;
  int32_t AllValidURLTimes = 1000;
  int32_t FourXXTimes = 10;
  int32_t FourOFourTimes = 15;
  int32_t ValidResetPeriod = 120;
  int32_t AllValidResetPeriod = 200;
  int32_t FourXXResetPeriod = 240;
  int32_t FourOFourResetPeriod = 60;
  int32_t AllResetPeriod = 10;  // minutes
  bool IgnoreURLQueryString = true;
};

// The SYN-flood protection switch and its thresholds ("n*m" each).
struct SYNProtectionSettings {
  bool Enabled = true;
  std::vector<std::string> Thresholds;
};

class FirewallSettings {
 public:
  // The site's identity gives the ports; it outlives the family.
  explicit FirewallSettings(SiteIdentity& site);
  ~FirewallSettings();
  FirewallSettings(const FirewallSettings&) = delete;
  FirewallSettings& operator=(const FirewallSettings&) = delete;

  // Attach points (service thread, before LoadSettings). The driver stays the caller's; the
  // guard is owned by the store.
  void SetFirewallDriver(SiteFirewallDriver* driver);
  void AttachDDoSGuard(std::unique_ptr<ClientDDoSGuard> guard);
  // The attached guard, or none; it lives as long as the store.
  ClientDDoSGuard* GetDDoSGuard();

  bool GetSYNFirewallEnabled();
  void SetSYNFirewallEnabled(bool on);
  // A copy of the thresholds ("n*m" each).
  std::vector<std::string> GetSYNFirewallSettings();
  void SetSYNFirewallSettings(const std::vector<std::string>& thresholds);
  DDoSFirewallSettings GetDDoSFirewallSettings();
  // The DDoS switch alone, without the lock (every new connection asks it first).
  bool GetDDoSFirewallEnabled() const { return FDDoSEnabled.load(std::memory_order_relaxed); }
  // The stamp of the DDoS values (site_identity.h: NextSettingsStamp), taken anew under the
  // lock by every change of them. Read before GetDDoSFirewallSettings, it tells whether a copy
  // taken with it is still current.
  uint64_t DDoSSettingsStamp() const { return FDDoSStamp.load(std::memory_order_acquire); }
  void SetDDoSFirewallSettings(const DDoSFirewallSettings& values);
  void SetDDoSFirewallEnabled(bool on);
  // The guard's excluded addresses; while no guard is attached, the ones the store holds for it.
  void SetDDoSExcludedIPs(const std::vector<std::string>& addresses);
  std::vector<std::string> GetDDoSExcludedIPs();

  // Blocks the client on both ports in the driver, unless it is one of this machine's addresses.
  void BlockClientAddress(const std::string& address);
  // Lifts the driver's client blocks on both ports.
  void ResetFirewallPorts();
  // At site stop: removes the driver's SYN protection of both ports when the switch is on.
  void ReleaseSYNProtection();
  // The guard's offender callback: user data is this family.
  static void BlockClientAddressCallback(void* userData, const std::string& address);

  void LoadFirewallSettings();
  bool SaveFirewallSettings();

 protected:
  SiteIdentity& FSite;
  platform::TCriticalSection FLock;
  SYNProtectionSettings FSYN;             // guarded by FLock
  DDoSFirewallSettings FDDoS;             // guarded by FLock
  std::atomic<bool> FDDoSEnabled{false};  // FDDoS.Enabled: written with it under FLock
  std::atomic<uint64_t> FDDoSStamp{NextSettingsStamp()};  // taken anew with FDDoS under FLock
  std::vector<std::string> FExcludedIPs;  // guarded by FLock; kept only while no guard is attached
  std::unique_ptr<ClientDDoSGuard> FDDoSGuard;  // guarded by FLock
  platform::TCriticalSection FDriverLock;
  SiteFirewallDriver* FDriver = nullptr;  // guarded by FDriverLock
};

}  // namespace zv
