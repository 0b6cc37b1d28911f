// ContentProxy: one named content (forward) proxy of the engine. It owns its settings store
// (ContentProxyPermissions) and its DDoS guard, holds its listener settings (section
// "CProxyServerData": address, port, limits, worker and socket sizes, the start switch), starts
// and stops its listener thread, and keeps the figures the listener reports through the
// container's window.
//
// No open proxy by default: a file without "UserSetHTTPServerIP" gives 127.0.0.1 (written at
// the first save); "" and "0.0.0.0" listen on every address. A proxy listening beyond loopback
// with its client lists off and no authentication warns at start that it is open to everyone.
//
// Threads: everything on the service thread; the listener reads the settings when it is made.
// Ownership: the proxy owns and joins its listener, also after a failed start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/content_proxy/content_proxy_thread.h"
#include "platform/loop/message.h"
#include "platform/vcl/date_time.h"

namespace zv {

class ContentProxyPermissions;
class SiteFirewallDriver;
class ProxyCache;
class TransparentProxyDriver;
class proxyPerClientIPDataContainer;

class ContentProxy {
 public:
  explicit ContentProxy(const std::string& name);
  ~ContentProxy();
  ContentProxy(const ContentProxy&) = delete;
  ContentProxy& operator=(const ContentProxy&) = delete;

  const std::string& Name() const { return FName; }
  ContentProxyPermissions& Permissions() { return *FPermissions; }
  // Attach points (service thread, before StartProxy).
  void SetReportTarget(ContentProxyReportTarget report) { FReport = report; }
  void SetFirewallDriver(SiteFirewallDriver* driver);
  // The engine's proxy cache (outlives the proxy; null: none), used from the next start.
  void SetProxyCache(ProxyCache* cache) { FProxyCache = cache; }
  // The packet redirector of transparent mode (its rule is installed at start, removed at stop).
  void SetTransparentDriver(TransparentProxyDriver* driver);

  // Reads section "CProxyServerData" (missing or bad values: the defaults, a bad port logged).
  // False when the file could not be read.
  bool LoadProxySettings();
  // Writes the section; false (logged) when the file could not be written.
  bool SaveProxySettings();
  // Loads everything and starts the listener when "RunWebServerNextTime" says so. A proxy whose
  // settings or GeoIP database cannot be read stays stopped (logged) until an administrator
  // starts it.
  void StartProxy();
  // Stops the listener and saves everything; the next start's switch stays as the
  // administrator's commands left it, so a start that failed (a port taken) does not keep the
  // proxy stopped at the next one.
  void StopProxy();
  // Starts the listener when none runs; false when it did not start (said on standard error
  // with the address, the port and the system's error, and in the proxy's log).
  bool StartListener();
  // Stops the listener: its last log lines reach the file, the stop line the screen log.
  void StopListener();
  bool RestartListener();
  bool IsListenerRunning() const;
  platform::ThreadId ListenerThreadId() const;
  ContentProxyThread* Listener() const { return FListener.get(); }

  // ---- Figures reported by the listener (service thread) --------------------------------------
  void SetTrafficTotals(std::uint64_t upload, std::uint64_t download) {
    FUploadBytes = upload;
    FDownloadBytes = download;
  }
  std::int32_t clientCount = 0;
  std::string statusText;
  std::uint64_t requestTotal = 0;
  std::uint64_t UploadBytes() const { return FUploadBytes; }
  std::uint64_t DownloadBytes() const { return FDownloadBytes; }
  platform::TDateTime StartTime() const { return FStartTime; }

  // The listener's history newer than `since`; "" while it does not run.
  std::string GetStatsHistory(std::int64_t since) const;
  // The client address list becomes a deny list holding the address (an allow list loses it).
  void BlockClientIP(const std::string& address);
  void CloseConnectionsOfIP(const std::string& address);
  void ResolveLiveConnections();
  // The container's timer hook: wipes the DDoS data once in each due second.
  void ResetDDoSDataIfDue(std::uint64_t seconds);
  void LogSYNFloodEvent(std::uint32_t level);

  ContentProxySettings Settings;
  bool RunWebServerNextTime = true;

 private:
  // Loads the proxy's keys and its store; false (logged) when either could not be read.
  bool LoadAll();

  const std::string FName;
  std::unique_ptr<ContentProxyPermissions> FPermissions;
  proxyPerClientIPDataContainer& FDDoSGuard;
  ContentProxyReportTarget FReport;
  std::unique_ptr<ContentProxyThread> FListener;
  ProxyCache* FProxyCache = nullptr;
  std::uint64_t FUploadBytes = 0;
  std::uint64_t FDownloadBytes = 0;
  platform::TDateTime FStartTime = 0;
  bool FLoaded = false;  // the store loaded: the listener may start, saves may write
  std::uint64_t FLastDDoSWipe = 0;
};

}  // namespace zv
