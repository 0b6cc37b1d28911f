// The upstream request: the pooled cproxyClient sent to the judged address of the target (an
// https target over TLS, verified against the system's trust store with the target's name),
// the request header rebuilt from the client's (hop-by-hop lines and the proxy's own headers
// removed, Host from the target); a request body is relayed by the connection base once the
// header is out (the client is read only while the upstream socket has nothing queued).
//
// Place on the road: after dispatch judged the target's address.
// In: StartUpstreamRequest (dispatch), OutgoingAborted (start again on a fresh connection), the
// client socket's data-available events in the posted-data state, the upstream client's
// data-sent events (WM_BODY_READY after the request header went out).
// Out: the request on the upstream connection; its events go to response_relay.cpp; a failure
// to start goes to Answer404.
#include <algorithm>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "platform/net/ssl_context.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The authorities an https target must be certified by (Debian's bundle).
constexpr const char* SystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

bool IsDefaultPort(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

}  // namespace

void ContentProxyClientClass::StartUpstreamRequest() {
  if (IsClosing()) return;
  // An upstream connection that cannot carry this request is aborted first; the abort's end
  // starts the request (UpstreamAborted).
  if (!ReleaseOutgoingIfUnusable(0)) SendUpstreamRequest();
}

bool ContentProxyClientClass::PrepareUpstreamTLS() {
  cproxyClient& cli = *FUpstreamClient;
  cli.SslContext = nullptr;
  if (FRequest.TargetScheme != "https") {
    cli.SslServerName.clear();
    return true;
  }
  if (!FUpstream.SslContext) {
    // One context checking against the system's trust store, shared engine-wide.
    FUpstream.SslContext = platform::SharedClientSslContext({{}, {}, SystemCABundle, true});
    if (!FUpstream.SslContext) return false;
  }
  cli.SslContext = FUpstream.SslContext.get();
  // The connection goes to the judged address; the certificate must name the target. Set once
  // (the same name as the last request's changes nothing on the client).
  cli.SslServerName = FRequest.TargetHost;
  return true;
}

void ContentProxyClientClass::SendUpstreamRequest() {
  if (FUpstreamClient == nullptr || IsClosing()) {
    RequestRelease();
    return;
  }
  cproxyClient& cli = *FUpstreamClient;
  if (!PrepareUpstreamTLS()) {
    Answer404();
    return;
  }
  // No chaining: the outgoing client of a content proxy talks to the target itself.
  cli.Proxy.clear();
  cli.ProxyPort = "80";
  cli.SocksServer.clear();
  cli.FollowRelocation = false;
  cli.RcvdStream = nullptr;
  cli.SendStream = nullptr;
  cli.Connection.clear();
  cli.RequestVer = "1.1";
  cli.Agent.clear();
  cli.Accept.clear();
  cli.NoCache = false;
  cli.Options = platform::httpoNoBasicAuth;
  // No time limit of the client's own: the connection's CheckTimeouts knows which side it waits
  // for (a paused relay keeps the target silent on purpose).
  cli.Timeout = 0;

  const std::string& address = FRequest.TargetIP;
  std::string url = FRequest.TargetScheme + "://" +
                    (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                    ":" + FRequest.TargetPort + FPath;
  if (!FParams.empty()) url += "?" + FParams;
  cli.URL = url;

  FUpstream.Complete = false;
  FRequest.BodyRelaying = FRequest.MethodClass == 2 && FRequest.BodyExpected > 0;
  FRequest.BodyMayFlow = false;
  FAcceptPostedData = FRequest.BodyRelaying;
  SendOutgoingRequest(cli, FRequest.MethodClass == 1);
}

void ContentProxyClientClass::BuildUpstreamRequestHeader(std::string& method,
                                                         std::vector<std::string>& lines) {
  const RequestHead& head = Head();
  // The target's host (never user information) and its port unless it is the scheme's own.
  std::string hostValue = FRequest.TargetHost.find(':') != std::string::npos
                              ? "[" + FRequest.TargetHost + "]"
                              : FRequest.TargetHost;
  if (!IsDefaultPort(FRequest.TargetScheme, FRequest.TargetPort)) {
    hostValue += ":" + FRequest.TargetPort;
  }
  const std::string libraryLine = lines.empty() ? std::string() : lines.front();
  const std::string keepAlive = std::to_string(FSettings.KeepAlive.KeepAliveTimeout);
  BackendHeaderInput in;
  in.Method = FMethod;
  in.LibraryRequestLine = libraryLine;
  in.ClientLines = &head.Lines;
  in.ClientLineCount = head.LineCount;
  // Both of the client's connection lists name hop-by-hop lines.
  std::string connectionLists = head.Connection;
  if (!head.ProxyConnection.empty()) {
    if (!connectionLists.empty()) connectionLists += ", ";
    connectionLists += head.ProxyConnection;
  }
  in.ClientConnection = connectionLists;
  in.HostValue = hostValue;
  in.Cookie = head.Cookie;
  // The upstream connection stays open for the client's next request to the same target.
  in.ConnectionValue = "keep-alive";
  in.KeepAliveValue = keepAlive;
  in.ClientIP = "";  // a forward proxy adds no X-Forwarded-For
  const CopyContinuation& rest = FRequest.Continuation;
  // The rest of a partly stored answer is asked as the bytes it lacks, plain and unconditional
  // (the client's conditions were answered with the copy's start).
  in.ClientAcceptsGzip = FRequest.ClientAcceptsGzip && rest.From < 0;
  in.ForwardAuthorization = true;
  in.ClientCountry = "-";
  BuildBackendHeaderLines(in, lines);
  if (rest.From >= 0) AskOnlyForTheRest(lines, rest);
  method = FMethod;
}

}  // namespace zv
