// dynDNSContainer: keeps dynamic-DNS host names pointed at the machine's WAN address through
// three update services (0 DynDNS, 1 No-IP, 2 TZO), with a stamped status log per domain that
// the administration program reads incrementally. Settings: section "DynamicDNS" of "ZV.ini".
//
// Threads: everything runs on the service thread (the schedule, the administration commands,
// the HTTP clients' events). No locks of its own; settings access holds the settings-file lock.
//
// Safety: account data never goes into a URL's user information: DynDNS and No-IP get it in an
// "Authorization: Basic" header; every value placed in a path or query is percent-encoded; no
// URL holding account data is logged. Update hosts are settings whose defaults are the services'
// public HTTPS endpoints, used only for domains an administrator added. A private address is
// never sent as the public one.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/loop/timer.h"
#include "platform/net/http_cli.h"
#include "platform/net/ssl_context.h"
#include "platform/vcl/date_time.h"

namespace zv {

// What the updater needs of the engine's container.
class DynDnsHost {
 public:
  virtual ~DynDnsHost() = default;
  virtual void ApplyProxyChain(platform::THttpCli& client) const = 0;
};

class dynDNSContainer;

// Default base addresses of the update services (settings "DynDNSUpdateURL", "NoIPUpdateURL",
// "TZOUpdateURL" of section "DynamicDNS").
inline constexpr char kDefaultDynDNSUpdateURL[] = "https://members.dyndns.org";
inline constexpr char kDefaultNoIPUpdateURL[] = "https://dynupdate.no-ip.com";
inline constexpr char kDefaultTZOUpdateURL[] = "https://rh.tzo.com";
// An update request that has not ended after this long is aborted and reported as a time-out.
inline constexpr std::uint32_t kDynDNSRequestTimeoutMs = 30000;

// The most of an update reply that is read: the services answer in a few words, and a longer
// reply is read only this far (the rest is not waited for) and taken as it stands.
inline constexpr std::size_t kMaxUpdateReplyBytes = 4096;

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string PercentEncode(std::string_view text);

class DynDNSWebClient {
 public:
  DynDNSWebClient(dynDNSContainer& owner, std::string domainName);
  ~DynDNSWebClient();
  DynDNSWebClient(const DynDNSWebClient&) = delete;
  DynDNSWebClient& operator=(const DynDNSWebClient&) = delete;

  // Starts an asynchronous GET; `authorization` (a whole header value) is sent when not empty.
  void Start(const std::string& address, const std::string& authorization);
  // The client's own time-out ended the request; a no-op kept for the schedule's 15 s call.
  void CheckTimeout() {}
  void OnRequestDone(platform::THttpRequest request, std::uint16_t errorCode);
  void OnDocData(const char* data, int length);
  platform::THttpCli& Client() { return *requestClient; }
  bool Running() const { return startTime != 0 || restartPending; }

 private:
  void Launch(const std::string& address, const std::string& authorization);
  void OnTimeout();

  platform::TSslContext sslContext;
  bool timedOut = false;
  bool cutShort = false;  // the reply reached kMaxUpdateReplyBytes and the client hung up
  dynDNSContainer& owner;
  std::stringstream receiveStream;
  std::string domainName;
  std::string authorization;
  platform::TDateTime startTime = 0;
  // A Start while a request ran: the aborted request's completion starts this one.
  bool restartPending = false;
  std::string pendingAddress;
  std::string pendingAuthorization;
  std::unique_ptr<platform::TSslHttpCli> requestClient;
  platform::TTimer timeoutTimer;
};

class dynDNSContainer {
 public:
  enum class Source { WAN, Manual };

  static constexpr std::int32_t kLastDynDNSType = 2;
  struct dynDNSDomain {
    std::string name;
    std::string userName;
    std::string password;  // plain in memory, byte-inverted in the file
    std::int32_t type = 0;  // the service: 0..kLastDynDNSType
    std::string manualIP;
    std::string lastManualIP;
    bool autoDetectIP = false;
    std::vector<std::string> statusLines;  // stamp "*" text, oldest first
    std::string readMarker = "0";
    platform::TDateTime lastUpdate = 0;
    std::unique_ptr<DynDNSWebClient> updateClient;
  };

  // Loads section "DynamicDNS".
  explicit dynDNSContainer(DynDnsHost& owner);
  // Saves section "DynamicDNS", then destroys the domains, the last first.
  ~dynDNSContainer();
  dynDNSContainer(const dynDNSContainer&) = delete;
  dynDNSContainer& operator=(const dynDNSContainer&) = delete;

  void LoadSettings();
  // False when the settings file could not be written.
  bool SaveSettings();
  void CheckForUpdates(const std::string& wanAddress);
  void UpdateDomain(dynDNSDomain& domain, Source source);
  void AddStatusLine(dynDNSDomain& domain, const std::string& text);
  void CheckRequestTimeouts();

  std::vector<std::string> GetDomainNames() const;
  void AddDomain(const std::string& name);
  void DeleteDomain(const std::string& name);
  std::string GetDomainUserName(const std::string& name) const;
  std::string GetDomainPassword(const std::string& name) const;
  std::string GetDomainManualIP(const std::string& name) const;
  std::string GetDomainType(const std::string& name) const;
  bool GetDomainAutoDetectIP(const std::string& name) const;
  // A password the settings file cannot hold changes nothing; the domain's log says so.
  void SetDomainParameters(const std::string& name, const std::string& userName,
                           const std::string& password, const std::string& type,
                           bool autoDetectIP, const std::string& manualIP);
  std::string GetNewStatusLines(const std::string& name);
  void ResetStatusReadMarker(const std::string& name);

  // The reply of a domain's update request (the client's request-done handler calls it).
  void HandleUpdateReply(const std::string& domainName, bool timedOut, std::uint16_t errorCode,
                         int statusCode, const std::string& body);

  const std::vector<std::unique_ptr<dynDNSDomain>>& Domains() const { return domains; }
  const std::string& CurrentIP() const { return currentIP; }
  bool RetryAll() const { return retryAll; }
  DynDnsHost& Host() { return owner; }

  std::string dynDNSUpdateURL = kDefaultDynDNSUpdateURL;
  std::string noIPUpdateURL = kDefaultNoIPUpdateURL;
  std::string tzoUpdateURL = kDefaultTZOUpdateURL;

 private:
  dynDNSDomain* FindFirst(const std::string& name) const;
  dynDNSDomain* FindLast(const std::string& name) const;
  std::unique_ptr<dynDNSDomain> MakeDomain(const std::string& name);

  DynDnsHost& owner;
  std::vector<std::unique_ptr<dynDNSDomain>> domains;
  std::string currentIP;
  std::string previousIP;
  bool retryAll = false;
  std::string portSetting = "8245";
};

}  // namespace zv
