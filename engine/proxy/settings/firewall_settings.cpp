/*
 * Keeps a site's SYN and DDoS firewall settings in memory, moves them to and from the site's
 * settings file, and passes them on to the packet driver and the per-client guard. A load fills
 * the fields under FLock, lets go of the file, then gives the excluded addresses to the guard and
 * the SYN switch to the driver. An offending client comes in through the static callback and ends
 * as one driver rule for each usable site port. Methods that need both the fields and the driver
 * or guard copy what they need under FLock and release it first, so the locks do not nest.
 */
#include "engine/proxy/settings/firewall_settings.h"

#include "engine/core/address_utils.h"
#include "engine/core/settings_file.h"
#include "engine/proxy/settings/family_util.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

using families::WriteKey;

namespace {

// Stands in when the stored list is missing or empty, so a load does not end with an empty
// threshold list. As the first number rises the second falls, from 500*10 down to 30000*1.
const std::vector<std::string> kDefaultSYNThresholds = {"500*10", "1000*9",  "3000*8",  "5000*7",
                                                        "8000*5", "12000*3", "20000*2", "30000*1"};

constexpr const char* kExcludedIPsKey = "DDoSFirewallExcludedIPs";

// Ports the driver can be given; a port outside 1..65535 is refused rather than cut to 16 bits.
bool IsDriverPort(int32_t port) {
  // Port 70000 cut to 16 bits would become 4464, and the driver call would then act on a port the
  // site does not own.
  return port >= 1 && port <= 65535;
}

}  // namespace

FirewallSettings::FirewallSettings(SiteIdentity& site) : FSite(site) {}

// The driver's client blocks on the site's ports end with the site.
FirewallSettings::~FirewallSettings() {
  // This still uses the driver pointer, so the driver must be alive here or have been detached
  // with SetFirewallDriver(nullptr). SYN protection is not lifted by this call;
  // ReleaseSYNProtection does that.
  ResetFirewallPorts();
}

void FirewallSettings::SetFirewallDriver(SiteFirewallDriver* driver) {
  // Waits for a driver call in progress, so once a detach returns no call runs through the old
  // pointer. A new driver is not told the current settings here; the SYN ports reach it with the
  // next SetSYNFirewallEnabled, such as the one that ends a load.
  LockHold hold(FDriverLock);
  FDriver = driver;
}

void FirewallSettings::AttachDDoSGuard(std::unique_ptr<ClientDDoSGuard> guard) {
  if (guard) {
    std::vector<std::string> excluded;
    bool report = false;
    {
      LockHold hold(FLock);
      // The swap empties the store's list: from here on the guard holds the only copy, and the
      // getter, setter and save ask the guard.
      excluded.swap(FExcludedIPs);
      report = FSYN.Enabled;
    }
    // The guard is set up before it is published below, so a thread that gets it from GetDDoSGuard
    // finds the exclusions and the callback switch already in place.
    guard->SetExcludedIPs(excluded);
    guard->SetOffenderCallbackEnabled(report);
  }
  LockHold hold(FLock);
  FDDoSGuard = std::move(guard);
}

ClientDDoSGuard* FirewallSettings::GetDDoSGuard() {
  LockHold hold(FLock);
  // The lock covers only the reading of the pointer. Callers use the guard after the lock is
  // released, which relies on the guard not being replaced while the site runs.
  return FDDoSGuard.get();
}

bool FirewallSettings::GetSYNFirewallEnabled() {
  LockHold hold(FLock);
  return FSYN.Enabled;
}

void FirewallSettings::SetSYNFirewallEnabled(bool on) {
  // The guard reports offenders for driver blocking only while the SYN switch is on. It is
  // told outside the family's lock: its own lock is never taken inside ours.
  ClientDDoSGuard* guard = GetDDoSGuard();
  if (guard != nullptr) guard->SetOffenderCallbackEnabled(on);
  std::vector<std::string> thresholds;
  {
    LockHold hold(FLock);
    FSYN.Enabled = on;
    // The thresholds are copied so that the driver loop below needs only the driver lock.
    // Switching off needs none, since RemoveSYNPort takes just the port.
    if (on) thresholds = FSYN.Thresholds;
  }
  const std::vector<int32_t> ports = FSite.GetPortNumbers();
  LockHold hold(FDriverLock);
  // Without a driver the switch is still stored, and a later save writes it.
  if (FDriver == nullptr) return;
  for (int32_t port : ports) {
    if (!IsDriverPort(port)) continue;
    if (on) {
      FDriver->SetSYNPort(port, thresholds);
    } else {
      FDriver->RemoveSYNPort(port);
    }
  }
}

std::vector<std::string> FirewallSettings::GetSYNFirewallSettings() {
  LockHold hold(FLock);
  return FSYN.Thresholds;
}

void FirewallSettings::SetSYNFirewallSettings(const std::vector<std::string>& thresholds) {
  LockHold hold(FLock);
  // Only stores the list. The driver gets it when SetSYNFirewallEnabled(true) runs next.
  FSYN.Thresholds = thresholds;
}

DDoSFirewallSettings FirewallSettings::GetDDoSFirewallSettings() {
  LockHold hold(FLock);
  return FDDoS;
}

void FirewallSettings::SetDDoSFirewallSettings(const DDoSFirewallSettings& values) {
  // Switching off also clears the guard and lifts the driver's blocks. Both happen before FLock is
  // taken, because they use the guard's lock and the driver lock.
  if (!values.Enabled) {
    ClientDDoSGuard* guard = GetDDoSGuard();
    if (guard != nullptr) guard->Clear();
    ResetFirewallPorts();
  }
  LockHold hold(FLock);
  FDDoS = values;
  FDDoSEnabled.store(values.Enabled, std::memory_order_relaxed);
  // The stamp changes in the same locked section as the values. A reader that took the old stamp
  // just before this change and then copies the new values sees a different stamp at its next
  // check and simply copies again.
  FDDoSStamp.store(NextSettingsStamp(), std::memory_order_release);
}

void FirewallSettings::SetDDoSFirewallEnabled(bool on) {
  LockHold hold(FLock);
  // Flips the switch alone: unlike SetDDoSFirewallSettings with Enabled off, it does not touch the
  // guard or the driver's blocks.
  FDDoS.Enabled = on;
  FDDoSEnabled.store(on, std::memory_order_relaxed);
  FDDoSStamp.store(NextSettingsStamp(), std::memory_order_release);
}

void FirewallSettings::SetDDoSExcludedIPs(const std::vector<std::string>& addresses) {
  // The guard's own lock is never taken inside the access lock.
  if (ClientDDoSGuard* guard = GetDDoSGuard(); guard != nullptr) {
    // With a guard attached the store's own list is left alone, so there is one holder of the
    // addresses at a time.
    guard->SetExcludedIPs(addresses);
    return;
  }
  LockHold hold(FLock);
  FExcludedIPs = addresses;
}

std::vector<std::string> FirewallSettings::GetDDoSExcludedIPs() {
  if (ClientDDoSGuard* guard = GetDDoSGuard(); guard != nullptr) return guard->GetExcludedIPs();
  LockHold hold(FLock);
  return FExcludedIPs;
}

void FirewallSettings::BlockClientAddress(const std::string& address) {
  // Looked up before the driver lock is taken, so other driver calls do not wait for it. If no
  // list comes back, the address counts as foreign and is blocked.
  std::unique_ptr<platform::TStringList> own = GetLocalIPAddresses();
  if (own && own->IndexOf(address) >= 0) return;
  const std::vector<int32_t> ports = FSite.GetPortNumbers();
  LockHold hold(FDriverLock);
  if (FDriver == nullptr) return;
  for (int32_t port : ports) {
    if (IsDriverPort(port)) FDriver->SetFirewallRule(address, port);
  }
}

void FirewallSettings::BlockClientAddressCallback(void* userData, const std::string& address) {
  // The cast is valid only if the user data was registered as a FirewallSettings pointer, not as a
  // pointer to some other type.
  if (userData != nullptr) static_cast<FirewallSettings*>(userData)->BlockClientAddress(address);
}

void FirewallSettings::ResetFirewallPorts() {
  const std::vector<int32_t> ports = FSite.GetPortNumbers();
  LockHold hold(FDriverLock);
  if (FDriver == nullptr) return;
  for (int32_t port : ports) {
    if (IsDriverPort(port)) FDriver->ResetFirewallPort(port);
  }
}

void FirewallSettings::ReleaseSYNProtection() {
  // The getter releases FLock before the driver lock is taken. FSYN.Enabled stays as it is, so a
  // save after the stop still writes the switch as on, which SetSYNFirewallEnabled(false) would
  // not allow.
  if (!GetSYNFirewallEnabled()) return;
  const std::vector<int32_t> ports = FSite.GetPortNumbers();
  LockHold hold(FDriverLock);
  if (FDriver == nullptr) return;
  for (int32_t port : ports) {
    if (IsDriverPort(port)) FDriver->RemoveSYNPort(port);
  }
}

void FirewallSettings::LoadFirewallSettings() {
  bool synOn = true;
  std::vector<std::string> excluded;
  std::vector<std::string> notAddresses;  // left out of `excluded`
  // Tells an empty stored list from one that could not be read: the first empties the guard's
  // exclusions, the second leaves them as they are.
  bool excludedRead = false;
  {
    IniHold ini(FSite.GetProxyName());
    if (ini) {
      // Taken after the file hold, the same order as in SaveFirewallSettings. Keep the two alike.
      LockHold hold(FLock);
      const std::string& s = FSite.GetSiteSectionName();
      try {
        FSYN.Enabled = ini->ReadBool(s, "SYNFirewallEnabled", true);
        FSYN.Thresholds = platform::ParseCommaText(ini->ReadString(s, "SYNFirewallSettings", ""));
        if (FSYN.Thresholds.empty()) FSYN.Thresholds = kDefaultSYNThresholds;
        FDDoS.Enabled = ini->ReadBool(s, "DDoSFirewallEnabled", false);
        FDDoS.ValidURLTimes = ini->ReadInteger(s, "DDoSFirewallValidURLTimes", 20);
        FDDoS.ValidResetPeriod = ini->ReadInteger(s, "DDoSFirewallValidResetPeriod", 120);
        FDDoS.AllValidURLTimes = ini->ReadInteger(s, "DDoSFirewallAllValidURLTimes", 1000);
        FDDoS.AllValidResetPeriod = ini->ReadInteger(s, "DDoSFirewallAllValidResetPeriod", 200);
        FDDoS.FourOFourTimes = ini->ReadInteger(s, "DDoSFirewall404Times", 15);
        FDDoS.FourOFourResetPeriod = ini->ReadInteger(s, "DDoSFirewall404ResetPeriod", 60);
        FDDoS.FourXXTimes = ini->ReadInteger(s, "DDoSFirewall4xxTimes", 10);
        FDDoS.FourXXResetPeriod = ini->ReadInteger(s, "DDoSFirewall4xxResetPeriod", 240);
        FDDoS.AllResetPeriod = ini->ReadInteger(s, "DDoSFirewallAllResetPeriod", 10);
        FDDoS.IgnoreURLQueryString = ini->ReadBool(s, "DDoSFirewallIgnoreURLQueryString", true);
        // The guard compares addresses as text: an item that is no address would match none,
        // and its command refuses it.
        for (std::string& item :
             platform::ParseCommaText(ini->ReadString(s, kExcludedIPsKey, ""))) {
          const bool address = IsDottedIPAddress(item) || IsIPv6Address(item);
          (address ? excluded : notAddresses).push_back(std::move(item));
        }
        excludedRead = true;
        // Copied, not moved, because the list is used again after the locks are released. The
        // guard pointer is read directly since FLock is already held.
        if (!FDDoSGuard) FExcludedIPs = excluded;
      } catch (const platform::Exception&) {
        // The values read before stay.
      }
      // Needed again for a first load in which a read threw before the thresholds were set.
      if (FSYN.Thresholds.empty()) FSYN.Thresholds = kDefaultSYNThresholds;
      // Done after a failed read too, since some of the values may already have changed.
      FDDoSEnabled.store(FDDoS.Enabled, std::memory_order_relaxed);
      FDDoSStamp.store(NextSettingsStamp(), std::memory_order_release);
      synOn = FSYN.Enabled;
    } else {
      LockHold hold(FLock);
      if (FSYN.Thresholds.empty()) FSYN.Thresholds = kDefaultSYNThresholds;
      synOn = FSYN.Enabled;
    }
  }
  for (const std::string& item : notAddresses) {
    ReportSettingsProblem(FSite.GetProxyName(), FSite.GetSiteSectionName(), kExcludedIPsKey,
                          "\"" + item + "\" is not an IP address: the item is dropped");
  }
  // The guard's own lock is never taken inside the family's lock.
  if (ClientDDoSGuard* guard = GetDDoSGuard(); guard != nullptr && excludedRead) {
    guard->SetExcludedIPs(excluded);
  }
  // Applied after the file is closed, so the ports are protected (or released) in the driver.
  SetSYNFirewallEnabled(synOn);
}

bool FirewallSettings::SaveFirewallSettings() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  // Asked before the family's lock is taken: the guard's own lock never nests inside it.
  ClientDDoSGuard* guard = GetDDoSGuard();
  // Fetched even though the write comes later, because FLock is held from the next step until the
  // file is updated.
  const std::vector<std::string> guardExcluded =
      guard != nullptr ? guard->GetExcludedIPs() : std::vector<std::string>();
  LockHold hold(FLock);
  const std::string& s = FSite.GetSiteSectionName();
  try {
    ini->WriteBool(s, "SYNFirewallEnabled", FSYN.Enabled);
    WriteKey(ini.get(), s, "SYNFirewallSettings", platform::CommaTextOf(FSYN.Thresholds));
    ini->WriteBool(s, "DDoSFirewallEnabled", FDDoS.Enabled);
    ini->WriteInteger(s, "DDoSFirewallValidURLTimes", FDDoS.ValidURLTimes);
    ini->WriteInteger(s, "DDoSFirewallValidResetPeriod", FDDoS.ValidResetPeriod);
    ini->WriteInteger(s, "DDoSFirewallAllValidURLTimes", FDDoS.AllValidURLTimes);
    ini->WriteInteger(s, "DDoSFirewallAllValidResetPeriod", FDDoS.AllValidResetPeriod);
    ini->WriteInteger(s, "DDoSFirewall404Times", FDDoS.FourOFourTimes);
    ini->WriteInteger(s, "DDoSFirewall404ResetPeriod", FDDoS.FourOFourResetPeriod);
    ini->WriteInteger(s, "DDoSFirewall4xxTimes", FDDoS.FourXXTimes);
    ini->WriteInteger(s, "DDoSFirewall4xxResetPeriod", FDDoS.FourXXResetPeriod);
    ini->WriteInteger(s, "DDoSFirewallAllResetPeriod", FDDoS.AllResetPeriod);
    ini->WriteBool(s, "DDoSFirewallIgnoreURLQueryString", FDDoS.IgnoreURLQueryString);
    WriteKey(
        ini.get(), s, kExcludedIPsKey,
        platform::CommaTextOf(guard != nullptr ? guardExcluded : FExcludedIPs));
    // The writes above change the file's copy in memory; this call brings them to disk. An
    // exception from any of them ends in the report below and a false result.
    UpdateIniFile(ini.get());
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

}  // namespace zv
