// The back-end request: the pooled back-end client set up for the chosen server (SOCKS, HTTP
// proxy, TLS with client certificate, CA file, verification and SNI), the back-end URL and path,
// and the request header sent in place of the client library's own.
//
// Place on the road: after dispatch chose a server; again after a fail-over.
// In: SendDocument (GET group, HEAD), ProcessPost (bodies), OutgoingAborted (start again).
// Out: the request on the back-end connection; its events go to response_headers.cpp and
// relay.cpp; a failure to start goes to Answer404.
#include <algorithm>
#include <cstring>

#include "engine/core/path_utils.h"
#include "engine/core/request_path.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The client's setting values the proxy sets for every request, shared by every client (a
// shared text is set without a compare or a block of its own).
struct ClientSettingValues {
  const std::string SocksLevels[3] = {"5", "4A", "4"};
  const std::string PlainProxyPort = "80";
  const std::string Version = "1.1";
};

const ClientSettingValues& SettingValues() {
  static const ClientSettingValues* const values = new ClientSettingValues;
  return *values;
}

bool DefaultPortOf(std::string_view scheme, std::string_view port) {
  // The port first: most back ends listen elsewhere, and its compare is the cheaper one.
  return (port == "80" && platform::SameText(scheme, "http")) ||
         (port == "443" && platform::SameText(scheme, "https"));
}

}  // namespace

void ReverseProxyClientClass::SendDocument(THttpSendType) {
  // The cache lookup (cache_serving.cpp) found no copy to answer with: the back end answers.
  SendBackendRequest();
}

void ReverseProxyClientClass::SendBackendRequest() {
  if (IsClosing()) return;
  if (FWebProxy->Mode && !FWebProxy->TargetChecked) {
    CheckWebProxyTarget();  // comes back here once the target's address is allowed
    return;
  }
  if (!ReleaseOutgoingIfUnusable(0)) StartBackendRequest();
}

std::string ReverseProxyClientClass::BuildBackendPath() const {
  std::string path;
  AssignBackendPath(path);
  return path;
}

void ReverseProxyClientClass::AssignBackendPath(std::string& path) const {
  std::string_view head, rest;
  if (BackendPathPieces(head, rest)) {
    path.assign(head).append(rest);
    return;
  }
  // The back end's path and the request's rest joined by a "/" of their own.
  path.assign(head).append(1, '/').append(rest);
}

bool ReverseProxyClientClass::BackendPathPieces(std::string_view& head,
                                                std::string_view& rest) const {
  rest = {};
  if (FWebProxy->Mode) {
    head = FBackend.Path.str();  // the browsed path as it was given
    return true;
  }
  if (FRuleSnapshot.PreservePath) {
    head = FPath;
    return true;
  }
  if (FRuleSnapshot.PreserveTargetPath) {
    head = FBackend.Path.str();
    return true;
  }
  // The rule's "/" counted in place; a directory pattern is read with a trailing "/", a file
  // pattern's last segment is its file.
  const std::string_view ruleURL = FRuleSnapshot.RuleURL.str();
  int count = static_cast<int>(std::count(ruleURL.begin(), ruleURL.end(), '/'));
  if (FRuleSnapshot.IsFilePath) {
    --count;
  } else if (ruleURL.empty() || ruleURL.back() != '/') {
    ++count;
  }
  // The rule's segments are cut as the rule matched them; the rest is a normalised path, so it
  // cannot climb out of the back end's path. Joined as JoinURLPath joins: one "/" between.
  rest = SkipPathSegments(FPath, count > 1 ? static_cast<size_t>(count - 1) : 0);
  head = FBackend.Path.str();
  const bool headSlash = !head.empty() && head.back() == '/';
  const bool restSlash = !rest.empty() && rest.front() == '/';
  if (headSlash && restSlash) rest.remove_prefix(1);
  if (head.empty()) return restSlash;  // the rest's own "/" or one between
  return headSlash || restSlash;
}

std::string ReverseProxyClientClass::GetBackendBasePath() const {
  std::string path = FBackend.Path;
  if (FRuleSnapshot.PreserveTargetPath && FRuleSnapshot.IsFilePath) {
    EnsureLeadingSlash(path);
    path = ExtractURLParentPath(path);
  }
  EnsureTrailingSlash(path);
  return path;
}

bool ReverseProxyClientClass::ApplyConnectionOptions() {
  rproxyClient& cli = *FBackendClient;
  static const HTTPClientConnectionOptions defaults;
  const HTTPClientConnectionOptions& o =
      FBackendRequest->Options ? *FBackendRequest->Options : defaults;
  const ClientSettingValues& values = SettingValues();
  if (o.SocksEnabled) {
    cli.SocksServer = o.SocksServer;
    cli.SocksPort = o.SocksPort;
    if (o.SocksLevel >= 0 && o.SocksLevel <= 2) {
      cli.SocksLevel.SetShared(values.SocksLevels[o.SocksLevel]);
    }
  } else {
    cli.SocksServer.clear();
    cli.SocksPort.clear();
    cli.SocksLevel.SetShared(values.SocksLevels[0]);
  }
  if (o.ProxyEnabled) {
    cli.Proxy = o.ProxyServer;
    cli.ProxyPort = o.ProxyPort;
  } else {
    cli.Proxy.clear();
    cli.ProxyPort.SetShared(values.PlainProxyPort);
  }
  cli.SslContext = nullptr;
  const std::string& scheme = FBackend.Scheme.str();
  if (scheme.size() != 5 || std::memcmp(scheme.data(), "https", 5) != 0) {
    cli.SslServerName.clear();
    return true;
  }
  // The context of the server's TLS files, shared with every connection that uses the same
  // (engine-wide), taken again only when the settings name other files. The TLS floor and
  // cipher policy are the context's own; no legacy bug-compatibility option lowers them.
  platform::ClientSslFiles files = BackendTlsFiles(o);
  const std::string key = files.CertFile + "\n" + files.PrivateKeyFile + "\n" + files.CAFile +
                          "\n" + (files.VerifyPeer ? "1" : "0");
  if (!FBackend.Tls || FBackend.Tls->Key != key) {
    // A kept connection was opened, and its peer checked, with the settings these replace (and
    // its session belongs to the context let go below): the request opens a new one.
    if (FBackend.Tls) cli.CloseConnection();
    auto tls = std::make_unique<BackendState::TlsContext>();
    tls->Context = platform::SharedClientSslContext(files);
    if (!tls->Context) return false;
    tls->Key = key;
    FBackend.Tls = std::move(tls);
  }
  cli.SslContext = FBackend.Tls->Context.get();
  // Set once (a name equal to the last one's changes nothing on the client).
  if (FWebProxy->Mode) {
    cli.SslServerName = FBackend.Host;  // the fetch connects to the address checked before
  } else if (FRuleSnapshot.PreserveRequestHost && !FRequestHost.empty()) {
    cli.SslServerName = FRequestHost;
  } else {
    cli.SslServerName.clear();
  }
  return true;
}

void ReverseProxyClientClass::StartBackendRequest() {
  if (FBackendClient == nullptr || IsClosing()) {
    RequestRelease();
    return;
  }
  rproxyClient& cli = *FBackendClient;
  if (!ApplyConnectionOptions()) {
    Answer404();
    return;
  }
  cli.FollowRelocation = false;
  cli.RcvdStream = nullptr;
  cli.SendStream = nullptr;
  // A request without a body leaves at the end of the worker's pass, with the other requests
  // of the pass (the back end woken once per burst); a body is relayed piece by piece at once.
  cli.CtrlSocket().CoalesceSends = FRequest->BodyExpected == 0;
  cli.Connection.clear();
  cli.RequestVer.SetShared(SettingValues().Version);
  cli.Agent.clear();
  cli.Accept.clear();
  cli.Options = platform::httpoNoBasicAuth;
  // No time limit of the client's own: while the relay pauses it for a slow client the back end
  // is silent on purpose; the connection's CheckTimeouts knows which side is waited for.
  cli.Timeout = 0;

  // Handed to the client in parts: one that requested the same server last takes the path alone.
  // The path's pieces are the back end's and the request's own texts; only pieces that need a
  // "/" between them are joined in the request's text (which keeps its block). The base path a
  // cookie rewrite reads is made by that rewrite (most answers set no cookie).
  platform::THttpCli::TargetParts target;
  target.Scheme = FBackend.Scheme.str();
  target.Host = FBackend.Host.str();
  if (!DefaultPortOf(FBackend.Scheme, FBackend.Port)) target.Port = FBackend.Port.str();
  if (!BackendPathPieces(target.Path, target.PathRest)) {
    std::string& joined = FBackendRequest->URLPath;
    joined.assign(target.Path).append(1, '/').append(target.PathRest);
    target.Path = joined;
    target.PathRest = {};
  }
  target.Query = FParams;
  if (FWebProxy->Mode) {
    // The address judged by CheckWebProxyTarget, not a second lookup that could answer another.
    const std::string& address = FWebProxy->ConnectAddress;
    if (address.find(':') != std::string::npos) {
      thread_local std::string bracketed;
      bracketed.assign(1, '[').append(address).append(1, ']');
      target.Host = bracketed;
    } else {
      target.Host = address;
    }
  } else if (target.Host.size() == 9 && (target.Host.front() | 0x20) == 'l' &&
             platform::SameText(target.Host, "localhost")) {
    target.Host = "127.0.0.1";  // (an address or another name is told by its first letter)
  }
  cli.SetNextTarget(&target);

  FAnswer->BackendComplete = false;
  FPhase = PhaseProcessing;
  SendOutgoingRequest(cli, FRequest->MethodKind == 1);
}

void ReverseProxyClientClass::FillBackendHeaderInput(BackendHeaderInput& in, std::string& hostValue,
                                                     std::string& country) {
  const RequestHead& head = Head();
  // The back end is asked in HTTP/1.1, which needs a Host line, also for a client that named no
  // host (HTTP/1.0, or an empty Host line): then the back end's own name. The host and the port
  // are written as they are (no text joins them per request).
  if (FWebProxy->Mode && FBackend.Host.str().find(':') != std::string::npos) {
    hostValue = "[" + FBackend.Host + "]";
    in.HostValue = hostValue;
  } else if (FRuleSnapshot.PreserveRequestHost && !FRequestHost.empty() && !FWebProxy->Mode) {
    in.HostValue = FRequestHost;
  } else {
    in.HostValue = FBackend.Host;
  }
  if (!DefaultPortOf(FBackend.Scheme, FBackend.Port)) in.HostPort = FBackend.Port;
  in.Method = FMethod;
  in.ClientLines = &head.Lines;
  in.ClientLineCount = head.LineCount;
  in.ClientConnection = head.Connection;
  in.Cookie = FRequest->Cookie;
  // The back-end connection stays open for the connection's next request; it is closed when
  // the client connection ends.
  in.ConnectionValue = FRequest->MultiRange ? "close" : "keep-alive";
  in.ClientIP = ClientIP();
  in.Secure = FSite.Secure == 1;
  // A browsed page must arrive unencoded to be rewritten; the proxy compresses it itself. The
  // rest of a continued answer comes as the plain bytes the copy lacks.
  in.ClientAcceptsGzip = FRequest->ClientAcceptsGzip && !FWebProxy->Mode && !ContinuingCopy();
  in.ForwardAuthorization = FRuleSnapshot.AuthType == 0 || FRuleSnapshot.AuthType == 5 ||
                            FRuleSnapshot.AuthType == 6;
  // The country's name (mode 2) is looked up at most once per connection. Without a mode that
  // names the country (0, the usual) the value is "-": no text is built for it.
  const int32_t countryMode =
      FSiteSettings != nullptr ? FSiteSettings->GetXClientCountryHeaderMode() : 0;
  if (countryMode != 1 && countryMode != 2) {
    in.ClientCountry = "-";
    return;
  }
  std::string known = FClientCountry;  // "-" until its name was looked up
  country = FSiteSettings->GetXClientCountryHeaderValue(ClientIP(), known);
  FClientCountry = known;
  in.ClientCountry = country;
}

void ReverseProxyClientClass::BuildBackendRequestHeader(std::string& method,
                                                        std::vector<std::string>& lines) {
  BackendHeaderInput in;
  std::string hostValue, country;
  FillBackendHeaderInput(in, hostValue, country);
  // The library's own line, rewritten in place by BuildBackendHeaderLines.
  if (!lines.empty()) in.LibraryRequestLine = lines.front();
  BuildBackendHeaderLines(in, lines);
  if (FWebProxy->Mode) ApplyWebProxyRequestOptions(lines);
  if (ContinuingCopy()) AskOnlyForTheRest(lines, FRequest->Continuation);
  method = FMethod;
}

void ReverseProxyClientClass::WriteBackendRequestHead(platform::THttpCli& cli, std::string& text,
                                                      bool& saysClose) {
  if (FWebProxy->Mode || ContinuingCopy()) {
    // The browsed page's options, or the rest of a continued answer, take lines out of the
    // built ones.
    thread_local std::vector<std::string> lines;
    lines.clear();
    lines.emplace_back(FMethod);
    cli.AppendRequestLineTail(lines.front());
    std::string method;
    BuildBackendRequestHeader(method, lines);
    saysClose = platform::THttpCli::JoinRequestLines(lines, text);
    return;
  }
  // Written where it is sent: the request line, then the header lines each in one pass.
  BackendHeaderInput in;
  std::string hostValue, country;
  FillBackendHeaderInput(in, hostValue, country);
  text.append(FMethod);
  cli.AppendRequestLineTail(text);
  text.append("\r\n", 2);
  saysClose = AppendBackendHeaderText(in, text);
}

}  // namespace zv
