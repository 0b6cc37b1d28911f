// ReverseProxy: one published reverse-proxy site. It keeps its listener settings in section
// "ServerData" of its settings file, owns its settings and rule store, runs at most two listener
// threads (plain HTTP and HTTPS) and holds the counters the listeners report once a second
// through the container's window, so administration commands read them without the threads.
//
// The site owns its SNI domain list (the certificates of its HTTPS listener per server name),
// loaded after "ServerData" and saved after it. An HTTPS listener copies the list when it is
// created, so a change reaches it with the listener's next restart.
//
// Threads: every operation runs on the service thread (administration commands, the container's
// timer and window); the counters need no lock. The listeners read nothing of the site after
// they were created.
// Ownership: the site owns its store and its listener threads; it stops and joins a listener
// before it frees it, also one that failed to start (it never frees itself).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/proxy/auth/digest_nonces.h"
#include "engine/reverse_proxy/auth/login_sessions.h"
#include "engine/reverse_proxy/site/reverse_proxy_thread.h"
#include "engine/reverse_proxy/site/sni_domains.h"
#include "platform/vcl/date_time.h"

namespace zv {

class ProxyCache;
class ReverseProxyPermissions;
class SiteFirewallDriver;
class proxyPerClientIPDataContainer;
namespace platform {
class TMemIniFile;
}

class ReverseProxy {
 public:
  // Counters zero, no listener; nothing is read yet.
  explicit ReverseProxy(const std::string& name);
  // Stops what still runs (the caller normally stopped the site already).
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Where the listeners report (the container's window and the site's identity there).
  void SetReportTarget(ListenerReportTarget target) { FReport = target; }
  // The container's driver operations for the site's store; not owned.
  void SetFirewallDriver(SiteFirewallDriver* driver);
  // The engine's account checks of this machine (form logins of type 6); not owned; none
  // refuses every such login. Set before the listeners start.
  void SetAccountCheckPool(AccountCheckPool* pool) { FAccountChecks = pool; }
  // The engine's proxy cache; not owned; none: the site caches nothing. Set before the
  // listeners start.
  void SetProxyCache(ProxyCache* cache) { FProxyCache = cache; }
  // Workers per listener at start; 0 = one per processor (tests set a small number).
  void SetWorkerCount(std::int32_t count) { FWorkerCount = count; }

  const std::string& Name() const { return FName; }
  ReverseProxyPermissions& Permissions() { return *FPermissions; }
  // The site's per-client-address DDoS guard, owned by its store.
  proxyPerClientIPDataContainer& DDoSGuard() { return FDDoSGuard; }
  SNIDomainsInfoContainer& SNIDomains() { return *FSNIDomains; }

  void LoadSiteSettings();
  // False (the reason logged) when the site's settings file could not be read or written, and
  // while the site has not loaded from it (its file could not be read at start).
  bool SaveSiteSettings();
  // The store's settings, saved unless the site has not loaded from its file.
  bool SavePermissions();
  // Loads the site and starts the listeners it ran last time. A settings file that exists but
  // cannot be read keeps the site stopped (its defaults would publish it on every address,
  // without its access lists) until a start by command finds it readable.
  void StartSite();
  // Remembers which listeners run, stops both, then saves the store and the site settings.
  void StopSite();

  void StartHTTPListener();
  void StartHTTPSListener();
  void StopHTTPListener();
  void StopHTTPSListener();
  void RestartHTTPListener();
  void RestartHTTPSListener();
  bool IsHTTPListenerRunning() const;
  bool IsHTTPSListenerRunning() const;
  platform::ThreadId HTTPListenerThreadId() const;
  platform::ThreadId HTTPSListenerThreadId() const;
  // The port the HTTP listener listens on ("" when it does not run).
  std::string HTTPListeningPort() const;
  // Why the last start of the HTTPS listener failed ("" when it started or never tried).
  const std::string& HTTPSStartFailure() const { return FHTTPSStartFailure; }
  // The HTTP listener's pool sizes as of its last tick (all zero when it does not run).
  PoolCounts HTTPListenerPoolCounts() const;

  std::int32_t GetHTTPClientCount() const { return FHTTPClientCount; }
  void SetHTTPClientCount(std::int32_t count) { FHTTPClientCount = count; }
  void SetHTTPSClientCount(std::int32_t count) { FHTTPSClientCount = count; }
  void SetHTTPTrafficTotals(std::uint64_t sent, std::uint64_t received);
  void SetHTTPSTrafficTotals(std::uint64_t sent, std::uint64_t received);
  void SetHTTPRequestCount(std::uint64_t count) { FHTTPRequestCount = count; }
  void SetHTTPSRequestCount(std::uint64_t count) { FHTTPSRequestCount = count; }
  void ClearConnectionStatus() { FConnectionStatus.clear(); }
  void AppendConnectionStatus(std::vector<std::string> lines);
  const std::vector<std::string>& ConnectionStatus() const { return FConnectionStatus; }
  // Each listener's history newer than the stamp; the text of a stopped listener is left as given.
  void GetStatsHistory(std::string& http, std::string& https, std::uint64_t stamp);

  // Refuses the address from now on (an allow list loses it; any other list holds it).
  void BlockClientIP(const std::string& clientIP);
  void CloseConnectionsOfIP(const std::string& clientIP);
  void ResolveLiveConnections();
  // The periodic wipe of the DDoS data, called on every container tick with its seconds count:
  // once in each second that is a multiple of the wipe period, while the DDoS firewall is on.
  void ResetDDoSDataIfDue(std::uint64_t seconds);
  void LogSYNFloodEvent(bool https, std::uint32_t level);

  // Listener settings ("ServerData"); every listener takes a copy when it is created.
  ListenerSettings Settings;
  bool RunWebServerNextTime = true;
  bool RunSecureWebServerNextTime = true;

  std::int32_t HTTPSClientCount() const { return FHTTPSClientCount; }
  std::uint64_t HTTPBytesSent() const { return FHTTPBytesSent; }
  std::uint64_t HTTPBytesReceived() const { return FHTTPBytesReceived; }
  std::uint64_t HTTPRequestCount() const { return FHTTPRequestCount; }
  platform::TDateTime HTTPStartTime() const { return FHTTPStartTime; }
  std::uint64_t HTTPSBytesSent() const { return FHTTPSBytesSent; }
  std::uint64_t HTTPSBytesReceived() const { return FHTTPSBytesReceived; }
  std::uint64_t HTTPSRequestCount() const { return FHTTPSRequestCount; }
  platform::TDateTime HTTPSStartTime() const { return FHTTPSStartTime; }

 private:
  // Section "ServerData" of the open settings file.
  void ReadServerData(const platform::TMemIniFile* ini);
  bool WriteServerData(platform::TMemIniFile* ini);
  std::unique_ptr<ReverseProxyThread> StartListener(std::int32_t kind);
  void StopListener(std::unique_ptr<ReverseProxyThread>& listener, bool https);

  std::string FName;
  std::int32_t FHTTPClientCount = 0;
  std::uint64_t FHTTPBytesReceived = 0;
  std::uint64_t FHTTPBytesSent = 0;
  std::int32_t FHTTPSClientCount = 0;
  std::uint64_t FHTTPSBytesReceived = 0;
  std::uint64_t FHTTPSBytesSent = 0;
  platform::TDateTime FHTTPStartTime = 0;
  platform::TDateTime FHTTPSStartTime = 0;
  std::unique_ptr<ReverseProxyPermissions> FPermissions;
  proxyPerClientIPDataContainer& FDDoSGuard;  // attached to FPermissions, lives as long as it
  std::unique_ptr<SNIDomainsInfoContainer> FSNIDomains;
  std::string FHTTPSStartFailure;
  // The settings file could not be read when the site last loaded: nothing listens and nothing
  // is saved over the file until it loads.
  bool FUnreadable = false;
  // Whether the settings file reads; sets FUnreadable and says so when it does not.
  bool ReadableForLoad();
  // True when the site has loaded; loads it first when its file could not be read before.
  bool LoadedForStart();
  // The form logins of the site, shared by both listeners (a login over HTTP holds over HTTPS
  // while its cookie is sent); declared before them, so it outlives them.
  LoginSessionStore FLoginSessions;
  DigestNonceTable FDigestNonces;  // likewise shared by both listeners
  AccountCheckPool* FAccountChecks = nullptr;
  ProxyCache* FProxyCache = nullptr;
  std::unique_ptr<ReverseProxyThread> FHTTPListener;
  std::unique_ptr<ReverseProxyThread> FHTTPSListener;
  std::vector<std::string> FConnectionStatus;
  std::uint64_t FHTTPRequestCount = 0;
  std::uint64_t FHTTPSRequestCount = 0;

  ListenerReportTarget FReport;
  std::int32_t FWorkerCount = 0;
};

}  // namespace zv
