// Adapters between the container's view of a site (ReverseProxySite) and the site module's
// ReverseProxy, and between a site's store and the container's driver forwarders (and a content
// proxy's transparent mode and the driver client).
// Threads: the service thread, except the driver forwarders (any thread; the container's
// forwarders allow it).
#include "engine/service/engine_parts_factory.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "engine/content_proxy/content_proxy.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/reverse_proxy/auth/account_check.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/proxy_cache_part.h"
#include "engine/service/server_container.h"

namespace zv {

namespace {

// Range check that has to come before the casts to 16 bits below: without it port 65537 would wrap
// to 1 and touch another port's rules. Zero and negative values fail it as well.
bool IsPort(std::int32_t port) { return port >= 1 && port <= 65535; }

// The container's driver forwarders as a site's store calls them.
class ContainerFirewallDriver : public SiteFirewallDriver {
 public:
  explicit ContainerFirewallDriver(serverContainer& container) : FContainer(container) {}
  void SetSYNPort(int32_t port, const std::vector<std::string>& thresholds) override {
    // A port outside 1..65535 is dropped without a word, here and in the three calls below; the
    // store gets no result to check.
    if (IsPort(port)) FContainer.SetSYNPort(static_cast<std::uint16_t>(port), thresholds);
  }
  void RemoveSYNPort(int32_t port) override {
    if (IsPort(port)) FContainer.RemoveSYNPort(static_cast<std::uint16_t>(port));
  }
  void SetFirewallRule(const std::string& address, int32_t port) override {
    if (IsPort(port)) FContainer.SetFirewallRule(address, static_cast<std::uint16_t>(port));
  }
  void ResetFirewallPort(int32_t port) override {
    if (IsPort(port)) FContainer.ResetFirewallPort(static_cast<std::uint16_t>(port));
  }

 private:
  // Borrowed, so the adapter must be destroyed before the container.
  serverContainer& FContainer;
};

// The packet redirector as a content proxy's transparent mode calls it; without the driver every
// call fails. The driver client lives as long as the container.
class ContainerTransparentDriver : public TransparentProxyDriver {
 public:
  // The client is looked up once, here, and kept. Null covers both a container without a NAT
  // controller and a controller without a driver client; a client that appeared after this point
  // would not be noticed.
  explicit ContainerTransparentDriver(serverContainer& container)
      : FClient(container.Nat() != nullptr ? container.Nat()->DriverClient() : nullptr) {}
  // False means either that there is no client or that the client refused the rule; the caller
  // cannot tell the two apart.
  bool SetProxyRedirectionRule(const ProxyRedirectionRule& rule) override {
    return FClient != nullptr &&
           FClient->SetProxyRedirectionRule(rule.NetworkAddress, rule.NetworkMask, rule.Port,
                                            rule.RedirectAddress, rule.RedirectPort);
  }
  // Only network, mask and port are passed on, so these three identify the rule to remove. The
  // redirect target in the rule plays no part.
  void RemoveProxyRedirectionRule(const ProxyRedirectionRule& rule) override {
    if (FClient != nullptr)
      FClient->RemoveProxyRedirectionRule(rule.NetworkAddress, rule.NetworkMask, rule.Port);
  }
  std::optional<std::uint32_t> GetProxyPortInfo(std::uint32_t clientAddress,
                                                std::uint16_t clientPort) override {
    // Out-parameter of the client's query. The 0 is only a starting value: a failed query returns
    // nullopt, so it cannot be mistaken for an address that was looked up.
    std::uint32_t destination = 0;
    if (FClient == nullptr || !FClient->GetProxyPortInfo(clientAddress, clientPort, destination))
      return std::nullopt;
    return destination;
  }

 private:
  PacketDriverClient* const FClient;
};

// Owns one site and forwards the container's calls to it. The links that need the container
// (driver, report target, cache) are made at the first start rather than in the constructor,
// because the container is reached through the global ServerContainer, which may still be null
// when the part is made.
class ReverseProxySitePart : public ReverseProxySite {
 public:
  ReverseProxySitePart(const std::string& name, std::shared_ptr<AccountCheckPool> accountChecks)
      : FAccountChecks(std::move(accountChecks)), FSite(name) {
    // Taken from the member, since the parameter is empty after the move. The site gets a bare
    // pointer; FAccountChecks keeps the pool alive behind it.
    FSite.SetAccountCheckPool(FAccountChecks.get());
  }

  void StartSite() override {
    // The container exists from before the first site start until after the last stop.
    if (ServerContainer != nullptr && !FDriver) {
      // A set FDriver also marks the wiring as done, so a stop followed by a new start reuses the
      // same links. All of them are in place before FSite.StartSite() below, so the site starts
      // with its driver and cache already known.
      FDriver = std::make_unique<ContainerFirewallDriver>(*ServerContainer);
      FSite.SetFirewallDriver(FDriver.get());
      FSite.SetReportTarget({ServerContainer->WindowHandle(), Identity()});
      // The container knows its cache only by the base type. No cache, or one of another kind,
      // gives null here, and the site is then told it has no cache.
      auto* cache = dynamic_cast<ProxyCachePart*>(ServerContainer->Cache());
      FSite.SetProxyCache(cache != nullptr ? &cache->Cache() : nullptr);
    }
    FSite.StartSite();
  }
  void StopSite() override { FSite.StopSite(); }
  bool SaveSiteSettings() override { return FSite.SaveSiteSettings(); }
  bool SavePermissions() override { return FSite.SavePermissions(); }
  bool IsHTTPListenerRunning() const override { return FSite.IsHTTPListenerRunning(); }
  bool IsHTTPSListenerRunning() const override { return FSite.IsHTTPSListenerRunning(); }
  platform::ThreadId HTTPListenerThreadId() const override { return FSite.HTTPListenerThreadId(); }
  platform::ThreadId HTTPSListenerThreadId() const override { return FSite.HTTPSListenerThreadId(); }
  // The port in the site's settings, which says nothing about whether a listener is running on it;
  // IsHTTPListenerRunning answers that.
  std::uint16_t HTTPPort() const override { return FSite.Settings.WebServerPort; }
  std::uint16_t HTTPSPort() const override { return FSite.Settings.SecureWebServerPort; }
  // Upload: received from clients; download: sent to them.
  void SetHTTPTrafficTotals(std::uint64_t upload, std::uint64_t download) override {
    // The arguments change places: the container passes upload first, the site takes download
    // first. With 10 bytes received and 900 sent, the call arrives as (10, 900) and goes on as
    // (900, 10). Both are the same type, so the compiler would not notice a mix-up.
    FSite.SetHTTPTrafficTotals(download, upload);
  }
  void SetHTTPSTrafficTotals(std::uint64_t upload, std::uint64_t download) override {
    FSite.SetHTTPSTrafficTotals(download, upload);
  }
  void SetHTTPClientCount(std::uint32_t count) override {
    FSite.SetHTTPClientCount(static_cast<std::int32_t>(count));
  }
  void SetHTTPSClientCount(std::uint32_t count) override {
    FSite.SetHTTPSClientCount(static_cast<std::int32_t>(count));
  }
  void SetHTTPHitCount(std::uint64_t count) override { FSite.SetHTTPRequestCount(count); }
  void SetHTTPSHitCount(std::uint64_t count) override { FSite.SetHTTPSRequestCount(count); }
  void ClearConnectionStatus() override { FSite.ClearConnectionStatus(); }
  void AppendConnectionStatus(std::vector<std::string> lines) override {
    FSite.AppendConnectionStatus(std::move(lines));
  }
  void ClearClientHostNameCache() override { FSite.Permissions().ClearClientHostNameCache(); }
  std::int64_t GetFailureExpirePeriod() const override {
    // The cast lets this const method call Permissions() on a non-const site. It is allowed
    // because FSite is not declared const and the factory below makes the part as a non-const
    // object.
    return const_cast<ReverseProxy&>(FSite).Permissions().GetFailureExpirePeriod();
  }
  void ResetServerFailureCounts() override { FSite.Permissions().ResetServerFailureCounts(); }
  void ResetDDoSDataIfDue(std::uint64_t secs) override { FSite.ResetDDoSDataIfDue(secs); }
  void LogSYNFloodEvent(bool https, std::uint32_t level) override {
    FSite.LogSYNFloodEvent(https, level);
  }
  void SetVerifyFrequencyOverride(bool override) override {
    FSite.Permissions().SetVerifyFrequencyOverride(override, false, true);
  }
  void SetVerifyFrequencyTypes(const std::string& commaText) override {
    FSite.Permissions().SetVerifyFrequencyTypes(commaText);
  }
  // Refers into this part, so it is valid only while the container entry lives.
  ReverseProxy& Site() { return FSite; }

 private:
  std::unique_ptr<ContainerFirewallDriver> FDriver;  // outlives the site's listeners
  std::shared_ptr<AccountCheckPool> FAccountChecks;  // the engine's; outlives the site
  // Declared last so that it is destroyed first: it holds bare pointers to the driver and the pool
  // above, which must still exist while it shuts down. Keep this order when adding members.
  ReverseProxy FSite;
};

// The content proxy's counterpart of ReverseProxySitePart, wired in the same way at the first
// start. It adds the transparent-mode driver and has no account-check pool.
class ContentProxyPart : public ContentProxySite {
 public:
  explicit ContentProxyPart(const std::string& name) : FProxy(name) {}

  void StartProxy() override {
    // The container exists from before the first start until after the last stop.
    if (ServerContainer != nullptr && !FDriver) {
      // FDriver is again the once-only mark, so everything set up in this block must be finished
      // before StartProxy() below and is kept across restarts.
      FDriver = std::make_unique<ContainerFirewallDriver>(*ServerContainer);
      FTransparentDriver = std::make_unique<ContainerTransparentDriver>(*ServerContainer);
      FProxy.SetFirewallDriver(FDriver.get());
      FProxy.SetTransparentDriver(FTransparentDriver.get());
      FProxy.SetReportTarget({ServerContainer->WindowHandle(), Identity()});
      auto* cache = dynamic_cast<ProxyCachePart*>(ServerContainer->Cache());
      FProxy.SetProxyCache(cache != nullptr ? &cache->Cache() : nullptr);
    }
    FProxy.StartProxy();
  }
  void StopProxy() override { FProxy.StopProxy(); }
  bool SaveProxySettings() override { return FProxy.SaveProxySettings(); }
  bool SavePermissions() override { return FProxy.Permissions().SaveSettings(); }
  bool IsListenerRunning() const override { return FProxy.IsListenerRunning(); }
  platform::ThreadId ListenerThreadId() const override { return FProxy.ListenerThreadId(); }
  std::uint16_t Port() const override { return FProxy.Settings.WebServerPort; }
  void SetTrafficTotals(std::uint64_t upload, std::uint64_t download) override {
    // Passed straight through: unlike a site, the content proxy takes upload first, so the swap
    // made for sites must not be copied here.
    FProxy.SetTrafficTotals(upload, download);
  }
  void SetClientCount(std::uint32_t count) override {
    // The client count, hit count and status text are written straight into the proxy's fields,
    // not through setters as for a site.
    FProxy.clientCount = static_cast<std::int32_t>(count);
  }
  void SetHitCount(std::uint64_t count) override { FProxy.requestTotal = count; }
  void SetStatusText(const std::string& commaText) override { FProxy.statusText = commaText; }
  void ClearDNSCaches() override { FProxy.Permissions().ClearDNSCaches(); }
  void ResetDDoSDataIfDue(std::uint64_t secs) override { FProxy.ResetDDoSDataIfDue(secs); }
  void LogSYNFloodEvent(std::uint32_t level) override { FProxy.LogSYNFloodEvent(level); }
  // The cache settings come with the proxy cache's content-proxy side.
  void SetVerifyFrequencyOverride(bool) override {}
  void SetVerifyFrequencyTypes(const std::string&) override {}
  ContentProxy& Proxy() { return FProxy; }

 private:
  std::unique_ptr<ContainerFirewallDriver> FDriver;  // outlives the proxy's listener
  std::unique_ptr<ContainerTransparentDriver> FTransparentDriver;  // likewise
  // Last for the same reason as FSite: it goes first and can still reach both drivers while it
  // does.
  ContentProxy FProxy;
};

}  // namespace

// The result is borrowed from the entry and must not be deleted or kept beyond it. A null argument
// gives null, as dynamic_cast passes it through.
ContentProxy* ContentProxyObjectOf(ContentProxySite* proxy) {
  auto* part = dynamic_cast<ContentProxyPart*>(proxy);
  return part != nullptr ? &part->Proxy() : nullptr;
}

ReverseProxy* SiteObjectOf(ReverseProxySite* site) {
  auto* part = dynamic_cast<ReverseProxySitePart*>(site);
  return part != nullptr ? &part->Site() : nullptr;
}

EngineParts MakeEngineParts() {
  EngineParts parts;
  // One pool of account checks (form logins of type 6) for the whole engine. The PAM
  // configuration is the system's unless ZV_PAM_CONFDIR names another folder (tests).
  AccountCheckPool::Settings checks;
  // A variable that is set but empty is still taken over as the folder; only an unset one leaves
  // the pool's own default.
  if (const char* confDir = std::getenv("ZV_PAM_CONFDIR")) checks.ConfDir = confDir;
  auto accountChecks = std::make_shared<AccountCheckPool>(std::move(checks));
  // The lambda holds a share of the pool, and so does each site it makes. The pool is therefore
  // freed only when both the factory and the last of its sites are gone, in whichever order that
  // happens.
  parts.MakeReverseProxy =
      [accountChecks](const std::string& name) -> std::unique_ptr<ReverseProxySite> {
    return std::make_unique<ReverseProxySitePart>(name, accountChecks);
  };
  parts.MakeContentProxy = [](const std::string& name) -> std::unique_ptr<ContentProxySite> {
    return std::make_unique<ContentProxyPart>(name);
  };
  return parts;
}

}  // namespace zv
