#include "engine/content_proxy/content_proxy.h"

#include <cstdint>

#include "engine/content_proxy/content_proxy_messages.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/proxy/settings/site_ddos_guard.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

std::int32_t ReadNumber(const platform::TMemIniFile& ini, const char* key, std::int32_t defaultValue) {
  std::int32_t value = 0;
  return platform::TryStrToInt(ini.ReadString(kContentProxySection, key, ""), value) ? value
                                                                                     : defaultValue;
}

}  // namespace

ContentProxy::ContentProxy(const std::string& name)
    : FName(name),
      FPermissions(std::make_unique<ContentProxyPermissions>(name)),
      // Attached before the store first loads, so it gets the stored excluded addresses.
      FDDoSGuard(AttachSiteDDoSGuard(FPermissions->GetFirewallSettings())) {
  Settings.ProxyName = name;
}

ContentProxy::~ContentProxy() {
  FListener.reset();
  if (!FLoaded) SetStoreNotLoaded(FName, false);  // a proxy of this name may come again
}

void ContentProxy::SetFirewallDriver(SiteFirewallDriver* driver) {
  FPermissions->GetFirewallSettings().SetFirewallDriver(driver);
}

void ContentProxy::SetTransparentDriver(TransparentProxyDriver* driver) {
  FPermissions->SetTransparentDriver(driver);
}

bool ContentProxy::LoadProxySettings() {
  IniHold hold(FName);
  platform::TMemIniFile* ini = hold.get();
  if (ini == nullptr) return false;
  const char* s = kContentProxySection;
  try {
    // No open proxy by default: only loopback until an administrator says otherwise.
    Settings.UserSetHTTPServerIP =
        ReadListeningAddress(*ini, s, "UserSetHTTPServerIP", "127.0.0.1");
    const std::string portText = ini->ReadString(s, "WebServerPort", "");
    std::int32_t port = 0;
    if (portText.empty()) {
      Settings.WebServerPort = 8080;
    } else if (platform::TryStrToInt(portText, port) && port >= 1 && port <= 65535) {
      Settings.WebServerPort = static_cast<std::uint16_t>(port);
    } else {
      ShowErrorBox("Content proxy \"" + FName + "\": \"WebServerPort\" " + portText +
                       " is no port; 8080 is used.",
                   false);
      Settings.WebServerPort = 8080;
    }
    // Compared as a signed number, as SET_CPROXY_SERVER_OPTIONS does (a stored -1 is kept).
    Settings.WebServerConnections65 =
        ReadIntegerWithin(*ini, s, "WebServerConnections65", 4000, INT32_MIN, 4800);
    Settings.AdminEmailAddress = ini->ReadString(s, "AdminEmailAddress", "No admin email specified");
    families::ReadListenerSizeKeys(*ini, s, Settings);
    RunWebServerNextTime = ReadNumber(*ini, "RunWebServerNextTime", 1) != 0;
    const std::string ports = ini->ReadString(s, "ConnectAllowedPorts", "443");
    std::vector<PortRange> ranges;
    std::string reason;
    if (ParsePortRanges(ports, ranges, reason)) {
      Settings.ConnectAllowedPorts = ports;
    } else {
      ShowErrorBox("Content proxy \"" + FName + "\": \"ConnectAllowedPorts\" " + ports +
                       " ignored (" + reason + "); 443 is used.",
                   false);
      Settings.ConnectAllowedPorts = "443";
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool ContentProxy::SaveProxySettings() {
  if (!FLoaded) return false;  // never over a file that did not load
  IniHold hold(FName);
  platform::TMemIniFile* ini = hold.get();
  if (ini == nullptr) {
    ShowErrorBox("Content proxy \"" + FName + "\": settings not saved: " + SettingsFilePath(FName) +
                     " cannot be read.",
                 false);
    return false;
  }
  const char* s = kContentProxySection;
  try {
    families::WriteKey(ini, s, "UserSetHTTPServerIP", Settings.UserSetHTTPServerIP);
    ini->WriteString(s, "WebServerPort", std::to_string(Settings.WebServerPort));
    ini->WriteInteger(s, "WebServerConnections65", Settings.WebServerConnections65);
    ini->WriteString(s, "RunWebServerNextTime", RunWebServerNextTime ? "1" : "0");
    families::WriteKey(ini, s, "AdminEmailAddress", Settings.AdminEmailAddress);
    ini->WriteInteger(s, "ClientsPerThread", Settings.ClientsPerThread);
    ini->WriteInteger(s, "MaxThreadsPooled", Settings.MaxThreadsPooled);
    ini->WriteInteger(s, "TCPWindowSize", Settings.TCPWindowSize);
    ini->WriteInteger(s, "SendBufferSize", Settings.SendBufferSize);
    ini->WriteInteger(s, "ReceiveBufferSize", Settings.ReceiveBufferSize);
    ini->WriteInteger(s, "SendBulkSize", Settings.SendBulkSize);
    families::WriteKey(ini, s, "ConnectAllowedPorts", Settings.ConnectAllowedPorts);
    UpdateIniFile(ini);
  } catch (const std::exception& e) {
    ShowErrorBox("Content proxy \"" + FName + "\": settings not saved: " + e.what(), false);
    return false;
  }
  return true;
}

void ContentProxy::StartProxy() {
  FListener.reset();
  clientCount = 0;
  requestTotal = 0;
  if (LoadAll() && RunWebServerNextTime) RestartListener();
}

bool ContentProxy::LoadAll() {
  FLoaded = false;
  // A file there that cannot be loaded (unreadable, cut short, emptied): no part of the store
  // (its lists, by command) saves over it until a load reads it.
  const std::string why = SettingsFileLoadProblem(FName);
  SetStoreNotLoaded(FName, !why.empty());
  if (!why.empty() || !LoadProxySettings()) {
    ShowErrorBox("Content proxy \"" + FName + "\" not started: " +
                     (why.empty() ? SettingsFilePath(FName) + " cannot be read" : why),
                 false);
    return false;
  }
  // The transparent-mode rule the load installs diverts to this address and port.
  FPermissions->SetListenEndpoint(Settings.UserSetHTTPServerIP, Settings.WebServerPort);
  if (!FPermissions->LoadSettings(Settings.WebServerPort)) return false;  // logged by the store
  FLoaded = true;
  return true;
}

void ContentProxy::StopProxy() {
  // Clients are diverted to the proxy no longer, before it stops answering them.
  FPermissions->RemoveRedirectionRule();
  // The switch of the next start stays as the administrator left it (STOP and RESTART set it):
  // a listener that could not start this time (its port taken for a while) is tried again at
  // the next start.
  StopListener();
  // The proxy's own keys and its store share one file: one write for both.
  SettingsFileBatch batch(FName);
  SaveProxySettings();
  FPermissions->SaveSettingsAndClose();
  try {
    batch.Commit();
  } catch (const platform::Exception& e) {
    families::ReportSaveFailure(FName, e);
  }
}

bool ContentProxy::StartListener() {
  if (IsListenerRunning()) return true;
  FListener.reset();  // one that failed to start is joined first
  // A proxy kept aside (its file or GeoIP database could not be read) loads again when an
  // administrator starts it: nothing was saved over its file meanwhile.
  if (!FLoaded && !LoadAll()) return false;
  ContentProxySettings settings = Settings;
  settings.Cache = FProxyCache;
  FListener = std::make_unique<ContentProxyThread>(settings, *FPermissions, FReport, FDDoSGuard);
  if (!FListener->WaitForStart()) return false;
  FStartTime = platform::Now();
  const std::string& address = Settings.UserSetHTTPServerIP;
  ClientAccessLists& lists = FPermissions->GetClientAccessLists();
  if (!IsLoopbackListenAddress(address) && FPermissions->GetAuthType() == 0 && lists.GetIPListMode() < 0 &&
      lists.GetCountryListMode() < 0 && lists.GetDomainListMode() < 0) {
    ShowWarning("Content proxy \"" + FName + "\" listens on " +
                (address.empty() ? std::string("0.0.0.0") : address) + ":" +
                std::to_string(Settings.WebServerPort) +
                " without client lists or authentication: it is open to every client that "
                "reaches it.");
  }
  return true;
}

void ContentProxy::StopListener() {
  if (!FListener) return;
  const bool wasRunning = FListener->IsRunning();
  FListener.reset();  // ends the thread and waits for it
  ContentProxyLogs& logs = FPermissions->GetLogs();
  // The lines of the last second reach the file now, not at the next start.
  logs.FlushLogFile();
  if (wasRunning && logs.GetHTTPLogMode() == 1) {
    logs.AddScreenLogLine("! Content proxy server stopped (" +
                          platform::DateTimeToStr(platform::Now()) + ")");
  }
  clientCount = 0;
  statusText.clear();
}

bool ContentProxy::RestartListener() {
  StopListener();
  return StartListener();
}

bool ContentProxy::IsListenerRunning() const { return FListener && FListener->IsRunning(); }

platform::ThreadId ContentProxy::ListenerThreadId() const {
  return FListener ? FListener->ThreadID() : platform::ThreadId{};
}

std::string ContentProxy::GetStatsHistory(std::int64_t since) const {
  return IsListenerRunning() ? FListener->GetStatsHistorySince(since) : std::string();
}

void ContentProxy::BlockClientIP(const std::string& address) {
  FPermissions->GetClientAccessLists().BlockClientIPAddress(address);
}

void ContentProxy::CloseConnectionsOfIP(const std::string& address) {
  if (!IsListenerRunning()) return;
  platform::PostThreadMessage(FListener->ThreadID(), WM_CPROXY_CLOSE_IP,
                              std::make_unique<std::string>(address), 0);
}

void ContentProxy::ResolveLiveConnections() {
  if (IsListenerRunning()) platform::PostThreadMessage(FListener->ThreadID(), WM_CPROXY_REFRESH, 0, 0);
}

void ContentProxy::ResetDDoSDataIfDue(std::uint64_t seconds) {
  const DDoSFirewallSettings ddos = FPermissions->GetFirewallSettings().GetDDoSFirewallSettings();
  // A period of 0 or less has no multiples: nothing is wiped.
  if (!ddos.Enabled || seconds == 0 || ddos.AllResetPeriod <= 0) return;
  if (seconds % (static_cast<std::uint64_t>(ddos.AllResetPeriod) * 60) != 0) return;
  if (seconds == FLastDDoSWipe) return;  // the timer ticks several times a second
  FLastDDoSWipe = seconds;
  FDDoSGuard.Clear();
  FPermissions->GetFirewallSettings().ResetFirewallPorts();
}

void ContentProxy::LogSYNFloodEvent(std::uint32_t level) {
  ShowErrorBox("Content proxy \"" + FName + "\": " +
                   (level != 0 ? "! A SYN flood attack of level " + std::to_string(level) +
                                     " has been detected!"
                               : std::string("! The detected SYN flood attack ended.")),
               false);
}

}  // namespace zv
