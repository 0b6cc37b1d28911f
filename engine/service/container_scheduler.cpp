// The container's 200 ms schedule and its window messages.
#include <arpa/inet.h>

#include <exception>

#include "engine/core/address_utils.h"
#include "engine/service/server_container.h"

namespace zv {

void serverContainer::PostTick(platform::ThreadId thread) {
  // A listener that ended since the running test simply misses this tick.
  platform::PostThreadMessage(thread, WM_LISTENER_TICK, std::make_unique<std::uint64_t>(elapsedMs), 0);
}

void serverContainer::OnTimer() {
  // Whole seconds: 0 on the first tick, 1 up to 1000 ms, then elapsedMs / 1000. Work keyed to
  // `secs` runs on every tick that shares the value.
  const std::uint64_t secs = elapsedMs == 0 ? 0 : (elapsedMs <= 1000 ? 1 : elapsedMs / 1000);

  for (auto it = reverseProxies.rbegin(); it != reverseProxies.rend(); ++it) {
    ReverseProxySite* site = (*it)->site.get();
    if (site == nullptr) continue;
    if (elapsedMs % 1000 == 0) site->ClearConnectionStatus();
    if (site->IsHTTPListenerRunning()) PostTick(site->HTTPListenerThreadId());
    if (site->IsHTTPSListenerRunning()) PostTick(site->HTTPSListenerThreadId());
    if (secs % 600 == 0) site->ClearClientHostNameCache();
    // A period of 0 or less has no multiples: the reset is skipped rather than divided by 0.
    const std::int64_t period = site->GetFailureExpirePeriod();
    if (period > 0 && secs % static_cast<std::uint64_t>(period) == 0) site->ResetServerFailureCounts();
    site->ResetDDoSDataIfDue(secs);
  }

  for (auto it = contentProxies.rbegin(); it != contentProxies.rend(); ++it) {
    ContentProxySite* proxy = (*it)->proxy.get();
    if (proxy == nullptr) continue;
    if (proxy->IsListenerRunning()) PostTick(proxy->ListenerThreadId());
    if (secs % 600 == 0) proxy->ClearDNSCaches();
    proxy->ResetDDoSDataIfDue(secs);
  }

  if (secs % 300 == 0 || (secs % 300 == 15 && !IsWANAddress(wanAddress))) {
    UpdateWANAddress();
    if (IsWANAddress(wanAddress) && dynDNS) {
      dynDNS->CheckForUpdates(wanAddress);
      dynDNS->SaveSettings();
    }
  }
  if (secs != 0 && secs % 4 == 0 && cache) cache->PeriodicMaintenance(secs);
  if (secs != 0 && secs % 15 == 0 && dynDNS) dynDNS->CheckRequestTimeouts();

  elapsedMs += 200;
}

void serverContainer::UpdateWANAddress() {
  if (wanClient) wanClient->UpdateWANAddress();
}

ReverseProxySite* serverContainer::SiteByIdentity(platform::LPARAM identity) const {
  // A site removed after its listener posted is no longer in the list: the report is dropped
  // instead of reaching a freed object.
  const void* key = reinterpret_cast<const void*>(identity);
  for (const auto& entry : reverseProxies) {
    if (entry->site && entry->site->Identity() == key) return entry->site.get();
  }
  return nullptr;
}

ContentProxySite* serverContainer::ContentProxyByIdentity(platform::LPARAM identity) const {
  const void* key = reinterpret_cast<const void*>(identity);
  for (const auto& entry : contentProxies) {
    if (entry->proxy && entry->proxy->Identity() == key) return entry->proxy.get();
  }
  return nullptr;
}

void serverContainer::WndProc(platform::Message& msg) {
  // A failing handler never reaches the loop; payloads not taken are freed with the message.
  try {
    switch (msg.message) {
      case WM_RP_HTTP_TRAFFIC:
      case WM_RP_HTTPS_TRAFFIC: {
        auto totals = msg.TakeWParam<ListenerByteTotals>();
        ReverseProxySite* site = SiteByIdentity(msg.lParam);
        if (!totals || site == nullptr) break;
        if (msg.message == WM_RP_HTTP_TRAFFIC) {
          site->SetHTTPTrafficTotals(totals->uploadBytes, totals->downloadBytes);
        } else {
          site->SetHTTPSTrafficTotals(totals->uploadBytes, totals->downloadBytes);
        }
        break;
      }
      case WM_RP_HTTP_CLIENTS:
      case WM_RP_HTTPS_CLIENTS: {
        ReverseProxySite* site = SiteByIdentity(msg.lParam);
        if (site == nullptr) break;
        const auto count = static_cast<std::uint32_t>(msg.wParam);
        if (msg.message == WM_RP_HTTP_CLIENTS) site->SetHTTPClientCount(count);
        else site->SetHTTPSClientCount(count);
        break;
      }
      case WM_CP_TRAFFIC: {
        auto totals = msg.TakeWParam<ListenerByteTotals>();
        ContentProxySite* proxy = ContentProxyByIdentity(msg.lParam);
        if (totals && proxy != nullptr) proxy->SetTrafficTotals(totals->uploadBytes, totals->downloadBytes);
        break;
      }
      case WM_CP_CLIENTS: {
        ContentProxySite* proxy = ContentProxyByIdentity(msg.lParam);
        if (proxy != nullptr) proxy->SetClientCount(static_cast<std::uint32_t>(msg.wParam));
        break;
      }
      case WM_ADMIN_RESTART:
        if (FAdminRestart) FAdminRestart();
        break;
      case WM_RP_STATUS_LINES: {
        auto lines = msg.TakeWParam<StatusLineBlocks>();
        ReverseProxySite* site = SiteByIdentity(msg.lParam);
        if (!lines || site == nullptr) break;
        site->AppendConnectionStatus(StatusLinesOf(*lines, kMaxSiteStatusLinesPerReport));
        break;
      }
      case WM_CP_STATUS_LINES: {
        auto lines = msg.TakeWParam<StatusLineBlocks>();
        ContentProxySite* proxy = ContentProxyByIdentity(msg.lParam);
        if (!lines || proxy == nullptr) break;
        platform::TStringList text;
        for (std::string& line : StatusLinesOf(*lines, kMaxContentProxyStatusLines)) {
          text.Add(std::move(line));
        }
        proxy->SetStatusText(text.CommaText());
        break;
      }
      case WM_RP_HTTP_HITS:
      case WM_RP_HTTPS_HITS: {
        auto count = msg.TakeWParam<std::uint64_t>();
        ReverseProxySite* site = SiteByIdentity(msg.lParam);
        if (!count || site == nullptr) break;
        if (msg.message == WM_RP_HTTP_HITS) site->SetHTTPHitCount(*count);
        else site->SetHTTPSHitCount(*count);
        break;
      }
      case WM_CP_HITS: {
        auto count = msg.TakeWParam<std::uint64_t>();
        ContentProxySite* proxy = ContentProxyByIdentity(msg.lParam);
        if (count && proxy != nullptr) proxy->SetHitCount(*count);
        break;
      }
      case WM_WAN_REPLY:
        if (wanClient) wanClient->ProcessReply(static_cast<std::uint16_t>(msg.wParam));
        break;
      case WM_SYN_FLOOD_EVENT: {
        auto entry = msg.TakeWParam<SynAttackerData>();
        if (entry) DispatchSYNFloodEvent(entry->port, entry->level);
        break;
      }
      default:
        break;
    }
  } catch (const std::exception&) {
    // Swallowed: one failing report must not stop the service thread's loop.
  }
}

void serverContainer::DispatchSYNFloodEvent(std::uint16_t port, std::uint32_t level) {
  const std::uint16_t hostPort = ntohs(port);
  for (auto it = reverseProxies.rbegin(); it != reverseProxies.rend(); ++it) {
    ReverseProxySite* site = (*it)->site.get();
    if (site == nullptr) continue;
    if (hostPort == site->HTTPPort()) {
      site->LogSYNFloodEvent(false, level);
      return;
    }
    if (hostPort == site->HTTPSPort()) {
      site->LogSYNFloodEvent(true, level);
      return;
    }
  }
  for (auto it = contentProxies.rbegin(); it != contentProxies.rend(); ++it) {
    ContentProxySite* proxy = (*it)->proxy.get();
    if (proxy != nullptr && hostPort == proxy->Port()) {
      proxy->LogSYNFloodEvent(level);
      return;
    }
  }
}

}  // namespace zv
