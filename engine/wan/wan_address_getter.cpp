// The WAN-address getter: list download, getter-page choice, page reading and the status texts
// of GET_IP_STATUS.
#include "engine/wan/wan_address_getter.h"

#include <openssl/ssl.h>

#include <cstdlib>

#include "engine/core/address_utils.h"
#include "engine/core/header_constants.h"
#include "platform/vcl/exceptions.h"

namespace zv {

namespace {

// The label a getter page puts right before the address, trailing blank included.
constexpr std::string_view kAddressLabel = "Current IP Address: ";
constexpr std::string_view kBodyEnd = "</body>";
// Lines of a list reply longer than this are not addresses of getter pages.
constexpr std::size_t kMaxListLine = 1024;

}  // namespace

bool PrepareClientContext(platform::TSslContext& context, const std::string& address) {
  // An address shorter than six characters simply compares unequal. Once set up, the context is
  // kept for later https addresses.
  if (context.IsInitialized() || address.compare(0, 6, "https:") != 0) return true;
  try {
    InitVerifyingClientContext(context);
  } catch (const platform::Exception&) {
    return false;
  }
  return true;
}

void InitVerifyingClientContext(platform::TSslContext& context) {
  context.SslVerifyPeer = true;
  context.InitContext();
  // The system's default locations are used only when no CA file or path was set on the context.
  // The handle they are loaded into comes from InitContext, so this has to follow it.
  if (context.SslCAFile.empty() && context.SslCAPath.empty())
    SSL_CTX_set_default_verify_paths(context.Handle());
}

WebClient::WebClient(WanGetterHost& host) : owner(host) {
  requestClient = std::make_unique<platform::TSslHttpCli>();
  requestClient->Agent = ProductUserAgent;
  // The client keeps a pointer to sslContext. That member is declared before requestClient, so it
  // is destroyed after the client.
  requestClient->SslContext = &sslContext;
  requestClient->Timeout = 30;
  requestClient->OnDocData = [this](platform::THttpCli*, const char* data, int length) {
    OnDocData(data, length);
  };
  requestClient->OnRequestDone = [this](platform::THttpCli*, platform::THttpRequest request,
                                        std::uint16_t error) { OnRequestDone(request, error); };
}

WebClient::~WebClient() {
  requestClient->OnRequestDone = nullptr;
  requestClient->OnDocData = nullptr;
  requestClient->Abort();
}

// Starts one request without checking idle or applying the proxy; callers see to both beforehand.
// The body collected here stays readable until the next call.
void WebClient::Get(const std::string& address) {
  requestClient->URL = address;
  receiveStream.str({});
  // str({}) empties the text, while clear() only resets the stream's error flags; both are needed
  // before reuse.
  receiveStream.clear();
  // Must come before GetASync, because OnRequestDone ignores a completion that arrives while idle
  // is true.
  idle = false;
  try {
    if (!PrepareClientContext(sslContext, address))
      throw platform::Exception("no TLS context for " + address);
    requestClient->GetASync();
  } catch (const platform::Exception&) {
    // An address the client cannot use fails like a connection that could not be made.
    idle = true;
    // Posting, instead of calling ProcessReply directly, sends this failure down the usual path. A
    // list full of unusable addresses is then worked off one message at a time, not by ever deeper
    // calls.
    owner.PostReply(static_cast<std::uint16_t>(platform::httperrBadURL));
  }
}

void WebClient::OnDocData(const char* data, int length) {
  // A count of exactly 1048576 bytes is still stored; from 1048577 on, the chunk in hand is
  // dropped and the request aborted.
  if (requestClient->RcvdCount() > static_cast<std::int64_t>(kMaxWanReplyBytes)) {
    // Its completion reports the abort, which fails this page or list like a lost connection.
    requestClient->Abort();
    return;
  }
  receiveStream.write(data, length);
}

void WebClient::OnRequestDone(platform::THttpRequest, std::uint16_t errorCode) {
  // A request already counted as ended posts no second reply.
  if (idle) return;
  idle = true;
  owner.PostReply(errorCode);
}

std::string WebClient::LocalAddress() const {
  std::string address = "0.0.0.0";
  GetLocalIPAddress(address);
  return address;
}

// The list must not be empty, or the remainder divides by zero. While the list is unchanged the
// result stays the same, which lets OnWANRequestFailed find the page it just asked.
std::size_t WebClient::PickIndex() const {
  const auto& urls = owner.IPGetterURLs();
  return static_cast<std::size_t>(owner.IPGetterStart()) % urls.size();
}

void WebClient::UpdateWANAddress() {
  const std::string address = LocalAddress();
  // The local address stands in until a getter page supplies a public one, and remains if the
  // lookup fails.
  owner.WanAddress() = address;
  if (IsWANAddress(address)) {
    owner.SetIPStatusText("Real IP : " + address);
    return;
  }
  if (idle) RequestWANAddress();
}

void WebClient::RequestWANAddress() {
  if (!idle) return;
  const std::string listURL = owner.IPGetterListURL();
  auto& urls = owner.IPGetterURLs();
  // Drawn once per lookup, giving 0 to 32767, and kept for its retries.
  owner.IPGetterStart() = std::rand() % 32768;
  const platform::TDateTime now = platform::Now();
  const std::int64_t hours = platform::HoursBetween(now, owner.IPGetterListTime());
  std::string address;
  // Only whole hours count, so a list aged 6 hours 59 minutes is still used.
  if (hours > 6 || urls.empty()) {
    if (listURL.empty()) {
      // No list address configured: the engine asks no outside host.
      owner.SetIPStatusText("LAN IP: " + LocalAddress() + " WAN IP: Unable to reach the Internet");
      return;
    }
    // Stamped when the download starts. A failed download is not held back by this, since the list
    // is then empty and an empty list is fetched whatever its age.
    owner.IPGetterListTime() = now;
    urls.clear();
    address = listURL;
    forGetterPage = false;
  } else {
    address = urls[PickIndex()];
    forGetterPage = true;
  }
  owner.ApplyProxyChain(*requestClient);
  Get(address);
}

void WebClient::ProcessReply(std::uint16_t errorCode) {
  // The error code is checked first: the status code and body mean something only for a request
  // that completed.
  if (errorCode != 0) {
    OnWANRequestFailed();
  } else if (requestClient->StatusCode() != 200) {
    OnWANRequestRefused(requestClient->StatusCode());
  } else if (forGetterPage) {
    ParseIPAddressPage();
  } else {
    ParseIPGetterList();
  }
}

// Appends to urls. On false, lines read before the HTML one are still in there, so the caller has
// to clear them.
bool WebClient::ReadGetterList(const std::string& body, std::vector<std::string>& urls) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    // The last line may lack a newline; pos then moves past the end and the loop stops.
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Tested after the \r is gone, so a bare "\r\n" also ends the list, and before line[0] is
    // read.
    if (line.empty()) break;
    if (line[0] == '<') return false;
    if (line.size() <= kMaxListLine) urls.push_back(std::move(line));
  }
  return true;
}

void WebClient::ParseIPGetterList() {
  auto& urls = owner.IPGetterURLs();
  if (!ReadGetterList(receiveStream.str(), urls) || urls.empty()) {
    // An HTML page, or a list with no lines: nothing to choose from. The list stays empty, so
    // the next lookup downloads it again.
    urls.clear();
    OnWANRequestFailed();
    return;
  }
  // The next reply must be read as a page, and a failure from here on drops that page and tries
  // another.
  forGetterPage = true;
  owner.ApplyProxyChain(*requestClient);
  Get(urls[PickIndex()]);
}

std::string WebClient::ReadAddressFromPage(const std::string& page) {
  const std::size_t label = page.find(kAddressLabel);
  const std::size_t end = page.find(kBodyEnd);
  if (label == std::string::npos || end == std::string::npos) return {};
  const std::size_t start = label + kAddressLabel.size();
  if (end < start) return {};
  std::string address = page.substr(start, end - start);
  if (!IsDottedIPAddress(address) || !IsPublicIP(address)) return {};
  return address;
}

void WebClient::ParseIPAddressPage() {
  const std::string address = ReadAddressFromPage(receiveStream.str());
  if (address.empty()) {
    OnWANRequestFailed();
    return;
  }
  owner.WanAddress() = address;
  owner.SetIPStatusText("LAN IP: " + LocalAddress() + ", WAN IP: " + address);
  owner.CheckForUpdates(address);
}

void WebClient::OnWANRequestFailed() {
  auto& urls = owner.IPGetterURLs();
  if (forGetterPage && !urls.empty()) {
    // PickIndex still names the failed page because the list has not changed since. With a start
    // of 7 and three pages, index 1 goes (7 % 3), then index 1 of two, then index 0 of one, so the
    // retries end after each page was tried once.
    urls.erase(urls.begin() + static_cast<std::ptrdiff_t>(PickIndex()));
    if (!urls.empty()) {
      Get(urls[PickIndex()]);
      return;
    }
  }
  owner.SetIPStatusText("LAN IP: " + LocalAddress() + " WAN IP: Unable to reach the Internet");
}

void WebClient::OnWANRequestRefused(int statusCode) {
  // 407 comes from the proxy and not from the page, so another page would not help; the list is
  // left as it is.
  if (statusCode == 407) {
    owner.SetIPStatusText("LAN IP: " + LocalAddress() + ", WAN IP: Proxy authentication failed.");
    return;
  }
  OnWANRequestFailed();
}

}  // namespace zv
