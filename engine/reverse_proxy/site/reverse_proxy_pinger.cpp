// The back-end latency probes of a listener that holds the site's probe role: every back-end
// and redirection server's probe URL is fetched in batches of 16, a new round every 16 seconds,
// and each result is recorded on the servers of that URL for the server choice.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "engine/core/stored_entries.h"
#include "engine/core/system_utils.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/pinger_web_client.h"
#include "engine/reverse_proxy/site/reverse_proxy_thread.h"
#include "platform/vcl/string_list.h"

namespace zv {

namespace {

constexpr std::uint64_t kPingPeriodMs = 16000;
constexpr std::int32_t kPingBatch = 16;

// Says in the log which server's probe failed on its certificate and why, once while it keeps
// failing: once a probe of that URL passes again, the next certificate failure is said anew.
// Either listener of a site may hold the probe role, so what was said is kept for the process,
// by site and probe URL.
void ReportProbeCertificate(const std::string& site, const std::string& url, std::int32_t result,
                            const std::string& fault) {
  static std::mutex lock;
  static std::set<std::string> said;
  const std::string key = site + "\n" + url;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (result >= 0) {
      said.erase(key);
      return;
    }
    if (fault.empty() || !said.insert(key).second) return;
  }
  ShowErrorBox("Site " + site + ": the probe of the back-end server " + URLsForLog(url) +
                   " failed (" + fault +
                   "); each failed probe counts as a failure of the server",
               false);
}

}  // namespace

// The first tick with the role starts a round; every 16-second mark refreshes the list (when
// the last round has started all its probes) and starts the next batch.
void ReverseProxyThread::RunPingSchedule(std::uint64_t milliseconds) {
  FPingersEnded.clear();
  const bool owner = IsPingOwner();
  if (owner && !FProbing) RefreshPingList();
  FProbing = owner;
  if (owner && milliseconds != 0 && milliseconds % kPingPeriodMs == 0) {
    RefreshPingList();
    StartPingers();
  }
}

void ReverseProxyThread::RefreshPingList() {
  if (FPingsPending > 0) return;
  FPingURLs.clear();
  std::vector<std::string> servers = platform::ParseCommaText(FPermissions.GetServersData());
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
    std::string host, port, path, pingURL;
    std::int32_t capacity = 0, pingTime = 0, maxConnections = 0, connections = 0, failures = 0;
    bool tls = false;
    ParseRouteServerEntry(*it, host, port, path, capacity, pingTime, maxConnections, connections,
                          failures, tls, pingURL);
    // A TLS server's probe checks its certificate as its requests do, whatever path the probe
    // asks for: the options are the server's own, found by its address.
    const std::string address = "https://" + host + ":" + port + path;
    const bool secure = FPermissions.GetServerConnectionOptions(address).UseSsl;
    FPingURLs.push_back({pingURL, secure ? address : pingURL});
  }
  servers = platform::ParseCommaText(FPermissions.GetRedirectServersData());
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
    std::string host, port, path, code, pingURL;
    std::int32_t capacity = 0, pingTime = 0, failures = 0;
    bool tls = false, relative = false;
    ParseRedirServerEntry(*it, host, port, path, capacity, pingTime, tls, relative, code, pingURL,
                          failures);
    FPingURLs.push_back({pingURL, pingURL});
  }
  FPingURLCount = FPingsPending = static_cast<std::int32_t>(FPingURLs.size());
  StartPingers();
}

void ReverseProxyThread::StartPingers() {
  if (FPingsPending <= 0) return;
  const std::int32_t count = std::min(kPingBatch, FPingsPending);
  const std::int32_t first = FPingURLCount - FPingsPending;
  for (std::int32_t i = first; i < first + count; ++i) {
    const PingTarget& target = FPingURLs[static_cast<std::size_t>(i)];
    auto probe = std::make_unique<PingerWebClient>(
        target.URL, [this](PingerWebClient& done) { OnPingDone(done); },
        FPermissions.GetServerConnectionOptions(target.OptionsURL));
    PingerWebClient& started = *probe;
    FPingers.push_back(std::move(probe));
    try {
      started.GetASync();
    } catch (const std::exception&) {
      // A URL the client cannot request reports as a failed probe through its done event.
      started.Abort();
    }
  }
  FPingsPending -= count;
  if (FPingsPending == 0) FPingURLs.clear();
}

void ReverseProxyThread::OnPingDone(PingerWebClient& probe) {
  const auto it = std::find_if(FPingers.begin(), FPingers.end(),
                               [&](const auto& p) { return p.get() == &probe; });
  if (it == FPingers.end()) return;
  FPingersEnded.push_back(std::move(*it));
  FPingers.erase(it);
  if (Terminated()) return;
  FPermissions.SetServerPingTime(probe.URL, probe.Result());
  if (probe.Result() < 0) FPermissions.RecordServerPingFailure(probe.URL);
  ReportProbeCertificate(FSettings.SiteName, probe.URL, probe.Result(), probe.CertificateFault());
}

// The probes in flight end without reporting anything.
void ReverseProxyThread::AbortPingers() {
  while (!FPingers.empty()) FPingers.pop_back();
  FPingersEnded.clear();
  FPingURLs.clear();
  FPingsPending = 0;
  FProbing = false;
}

}  // namespace zv
