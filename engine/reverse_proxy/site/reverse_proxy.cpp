#include "engine/reverse_proxy/site/reverse_proxy.h"

#include <cstdint>
#include <iterator>

#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/proxy/settings/site_ddos_guard.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/site_messages.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr const char* kSection = "ServerData";

// A stored number; the default when the key is missing or is not a number (which the settings
// file reports).
std::int32_t ReadNumber(const platform::TMemIniFile& ini, const char* key, std::int32_t defaultValue) {
  return ini.ReadInteger(kSection, key, defaultValue);
}

// A stored port: only 1 to 65535 is taken; anything else leaves the current value.
std::uint16_t ReadPort(const platform::TMemIniFile& ini, const char* key, std::uint16_t current) {
  const std::int32_t value = ReadNumber(ini, key, current);
  return value >= 1 && value <= 65535 ? static_cast<std::uint16_t>(value) : current;
}

// True for any number other than 0; the default when the value is not a number.
bool ReadFlag(const platform::TMemIniFile& ini, const char* key, bool defaultValue) {
  return ini.ReadBool(kSection, key, defaultValue);
}

}  // namespace

ReverseProxy::ReverseProxy(const std::string& name)
    : FName(name),
      FPermissions(std::make_unique<ReverseProxyPermissions>(name)),
      // Attached before the store first loads, so it gets the stored excluded addresses.
      FDDoSGuard(AttachSiteDDoSGuard(FPermissions->GetFirewallSettings())),
      FSNIDomains(std::make_unique<SNIDomainsInfoContainer>(name)) {
  Settings.SiteName = name;
}

ReverseProxy::~ReverseProxy() {
  FHTTPListener.reset();
  FHTTPSListener.reset();
  if (FUnreadable) SetStoreNotLoaded(FName, false);  // a site of this name may come again
}

void ReverseProxy::SetFirewallDriver(SiteFirewallDriver* driver) {
  FPermissions->SetFirewallDriver(driver);
}

// ================================================================================================
// Settings

void ReverseProxy::LoadSiteSettings() {
  {
    IniHold hold(FName);
    platform::TMemIniFile* ini = hold.get();
    if (ini == nullptr) return;
    ReadServerData(ini);
  }
  FSNIDomains->LoadSNIDomains();
}

void ReverseProxy::ReadServerData(const platform::TMemIniFile* ini) {
  try {
    Settings.UserSetHTTPServerIP =
        ReadListeningAddress(*ini, kSection, "UserSetHTTPServerIP", "0.0.0.0");
    Settings.WebServerPort = ReadPort(*ini, "WebServerPort", 80);
    Settings.WebServerConnections65 = ReadNumber(*ini, "WebServerConnections65", 4000);
    Settings.AdminEmailAddress =
        ini->ReadString(kSection, "AdminEmailAddress", "No webmaster email specified");
    families::ReadListenerSizeKeys(*ini, kSection, Settings);
    RunWebServerNextTime = ReadFlag(*ini, "RunWebServerNextTime", true);
    RunSecureWebServerNextTime = ReadFlag(*ini, "RunSecureWebServerNextTime", true);
    Settings.SecureWebServerPort = ReadPort(*ini, "SecureWebServerPort", 443);
  } catch (const std::exception&) {
    // The keys read so far keep their new values, the others their old ones.
  }
}

bool ReverseProxy::ReadableForLoad() {
  const std::string why = SettingsFileLoadProblem(FName);
  FUnreadable = !why.empty();
  // Every part of the store (its lists, its domains) saves nothing until the site has loaded.
  SetStoreNotLoaded(FName, FUnreadable);
  if (FUnreadable) ShowErrorBox("Site " + FName + " not started: " + why, false);
  return !FUnreadable;
}

bool ReverseProxy::SavePermissions() { return !FUnreadable && FPermissions->SaveSettings(); }

bool ReverseProxy::SaveSiteSettings() {
  if (FUnreadable) return false;  // never the defaults over a file that did not load
  // The site's keys and its SNI domains share the file: one write for both.
  SettingsFileBatch batch(FName);
  bool saved = false;
  {
    IniHold hold(FName);
    platform::TMemIniFile* ini = hold.get();
    if (ini == nullptr) {
      ShowErrorBox("Site " + FName + ": settings not saved: " + SettingsFilePath(FName) +
                       " cannot be read.",
                   false);
      return false;
    }
    saved = WriteServerData(ini);
  }
  saved = FSNIDomains->SaveSNIDomains() && saved;
  return FPermissions->CommitSave(batch) && saved;
}

bool ReverseProxy::WriteServerData(platform::TMemIniFile* ini) {
  try {
    families::WriteKey(ini, kSection, "UserSetHTTPServerIP", Settings.UserSetHTTPServerIP);
    ini->WriteInteger(kSection, "WebServerPort", Settings.WebServerPort);
    ini->WriteInteger(kSection, "WebServerConnections65", Settings.WebServerConnections65);
    ini->WriteString(kSection, "RunWebServerNextTime", RunWebServerNextTime ? "1" : "0");
    ini->WriteInteger(kSection, "SecureWebServerPort", Settings.SecureWebServerPort);
    ini->WriteString(kSection, "RunSecureWebServerNextTime", RunSecureWebServerNextTime ? "1" : "0");
    families::WriteKey(ini, kSection, "AdminEmailAddress", Settings.AdminEmailAddress);
    ini->WriteInteger(kSection, "ClientsPerThread", Settings.ClientsPerThread);
    ini->WriteInteger(kSection, "MaxThreadsPooled", Settings.MaxThreadsPooled);
    ini->WriteInteger(kSection, "TCPWindowSize", Settings.TCPWindowSize);
    ini->WriteInteger(kSection, "SendBufferSize", Settings.SendBufferSize);
    ini->WriteInteger(kSection, "ReceiveBufferSize", Settings.ReceiveBufferSize);
    ini->WriteInteger(kSection, "SendBulkSize", Settings.SendBulkSize);
    UpdateIniFile(ini);
  } catch (const std::exception& e) {
    ShowErrorBox("Site " + FName + ": settings not saved: " + e.what(), false);
    return false;
  }
  return true;
}

// ================================================================================================
// Start and stop

void ReverseProxy::StartSite() {
  FHTTPListener.reset();
  FHTTPSListener.reset();
  FHTTPClientCount = 0;
  FHTTPSClientCount = 0;
  FHTTPRequestCount = 0;
  FHTTPSRequestCount = 0;
  if (!ReadableForLoad()) return;
  LoadSiteSettings();
  if (TakeSettingsFileKeptAside(FName)) {
    // The site's file was damaged and kept aside at this start: its defaults would publish the
    // site on every address, so the listeners wait for an administrator (and stay stopped after
    // the next start unless one starts them).
    RunWebServerNextTime = false;
    RunSecureWebServerNextTime = false;
    ShowErrorBox("Site " + FName + ": its settings file was damaged; the site stays stopped "
                 "until an administrator starts it.",
                 false);
  }
  FPermissions->LoadSettings(Settings.WebServerPort, Settings.SecureWebServerPort);
  if (RunWebServerNextTime) RestartHTTPListener();
  if (RunSecureWebServerNextTime) RestartHTTPSListener();
}

void ReverseProxy::StopSite() {
  // The switches of the next start stay as the administrator left them (STOP and RESTART set
  // them): a listener that could not start this time (its port taken for a while) is tried
  // again at the next start.
  try {
    StopHTTPListener();
    StopHTTPSListener();
  } catch (const std::exception&) {
  }
  if (FUnreadable) return;
  FPermissions->SaveSettingsAndClose();
  SaveSiteSettings();
}

bool ReverseProxy::LoadedForStart() {
  if (!FUnreadable) return true;
  if (!ReadableForLoad()) return false;
  LoadSiteSettings();
  FPermissions->LoadSettings(Settings.WebServerPort, Settings.SecureWebServerPort);
  return true;
}

std::unique_ptr<ReverseProxyThread> ReverseProxy::StartListener(std::int32_t kind) {
  // An HTTPS listener works on its own copy of the SNI domains, taken now.
  return std::make_unique<ReverseProxyThread>(
      kind, Settings, *FPermissions, FReport, FDDoSGuard, FWorkerCount,
      kind == kHTTPSListener ? FSNIDomains->Clone() : nullptr,
      ListenerSharedParts{&FLoginSessions, FAccountChecks, FProxyCache, &FDigestNonces});
}

void ReverseProxy::StartHTTPListener() {
  if (IsHTTPListenerRunning() || !LoadedForStart()) return;
  FHTTPListener.reset();  // one that failed to start is joined and freed here
  FHTTPListener = StartListener(kHTTPListener);
  // The port listens (or the listener has given up) before the site reports it started.
  FHTTPListener->WaitForStart();
  FHTTPStartTime = platform::Now();
  // While a listener of the site runs, one of them runs the back-end latency probes.
  if (!IsHTTPSListenerRunning()) FHTTPListener->SetPingOwner(true);
}

void ReverseProxy::StartHTTPSListener() {
  if (IsHTTPSListenerRunning() || !LoadedForStart()) return;
  FHTTPSListener.reset();
  FHTTPSListener = StartListener(kHTTPSListener);
  FHTTPSStartFailure = FHTTPSListener->WaitForStart() ? "" : FHTTPSListener->StartFailure();
  FHTTPSStartTime = platform::Now();
  if (!IsHTTPListenerRunning()) FHTTPSListener->SetPingOwner(true);
}

void ReverseProxy::StopListener(std::unique_ptr<ReverseProxyThread>& listener, bool https) {
  if (!listener) return;
  listener->StopAndWait();
  listener.reset();
  if (URLRulePtr rule = FPermissions->FindURLRule("*://*")) {
    // The other listener's workers may be writing this rule's log lines meanwhile.
    rule->WriteScreenNotice(std::string(https ? "! HTTPS" : "! HTTP") +
                            " reverse proxy port stopped (" +
                            platform::DateTimeToStr(platform::Now()) + ")");
  }
  ReverseProxyThread* other = https ? FHTTPListener.get() : FHTTPSListener.get();
  if (https) {
    FHTTPSClientCount = 0;
  } else {
    FHTTPClientCount = 0;
    FConnectionStatus.clear();
  }
  if (other != nullptr && other->IsRunning()) other->SetPingOwner(true);
}

void ReverseProxy::StopHTTPListener() { StopListener(FHTTPListener, false); }
void ReverseProxy::StopHTTPSListener() { StopListener(FHTTPSListener, true); }

void ReverseProxy::RestartHTTPListener() {
  StopHTTPListener();
  StartHTTPListener();
}

void ReverseProxy::RestartHTTPSListener() {
  StopHTTPSListener();
  StartHTTPSListener();
}

bool ReverseProxy::IsHTTPListenerRunning() const { return FHTTPListener && FHTTPListener->IsRunning(); }
bool ReverseProxy::IsHTTPSListenerRunning() const { return FHTTPSListener && FHTTPSListener->IsRunning(); }

platform::ThreadId ReverseProxy::HTTPListenerThreadId() const {
  return FHTTPListener ? FHTTPListener->ThreadID() : 0;
}

platform::ThreadId ReverseProxy::HTTPSListenerThreadId() const {
  return FHTTPSListener ? FHTTPSListener->ThreadID() : 0;
}

std::string ReverseProxy::HTTPListeningPort() const {
  return IsHTTPListenerRunning() ? FHTTPListener->ListeningPort() : "";
}

PoolCounts ReverseProxy::HTTPListenerPoolCounts() const {
  return IsHTTPListenerRunning() ? FHTTPListener->GetPoolCounts() : PoolCounts{};
}

// ================================================================================================
// Counters and commands

void ReverseProxy::SetHTTPTrafficTotals(std::uint64_t sent, std::uint64_t received) {
  FHTTPBytesSent = sent;
  FHTTPBytesReceived = received;
}

void ReverseProxy::SetHTTPSTrafficTotals(std::uint64_t sent, std::uint64_t received) {
  FHTTPSBytesSent = sent;
  FHTTPSBytesReceived = received;
}

void ReverseProxy::AppendConnectionStatus(std::vector<std::string> lines) {
  FConnectionStatus.insert(FConnectionStatus.end(), std::make_move_iterator(lines.begin()),
                           std::make_move_iterator(lines.end()));
}

void ReverseProxy::GetStatsHistory(std::string& http, std::string& https, std::uint64_t stamp) {
  const auto since = static_cast<std::int64_t>(stamp);
  if (IsHTTPListenerRunning()) http = FHTTPListener->GetStatsHistorySince(since);
  if (IsHTTPSListenerRunning()) https = FHTTPSListener->GetStatsHistorySince(since);
}

void ReverseProxy::BlockClientIP(const std::string& clientIP) {
  FPermissions->BlockClientIPAddress(clientIP);
}

void ReverseProxy::CloseConnectionsOfIP(const std::string& clientIP) {
  for (ReverseProxyThread* listener : {FHTTPListener.get(), FHTTPSListener.get()}) {
    if (listener == nullptr) continue;
    platform::PostThreadMessage(listener->ThreadID(), WM_CLOSE_CONNECTIONS_OF_IP,
                                std::make_unique<std::string>(clientIP), 0);
  }
}

void ReverseProxy::ResolveLiveConnections() {
  for (ReverseProxyThread* listener : {FHTTPListener.get(), FHTTPSListener.get()}) {
    if (listener != nullptr) platform::PostThreadMessage(listener->ThreadID(), WM_RESOLVE_CONNECTIONS, 0, 0);
  }
}

void ReverseProxy::ResetDDoSDataIfDue(std::uint64_t seconds) {
  const DDoSFirewallSettings ddos = FPermissions->GetDDoSFirewallSettings();
  if (!ddos.Enabled) return;
  // The guard wipes on the first call of a due second only; a period of 0 or less never wipes.
  if (FDDoSGuard.WipeIfDue(static_cast<std::int64_t>(seconds), ddos.AllResetPeriod)) {
    FPermissions->ResetFirewallPorts();
  }
}

void ReverseProxy::LogSYNFloodEvent(bool https, std::uint32_t level) {
  URLRulePtr rule = FPermissions->FindURLRule("*://*");
  if (!rule) return;
  const std::string port = https ? "SSL" : "HTTP";
  rule->WriteTextLogLine(level != 0 ? "! A SYN flood attack of level " + std::to_string(level) +
                                          " has been detected on " + port + " port!"
                                    : "! The detected SYN flood attack ended on " + port + " port.");
}

}  // namespace zv
