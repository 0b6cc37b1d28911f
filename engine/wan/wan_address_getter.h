// WebClient: the WAN-address getter. When none of the machine's own addresses is public, the
// engine downloads a list of getter pages from an address the administrator configured, picks
// one at random and reads the public address from the page it returns.
//
// Threads: everything runs on the service thread. The HTTP client's request-done event only
// posts window message 1157 to the container (WanGetterHost::PostReply); the container's window
// hands the error code back to ProcessReply later on the same thread. No locks.
//
// Safety: a getter page's text is never taken as it stands: only a dotted IPv4 address that is
// public (IsPublicIP) is accepted. https addresses are verified (peer and host name) against
// the system's certificate authorities (SSL_CERT_FILE / SSL_CERT_DIR are honoured).
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/http_cli.h"
#include "platform/net/ssl_context.h"
#include "platform/vcl/date_time.h"

namespace zv {

// What the getter needs of the engine's container: its getter-list fields (saved with the
// engine-wide settings), the upstream proxy, the status text of GET_IP_STATUS, the window that
// takes message 1157 and the dynamic-DNS check.
class WanGetterHost {
 public:
  virtual ~WanGetterHost() = default;
  virtual std::vector<std::string>& IPGetterURLs() = 0;
  virtual platform::TDateTime& IPGetterListTime() = 0;
  virtual std::int32_t& IPGetterStart() = 0;
  virtual std::string& WanAddress() = 0;
  // The configured address of the getter-page list; empty: no lookup on the web.
  virtual std::string IPGetterListURL() const = 0;
  virtual void ApplyProxyChain(platform::THttpCli& client) const = 0;
  virtual void SetIPStatusText(const std::string& text) = 0;
  // Posts window message 1157 with the error code to the container's window.
  virtual void PostReply(std::uint16_t errorCode) = 0;
  virtual void CheckForUpdates(const std::string& wanAddress) = 0;
};

// The most of a getter page or getter list that is read: a longer answer is cut off there and
// counts as a failed request (a host that never ends its answer would otherwise fill memory).
inline constexpr std::size_t kMaxWanReplyBytes = 1024 * 1024;

class WebClient {
 public:
  explicit WebClient(WanGetterHost& owner);
  // Detaches the request-done handler before aborting, so nothing is posted while it ends.
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  // One lookup step of the container's schedule.
  void UpdateWANAddress();
  // Starts a list download or a getter-page request (nothing while one runs).
  void RequestWANAddress();
  // Message 1157: the running request ended with this error code.
  void ProcessReply(std::uint16_t errorCode);

  void Get(const std::string& address);
  void OnRequestDone(platform::THttpRequest request, std::uint16_t errorCode);
  void OnDocData(const char* data, int length);
  bool Idle() const { return idle; }

  // The address a getter page names, or "" when the page has none that is a public dotted
  // IPv4 address.
  static std::string ReadAddressFromPage(const std::string& page);
  // The getter-page addresses of a list reply; false when the reply is an HTML page.
  static bool ReadGetterList(const std::string& body, std::vector<std::string>& urls);

 private:
  void OnWANRequestFailed();
  void OnWANRequestRefused(int statusCode);
  void ParseIPGetterList();
  void ParseIPAddressPage();
  std::string LocalAddress() const;
  std::size_t PickIndex() const;

  WanGetterHost& owner;
  platform::TSslContext sslContext;
  std::stringstream receiveStream;
  std::unique_ptr<platform::TSslHttpCli> requestClient;
  bool forGetterPage = false;
  bool idle = true;
};

// A TLS context that verifies peers against the system's certificate authorities. Throws
// ESslContextException when it cannot be set up.
void InitVerifyingClientContext(platform::TSslContext& context);
// Sets up `context` as above on first use by an https address (loading the system's
// certificate authorities is costly, and most engines never make such a request). False when
// it cannot be set up.
bool PrepareClientContext(platform::TSslContext& context, const std::string& address);

}  // namespace zv
