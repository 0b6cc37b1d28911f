/*
 * Loads a content proxy's settings, hands copies of them to its threads, writes them back, and
 * keeps the live counters that enforce its limits. LoadSettings comes first: it checks the files,
 * lets the families and the general values read their keys, then installs the redirection rule;
 * what it leaves in FLoaded decides whether SaveSettings may write. Bandwidth changes go through
 * SetQuotaBytes into a byte count that StartTrafficSecond rolls from second to second for
 * AddTraffic, IsOverQuota and QuotaLeft. Client counts and host addresses live in two bounded
 * tables that drop their oldest entry when full. SaveSettingsAndClose ends the cycle.
 */
#include "engine/content_proxy/content_proxy_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "engine/content_proxy/proxy_auth_state.h"
#include "engine/core/address_utils.h"
#include "engine/core/geoip_interface.h"
#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "engine/mtserver/http_auth.h"
#include "engine/mtserver/http_util.h"
#include "engine/proxy/settings/family_util.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// A stored integer; the fallback when the key is missing or is not a number.
int32_t ReadNumber(const platform::TMemIniFile& ini, const char* key, int32_t fallback) {
  // A missing key reads as "", which does not parse as a number, so absent and malformed values
  // take the same path to the fallback.
  int32_t value = 0;
  return platform::TryStrToInt(ini.ReadString(kContentProxySection, key, ""), value) ? value
                                                                                      : fallback;
}

// A stored size, count or time-out: one below 0, which the content proxy's commands refuse, is
// said once on standard error and the fallback is used.
int32_t ReadCount(const platform::TMemIniFile& ini, const char* key, int32_t fallback) {
  // The accepted range is 0 to INT32_MAX, so 0 itself passes as a stored value and is not replaced
  // by the fallback.
  return ReadIntegerWithin(ini, kContentProxySection, key, fallback, 0, INT32_MAX);
}

// The 64-bit form for the bandwidth caps. Its fallback is fixed at 0, so a missing key means no
// cap.
int64_t ReadCount64(const platform::TMemIniFile& ini, const char* key) {
  return ReadInt64Within(ini, kContentProxySection, key, 0, 0, INT64_MAX);
}

// Any number other than 0 turns the flag on. Text that is no number gives the fallback, not false.
bool ReadFlag(const platform::TMemIniFile& ini, const char* key, bool fallback) {
  return ReadNumber(ini, key, fallback ? 1 : 0) != 0;
}

// The steady clock does not jump when the system time is set, so a clock change can neither
// stretch nor skip a quota second.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Kilobytes as bytes; a cap whose bytes do not fit 64 bits is no cap anyone reaches.
int64_t QuotaBytes(int64_t kilobytes) {
  // 100 kilobytes become 102400 bytes. Above 9007199254740991 kilobytes the product overflows, and
  // the result is 0, the same value as for no quota, instead of a wrapped number.
  int64_t bytes = 0;
  if (kilobytes <= 0 || __builtin_mul_overflow(kilobytes, int64_t{1024}, &bytes)) return 0;
  return bytes;
}

// Opens the file for real, so the answer reflects the rights of this process. The type check on
// the open descriptor concerns the very file that was opened, and the descriptor is closed on both
// outcomes.
bool IsReadableFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);  // a folder opens too
  ::close(fd);
  return file;
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list. FFirewall must stay
// declared before FAccessLists, which is handed a reference to it.
ContentProxyPermissions::ContentProxyPermissions(const std::string& proxyName)
    : SiteIdentity(proxyName, kContentProxySection),
      FFirewall(*this),
      FAccessLists(*this, FFirewall),
      FFilters(*this),
      FLogs(*this),
      FCompression(*this),
      FDigestSecret(RandomBytes(HttpDigestSecretSize)) {}

ContentProxyPermissions::~ContentProxyPermissions() = default;

// The order matters at both ends: the port is set before any family loads, and the rule is
// installed last because it needs the transparent-mode values read here. A false return after the
// first two checks leaves FLoaded untouched, so on a new object SaveSettings still refuses to
// write.
bool ContentProxyPermissions::LoadSettings(int32_t port) {
  // One port: the driver calls of the families name it once.
  SetPortTexts(port, port);
  // The program folder's own database, else Debian's, as the sites use.
  const std::string geoIP = CountryDatabasePath(GetProgramFolder());
  // Checked before any family is loaded, so a proxy that cannot start for this reason has changed
  // nothing but its port texts.
  if (!IsReadableFile(geoIP)) {
    ShowErrorBox("Content proxy \"" + GetProxyName() + "\" not started: " + geoIP +
                     " cannot be read.",
                 false);
    return false;
  }
  {
    // Only tests that the settings file can be had. The hold ends with this block, and each loader
    // defined in this file takes its own.
    IniHold ini(GetProxyName());
    if (!ini) {
      ShowErrorBox("Content proxy \"" + GetProxyName() + "\" not started: " +
                       SettingsFilePath(GetProxyName()) + " cannot be read.",
                   false);
      return false;
    }
  }
  LoadTransparentProxySettings();
  FAccessLists.OpenGeoIPDatabase();
  FAccessLists.LoadIPList();
  FAccessLists.LoadCountryList();
  FAccessLists.LoadDomainList();
  FFilters.LoadFilters();
  FLogs.LoadLogSettings();
  FFirewall.LoadFirewallSettings();
  LoadCacheSettings();
  FCompression.LoadCompressionSettings();
  // The flag follows the general settings, which are read after all the families, and it is what
  // later allows SaveSettings to write.
  FLoaded = LoadGeneralSettings();
  if (FLoaded) InstallRedirectionRule();  // a refused rule leaves a forward proxy (logged)
  return FLoaded;
}

// ---- Transparent mode ---------------------------------------------------------------------------

bool ContentProxyPermissions::LoadTransparentProxySettings() {
  // Reads into a local copy and publishes it under FGeneralLock at the end, so an exception midway
  // leaves the previous values whole. The settings-file hold is taken before the lock, the order
  // the class keeps throughout.
  IniHold hold(GetProxyName());
  platform::TMemIniFile* ini = hold.get();
  if (ini == nullptr) return false;
  TransparentProxySettings v;
  try {
    // Any nonzero number loads as mode 1, so InstallRuleLocked, which acts on exactly 1, sees a
    // stored 2 as transparent mode.
    v.ProxyMode = ReadNumber(*ini, "ProxyMode", 0) != 0 ? 1 : 0;
    v.RedirectionPort =
        ini->ReadString(kContentProxySection, "TransparentProxyRedirectionPort", "80");
    v.NetworkIP = ini->ReadString(kContentProxySection, "TransparentProxyNetworkIP",
                                  DefaultTransparentNetworkIP());
    // This key begins with a small "t", unlike its neighbours. The save spells it the same way;
    // keep the two in step.
    v.NetworkMask = ini->ReadString(kContentProxySection, "transparentProxyNetworkMask",
                                    kDefaultTransparentNetworkMask);
  } catch (const std::exception&) {
    return false;
  }
  LockHold lock(FGeneralLock);
  FTransparent = v;
  return true;
}

bool ContentProxyPermissions::SaveTransparentProxySettings() {
  IniHold hold(GetProxyName());
  platform::TMemIniFile* ini = hold.get();
  if (ini == nullptr) return false;
  // The copy is taken through the accessor, so FGeneralLock is not held while the file is written.
  // If InstallRuleLocked has dropped the mode to 0, that 0 is what gets stored.
  const TransparentProxySettings v = GetTransparentProxySettings();
  const std::string s = kContentProxySection;
  try {
    ini->WriteInteger(s, "ProxyMode", v.ProxyMode);
    families::WriteKey(ini, s, "TransparentProxyRedirectionPort", v.RedirectionPort);
    families::WriteKey(ini, s, "TransparentProxyNetworkIP", v.NetworkIP);
    families::WriteKey(ini, s, "transparentProxyNetworkMask", v.NetworkMask);
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(GetProxyName(), e);
  }
  return true;
}

void ContentProxyPermissions::SetTransparentDriver(TransparentProxyDriver* driver) {
  LockHold lock(FGeneralLock);
  // Just the pointer is kept, with no ownership. A rule already installed is not moved to the new
  // driver.
  FTransparentDriver = driver;
}

void ContentProxyPermissions::SetListenEndpoint(const std::string& address, uint16_t port) {
  LockHold lock(FGeneralLock);
  FListenAddress = address;
  FListenPort = port;
}

TransparentProxySettings ContentProxyPermissions::GetTransparentProxySettings() {
  LockHold lock(FGeneralLock);
  return FTransparent;
}

bool ContentProxyPermissions::SetTransparentProxySettings(const TransparentProxySettings& settings) {
  LockHold lock(FGeneralLock);
  // The old rule goes out before the new values come in, and the lock spans all three steps, so no
  // other thread can read new settings while the old rule is still installed.
  RemoveRuleLocked();
  FTransparent = settings;
  return InstallRuleLocked();
}

bool ContentProxyPermissions::InstallRedirectionRule() {
  LockHold lock(FGeneralLock);
  return InstallRuleLocked();
}

void ContentProxyPermissions::RemoveRedirectionRule() {
  LockHold lock(FGeneralLock);
  RemoveRuleLocked();
}

// Works from FTransparent and the listening endpoint. On either failure the mode is set to 0 in
// memory, so accessors and the next save report what the proxy really does; FInstalledRule is
// filled only after the driver has accepted the rule.
bool ContentProxyPermissions::InstallRuleLocked() {
  RemoveRuleLocked();  // one rule per proxy, also when the load runs again
  if (FTransparent.ProxyMode != 1) return true;
  const std::string where = "Content proxy \"" + GetProxyName() + "\": transparent mode is off: ";
  if (IsLoopbackListenAddress(FListenAddress)) {
    FTransparent.ProxyMode = 0;
    ShowErrorBox(where + "the proxy listens on " + FListenAddress +
                     ", which the client network cannot reach; it works as a forward proxy.",
                 false);
    return false;
  }
  const ProxyRedirectionRule rule =
      MakeRedirectionRule(FTransparent, FListenAddress, std::to_string(FListenPort));
  // An absent driver and a refusing one end alike: the null test comes first, so the call is made
  // only on a real driver.
  if (FTransparentDriver == nullptr || !FTransparentDriver->SetProxyRedirectionRule(rule)) {
    FTransparent.ProxyMode = 0;
    ShowErrorBox(where + "the packet redirector (zvndis) did not take the redirection rule; the "
                         "proxy works as a forward proxy.",
                 false);
    return false;
  }
  FInstalledRule = rule;
  return true;
}

// Removes the rule by the copy kept at installation, not by one rebuilt from FTransparent or the
// endpoint, since SetListenEndpoint may have changed the address in between. Calling it again does
// nothing.
void ContentProxyPermissions::RemoveRuleLocked() {
  if (!FInstalledRule) return;
  if (FTransparentDriver != nullptr) FTransparentDriver->RemoveProxyRedirectionRule(*FInstalledRule);
  FInstalledRule.reset();
}

// Copies the driver pointer under the lock and asks the driver after releasing it, so lookups for
// connections do not hold up the settings accessors. The driver must therefore outlive any call in
// progress.
std::optional<uint32_t> ContentProxyPermissions::GetOriginalDestination(uint32_t clientAddress,
                                                                        uint16_t clientPort) {
  TransparentProxyDriver* driver = nullptr;
  {
    LockHold lock(FGeneralLock);
    driver = FTransparentDriver;
  }
  if (driver == nullptr) return std::nullopt;
  return driver->GetProxyPortInfo(clientAddress, clientPort);
}

bool ContentProxyPermissions::LoadGeneralSettings() {
  IniHold hold(GetProxyName());
  platform::TMemIniFile* ini = hold.get();
  if (ini == nullptr) return false;
  ContentProxyGeneralValues v;
  ContentProxyErrorPages pages;
  int32_t authType = 0;
  try {
    v.KeepAlive.RequestTimeout = ReadCount(*ini, "Request Timeout", 5);
    // Two defaults apply here: a stored value that is refused, such as -5, becomes 0, while a key
    // that is absent altogether becomes 20. The separate ValueExists test is what tells them
    // apart.
    v.KeepAlive.KeepAliveMaxRequests = ReadCount(*ini, "Keep-Alive Max Requests", 0);
    if (!ini->ValueExists(kContentProxySection, "Keep-Alive Max Requests"))
      v.KeepAlive.KeepAliveMaxRequests = 20;
    // Read with ReadNumber, not ReadCount, so a negative number is taken as it stands.
    v.KeepAlive.RequestTotalTime = ReadNumber(*ini, "Request Total Time", 10);
    v.KeepAlive.TransferTimeout = ReadCount(*ini, "Transfer Timeout", 16);
    v.KeepAlive.ServerTransferTimeout = ReadCount(*ini, "Server Transfer Timeout", 60);
    v.KeepAlive.KeepAliveTimeout = ReadCount(*ini, "Keep-Alive Timeout", 60);
    v.KeepAlive.KeepAliveEnabled = ReadFlag(*ini, "Keep-Alive Enabled", true);
    v.Bandwidth = ReadCount64(*ini, "Bandwidth");
    v.ULBWLimit = ReadCount64(*ini, "ULBWLimit");
    v.DLBWLimit = ReadCount64(*ini, "DLBWLimit");
    v.ConnectionsPerIP = ReadCount(*ini, "ConnectionsPerIP", 0);
    v.MaxRequestSize = ReadCount(*ini, "MaxRequestSize", 32768);
    v.ForceResolveIP2Country = ReadFlag(*ini, "ForceResolveIP2Country", false);
    v.ServerStringMode = ReadNumber(*ini, "ServerStringMode", 0);
    v.ServeStaleCacheFile = ReadFlag(*ini, "ServeStaleCacheFile", false);
    // AuthRequired merely chooses the fallback for AuthType: without an AuthType key, AuthRequired
    // 1 gives 3 (Basic or Digest) and 0 gives 0 (none). The save writes AuthType and not
    // AuthRequired.
    const int32_t authRequired = ReadNumber(*ini, "AuthRequired", 0);
    // A type the proxy's commands do not take asks for a login: it never opens the proxy.
    authType = ReadIntegerWithin(*ini, kContentProxySection, "AuthType",
                                 authRequired != 0 ? ProxyAuthBasicOrDigest : ProxyAuthNone,
                                 ProxyAuthNone, ProxyAuthNtlm, ProxyAuthBasicOrDigest);
    FAuthUsers.SetStoredUserData(ini->ReadString(kContentProxySection, "AuthUserData", ""));
    pages.Page403 = ini->ReadString(kContentProxySection, "WebServerError403Answer", "");
    pages.Page404 = ini->ReadString(kContentProxySection, "WebServerError404Answer", "");
    pages.Page407 = ini->ReadString(kContentProxySection, "WebServerError407Answer", "");
  } catch (const std::exception&) {
    return false;
  }
  // Called before FGeneralLock is taken, because it takes FTrafficLock and the two must not be
  // nested.
  SetQuotaBytes(v.Bandwidth);
  LockHold lock(FGeneralLock);
  FGeneral = v;
  FErrorPages = pages;
  FAuthType = authType;
  return true;
}

// Holds the settings file throughout and fetches values through accessors, each of which locks
// briefly. That keeps the order of file first, then a leaf lock.
bool ContentProxyPermissions::SaveGeneralSettings() {
  IniHold hold(GetProxyName());
  platform::TMemIniFile* ini = hold.get();
  if (ini == nullptr) return false;
  const ContentProxyGeneralValues v = GetGeneralValues();
  const std::string s = kContentProxySection;
  try {
    // The three caps are 64-bit numbers and are written as decimal text, while the 32-bit values
    // go through WriteInteger.
    ini->WriteString(s, "Bandwidth", std::to_string(v.Bandwidth));
    ini->WriteString(s, "ULBWLimit", std::to_string(v.ULBWLimit));
    ini->WriteString(s, "DLBWLimit", std::to_string(v.DLBWLimit));
    ini->WriteInteger(s, "ConnectionsPerIP", v.ConnectionsPerIP);
    ini->WriteInteger(s, "Transfer Timeout", v.KeepAlive.TransferTimeout);
    ini->WriteInteger(s, "Server Transfer Timeout", v.KeepAlive.ServerTransferTimeout);
    ini->WriteString(s, "Keep-Alive Enabled", v.KeepAlive.KeepAliveEnabled ? "1" : "0");
    ini->WriteInteger(s, "Keep-Alive Timeout", v.KeepAlive.KeepAliveTimeout);
    ini->WriteInteger(s, "Keep-Alive Max Requests", v.KeepAlive.KeepAliveMaxRequests);
    ini->WriteInteger(s, "Request Timeout", v.KeepAlive.RequestTimeout);
    // The value is written as an unsigned number, so -1 goes out as 4294967295.
    ini->WriteString(s, "Request Total Time",
                     std::to_string(static_cast<uint32_t>(v.KeepAlive.RequestTotalTime)));
    ini->WriteInteger(s, "MaxRequestSize", v.MaxRequestSize);
    ini->WriteString(s, "ForceResolveIP2Country", v.ForceResolveIP2Country ? "1" : "0");
    ini->WriteInteger(s, "ServerStringMode", v.ServerStringMode);
    ini->WriteString(s, "ServeStaleCacheFile", v.ServeStaleCacheFile ? "1" : "0");
    ini->WriteInteger(s, "AuthType", GetAuthType());
    ini->WriteString(s, "AuthUserData", FAuthUsers.GetStoredUserData());
    const ContentProxyErrorPages pages = GetErrorPages();
    ini->WriteString(s, "WebServerError403Answer", pages.Page403);
    ini->WriteString(s, "WebServerError404Answer", pages.Page404);
    ini->WriteString(s, "WebServerError407Answer", pages.Page407);
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(GetProxyName(), e);
  }
  return true;
}

void ContentProxyPermissions::LoadCacheSettings() {
  std::string exceptions;
  {
    IniHold ini(GetProxyName());
    if (!ini) return;
    try {
      FCacheBehaviour.ReadKeys(*ini, kContentProxySection);
      exceptions = ini->ReadString(kContentProxySection, "Cache Exception Exceptions", "");
    } catch (const platform::Exception&) {
    }
  }
  // The extension list is stored under a cache key but belongs to FCompression, so it is handed
  // over here, after the hold on the file has ended.
  FCompression.SetCacheExceptionExtensions(exceptions);
}

bool ContentProxyPermissions::SaveCacheSettings() {
  // Fetched before the file is held, the mirror of the load, so the compression family is not
  // called while this method owns the file.
  const std::string exceptions = FCompression.GetCacheExceptionExtensions();
  IniHold ini(GetProxyName());
  if (!ini) return false;
  try {
    // The callback adds the one cache key that FCacheBehaviour does not hold itself; WriteKeys
    // decides at which point it is written.
    FCacheBehaviour.WriteKeys(*ini, kContentProxySection, [&] {
      families::WriteKey(ini.get(), kContentProxySection, "Cache Exception Exceptions", exceptions);
    });
    UpdateIniFile(ini.get());
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(GetProxyName(), e);
  }
  return true;
}

bool ContentProxyPermissions::SaveSettings() {
  if (!FLoaded) return false;  // never over a file whose families did not load
  SettingsFileBatch batch(GetProxyName());
  // Each later line puts the call before "&& saved", so one family's failure does not skip the
  // rest. Turning the operands round would short-circuit and leave later families out of the file.
  bool saved = FAccessLists.SaveIPList();
  saved = FAccessLists.SaveDomainList() && saved;
  saved = FAccessLists.SaveCountryList() && saved;
  saved = FFilters.SaveFilters() && saved;
  saved = FLogs.SaveLogSettings() && saved;
  saved = FFirewall.SaveFirewallSettings() && saved;
  saved = SaveGeneralSettings() && saved;
  saved = SaveCacheSettings() && saved;
  saved = FCompression.SaveCompressionSettings() && saved;
  saved = SaveTransparentProxySettings() && saved;
  try {
    // Reached even when a family reported failure: the families that did succeed are still
    // committed, and the return value tells the caller that something was missed.
    batch.Commit();
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(GetProxyName(), e);
  }
  return saved;
}

bool ContentProxyPermissions::SaveSettingsAndClose() {
  // A proxy that never loaded has nothing to save, which counts as success. The closing steps
  // below run whatever the save returned, and they come after it so that the families are still
  // open while they are saved.
  const bool saved = FLoaded ? SaveSettings() : true;
  FAccessLists.CloseGeoIPDatabase();
  FFirewall.ReleaseSYNProtection();
  FLogs.CloseLogFile();
  return saved;
}

ContentProxyGeneralValues ContentProxyPermissions::GetGeneralValues() {
  LockHold lock(FGeneralLock);
  return FGeneral;
}

void ContentProxyPermissions::SetGeneralValues(const ContentProxyGeneralValues& values) {
  {
    // The inner block releases FGeneralLock before SetQuotaBytes takes FTrafficLock. For a moment
    // the new Bandwidth can be read while the old quota still counts.
    LockHold lock(FGeneralLock);
    FGeneral = values;
  }
  SetQuotaBytes(values.Bandwidth);
}

void ContentProxyPermissions::SetErrorPages(const ContentProxyErrorPages& pages) {
  LockHold lock(FGeneralLock);
  FErrorPages = pages;
}

KeepAliveSettings ContentProxyPermissions::GetKeepAliveAndTimeoutSettings() {
  LockHold lock(FGeneralLock);
  return FGeneral.KeepAlive;
}

void ContentProxyPermissions::SetKeepAliveAndTimeoutSettings(const KeepAliveSettings& values) {
  LockHold lock(FGeneralLock);
  FGeneral.KeepAlive = values;
}

bool ContentProxyPermissions::GetForceResolveIP2Country() {
  LockHold lock(FGeneralLock);
  return FGeneral.ForceResolveIP2Country;
}

void ContentProxyPermissions::SetForceResolveIP2Country(bool on) {
  LockHold lock(FGeneralLock);
  FGeneral.ForceResolveIP2Country = on;
}

int32_t ContentProxyPermissions::GetMaxRequestSize() {
  LockHold lock(FGeneralLock);
  return FGeneral.MaxRequestSize;
}

int32_t ContentProxyPermissions::GetServerStringMode() {
  LockHold lock(FGeneralLock);
  return FGeneral.ServerStringMode;
}

ContentProxyErrorPages ContentProxyPermissions::GetErrorPages() {
  LockHold lock(FGeneralLock);
  return FErrorPages;
}

int32_t ContentProxyPermissions::GetAuthType() {
  LockHold lock(FGeneralLock);
  return FAuthType;
}

void ContentProxyPermissions::SetAuthType(int32_t type) {
  LockHold lock(FGeneralLock);
  // Stored as given, without the range check that the load applies.
  FAuthType = type;
}

// ---- Proxy-wide traffic quota -------------------------------------------------------------------

int64_t ContentProxyPermissions::GetBandwidthLimit() {
  LockHold lock(FGeneralLock);
  return FGeneral.Bandwidth;
}

void ContentProxyPermissions::SetBandwidthLimit(int64_t kilobytes) {
  {
    LockHold lock(FGeneralLock);
    FGeneral.Bandwidth = kilobytes;
  }
  SetQuotaBytes(kilobytes);
}

// Whether connections count at all was decided by the listener's snapshot when it started; what
// they count against is always the quota set last, so a change applies at once.
void ContentProxyPermissions::SetQuotaBytes(int64_t kilobytes) {
  LockHold lock(FTrafficLock);
  // The new quota must be set before the count is cut down to it. With 500000 bytes counted and a
  // new quota of 102400, the count becomes 102400: this second is used up, and the next one starts
  // from 0. A quota of 0 clears the count.
  FQuotaBytes = QuotaBytes(kilobytes);
  // What was moved under the old quota owes nothing to the new one beyond this second.
  FTrafficCounter = std::min(FTrafficCounter, FQuotaBytes);
}

int64_t ContentProxyPermissions::CurrentSecond() const {
  return FSeconds != nullptr ? FSeconds() : SteadySeconds();
}

// A new second's count. A piece is counted once it has been moved, so a second may end past
// the quota: what it took beyond is taken from the seconds after it, so the rate stays within.
void ContentProxyPermissions::StartTrafficSecond(int64_t second) {
  // Calls within the same second leave the count alone; the first call in another second settles
  // it.
  if (second == FTrafficSecond) return;
  const int64_t elapsed = second - FTrafficSecond;
  FTrafficSecond = second;
  // With a quota of 1024 and a count of 2560, one elapsed second leaves 1536, two leave 512, and
  // three exceed 2560 / 1024 = 2 and clear it. Comparing by division first means the product below
  // cannot exceed the count, so it cannot overflow even after a long idle time. Without a quota,
  // or with a second lower than the stored one, the count is cleared too.
  if (FQuotaBytes <= 0 || elapsed <= 0 || FTrafficCounter <= 0 ||
      elapsed > FTrafficCounter / FQuotaBytes) {
    FTrafficCounter = 0;
  } else {
    FTrafficCounter -= elapsed * FQuotaBytes;
  }
}

// The second is settled before the bytes are added, so they land in the current one. Reaching the
// quota exactly already counts: at 102400, a total of 102399 gives false and one byte more gives
// true.
bool ContentProxyPermissions::AddTraffic(int64_t bytes) {
  const int64_t second = CurrentSecond();
  LockHold lock(FTrafficLock);
  StartTrafficSecond(second);
  if (FQuotaBytes <= 0) return false;  // bytes moved without a quota owe nothing
  FTrafficCounter += bytes;
  return FTrafficCounter >= FQuotaBytes;
}

bool ContentProxyPermissions::IsOverQuota() {
  const int64_t second = CurrentSecond();
  LockHold lock(FTrafficLock);
  // Without this step a count from an earlier second would keep connections waiting although no
  // bytes had moved since.
  StartTrafficSecond(second);
  return FQuotaBytes > 0 && FTrafficCounter >= FQuotaBytes;
}

int64_t ContentProxyPermissions::QuotaLeft() {
  const int64_t second = CurrentSecond();
  LockHold lock(FTrafficLock);
  if (FQuotaBytes <= 0) return INT64_MAX;
  StartTrafficSecond(second);
  // The count may stand past the quota, hence the floor of 0. At a quota of 102400 with 110000
  // counted, 0 is left; one second later the 7600 bytes of excess are still owed and 94800 are
  // left.
  return std::max<int64_t>(FQuotaBytes - FTrafficCounter, 0);
}

void ContentProxyPermissions::SetTrafficCounter(int64_t value) {
  LockHold lock(FTrafficLock);
  // FTrafficSecond stays as it is, so a value set here is still reduced by StartTrafficSecond when
  // the next second begins.
  FTrafficCounter = value;
}

// ---- Per-client request limit ------------------------------------------------------------------

int32_t ContentProxyPermissions::GetConnectionsPerIP() {
  LockHold lock(FGeneralLock);
  return FGeneral.ConnectionsPerIP;
}

void ContentProxyPermissions::SetConnectionsPerIP(int32_t limit) {
  LockHold lock(FGeneralLock);
  FGeneral.ConnectionsPerIP = limit;
}

// The limit is read and its lock released before FTrafficLock is taken. With a limit of 2, the
// first two requests return true and the third false, yet the count is then 3, so a refused
// request needs its ReleaseClientConnection as well.
bool ContentProxyPermissions::AddClientConnection(const std::string& clientIP) {
  const int32_t limit = GetConnectionsPerIP();
  if (limit <= 0) return true;
  LockHold lock(FTrafficLock);
  auto at = FCounts.find(clientIP);
  if (at == FCounts.end()) {
    // Age is the time of insertion: repeated requests do not move a client back in the order. The
    // map entry is erased first because its key is read from the front of the list.
    if (FCounts.size() >= MaxTableEntries) {
      FCounts.erase(FCountOrder.front());
      FCountOrder.pop_front();
    }
    // The list node must exist before the map entry, which stores its iterator. List iterators
    // survive changes to other nodes, so a release can unlink its client without a search.
    FCountOrder.push_back(clientIP);
    FCounts.emplace(clientIP, std::make_pair(1, std::prev(FCountOrder.end())));
    return true;
  }
  return ++at->second.first <= limit;
}

// A client without an entry is ignored, as when no limit was set at the time of its request. At
// zero the entry leaves both containers, the list node first because its iterator is held in the
// map entry.
void ContentProxyPermissions::ReleaseClientConnection(const std::string& clientIP) {
  LockHold lock(FTrafficLock);
  auto at = FCounts.find(clientIP);
  if (at == FCounts.end()) return;
  if (--at->second.first <= 0) {
    FCountOrder.erase(at->second.second);
    FCounts.erase(at);
  }
}

int32_t ContentProxyPermissions::ClientConnectionCount(const std::string& clientIP) {
  LockHold lock(FTrafficLock);
  auto at = FCounts.find(clientIP);
  return at == FCounts.end() ? 0 : at->second.first;
}

// ---- Forward-DNS cache -------------------------------------------------------------------------

void ContentProxyPermissions::CacheHostAddress(const std::string& host, const std::string& address) {
  const std::string key = platform::LowerCase(host);
  LockHold lock(FFilterLock);
  auto at = FHosts.find(key);
  if (at != FHosts.end()) {
    // The address is replaced in place and the entry keeps its position, so a refreshed host is
    // still dropped according to when it was first cached.
    at->second.first = address;
    return;
  }
  // Same scheme as the client counts: drop the oldest of 65536 entries, then link the list node
  // before storing its iterator in the map.
  if (FHosts.size() >= MaxTableEntries) {
    FHosts.erase(FHostOrder.front());
    FHostOrder.pop_front();
  }
  FHostOrder.push_back(key);
  FHosts.emplace(key, std::make_pair(address, std::prev(FHostOrder.end())));
}

// A miss returns an empty string. Entries carry no expiry time: they stay until they are replaced,
// pushed out by newer hosts or cleared by ClearDNSCaches.
std::string ContentProxyPermissions::GetCachedHostAddress(const std::string& host) {
  const std::string key = platform::LowerCase(host);
  LockHold lock(FFilterLock);
  auto at = FHosts.find(key);
  return at == FHosts.end() ? std::string() : at->second.first;
}

void ContentProxyPermissions::ClearDNSCaches() {
  {
    // The map and its order list are emptied under one lock, since an entry in one without the
    // other would break the eviction. The lock is released before the access lists clear their own
    // cache.
    LockHold lock(FFilterLock);
    FHosts.clear();
    FHostOrder.clear();
  }
  FAccessLists.ClearClientHostNameCache();
}

// ---- Country lookups ---------------------------------------------------------------------------

std::string ContentProxyPermissions::LookupClientCountryName(const std::string& address) {
  return FAccessLists.LookupClientCountryName(address);
}

std::string ContentProxyPermissions::LookupTargetCountryName(const std::string& address) {
  return FAccessLists.LookupClientCountryName(address);
}

std::string ContentProxyPermissions::LookupClientCountryNameIfForced(const std::string& address) {
  // With the switch off, the database is not consulted at all, which spares the lookup for each
  // address.
  return GetForceResolveIP2Country() ? FAccessLists.LookupClientCountryName(address) : "-";
}

}  // namespace zv
