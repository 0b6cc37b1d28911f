// Request intake: the request line and header lines of each request, read strictly by the
// framework's head reader in forward-proxy mode (over-long line or head 431, Transfer-Encoding
// 411 or 400, bad Content-Length 400, a body on a method that relays none 400, each closing the
// connection), then the request's target: the absolute-form target's scheme, host and port, or,
// for the origin form, the Host line's; in transparent mode an origin-form request goes to the
// destination the packet redirector reports for the connection (the Host line names it).
//
// Place on the road: first phase of every request.
// In: the client socket's data-available events (one line each in line mode; request-body bytes
// in the posted-data state go to upstream_request.cpp).
// Out: ProcessRequest (dispatch.cpp), or a framing refusal and close.
#include <arpa/inet.h>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/content_proxy/transparent_mode.h"
#include "engine/core/address_utils.h"
#include "engine/core/request_path.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

void ContentProxyClientClass::ConnectionDataAvailable(platform::TWSocket*, uint16_t) {
  if (IsClosing()) return;
  Touch();
  if (DropAfterRefusal()) return;
  if (FState == hcPostedData) {
    // A client whose end came after its request was read, with nothing unread before it, has
    // left: the connection closes, and with it the target's (CloseIfClientLeft). One whose end
    // came with its request (read together) is answered first.
    if (FRequest.MethodClass == 3) {
      if (FTunnel.Connected) {
        TunnelClientData();
      } else {
        CloseIfClientLeft();  // the client's bytes are held until the target is connected
      }
    } else if (FRequest.BodyRelaying) {
      RelayRequestBody();
      if (FRequest.BodyReceived >= FRequest.BodyExpected) CloseIfClientLeft();
    } else if (FRequest.BodyDropping) {
      DropRefusedBody();
    } else {
      CloseIfClientLeft();
    }
    return;
  }
  ReadRequestLines();
}

void ContentProxyClientClass::ReadRequestLines() {
  char buffer[RequestHeadReader::MaxLineLength + 2];
  const int n = Receive(buffer, static_cast<int>(sizeof buffer));
  if (n <= 0) return;
  if (!FReader.Started() && FPhase == CProxyPhase::Idle) {
    // The first bytes of a new request. A connection the full listener took back while it was
    // idle serves nothing more.
    if (!HeadStarted()) {
      AbortConnection();
      return;
    }
    if (!FLimits.AwaitingRequest) {
      FLimits.AwaitingRequest = true;
      FLimits.RequestStartTick = Now();
    }
  }
  if (!FReader.Started()) FAnyRequest = true;
  FRequest.HeaderBytes += static_cast<uint64_t>(n);
  const HeadStep step =
      FReader.Feed(std::string_view(buffer, static_cast<size_t>(n)), LineOverflow());
  if (step == HeadStep::Refused) {
    TakeUnfinishedHead();
    RefuseFraming(FReader.Status());
  } else if (step == HeadStep::Complete) {
    HandleEndOfHeader();
  }
}

void ContentProxyClientClass::TakeUnfinishedHead() {
  // The request is logged with what was read of it, never with the one before it on this
  // connection object (another client's, once pooled).
  const RequestHead& head = Head();
  FMethod = head.Method;
  FPath = head.Path;
  FParams = head.Query;
  FVersion = head.Version;
  const uint64_t headerBytes = FRequest.HeaderBytes;
  FRequest = RequestState{};
  FRequest.HeaderBytes = headerBytes;
  FAnswer.BytesSent = 0;
  FProxyAuth.StartRequest();
}

void ContentProxyClientClass::RefuseFraming(const char* status) {
  FKeepAlive = false;
  FAnswer.CloseAfter = true;
  FRequest.BodyReceived = 0;
  FVersion = "HTTP/1.1";
  FPhase = CProxyPhase::Answering;
  FLimits.AwaitingRequest = false;
  // An over-sized head is logged as a refusal.
  FLogStatus = std::string(status).rfind("431", 0) == 0 ? "4032" : std::string(status).substr(0, 3);
  FState = hcRequest;
  const std::string body = std::string("<HTML><BODY>") + status + "</BODY></HTML>\r\n";
  SendBuiltInAnswer(status, body, std::string(), std::string());
}

void ContentProxyClientClass::HandleEndOfHeader() {
  // From here the request is served: no longer closed for room (unless the listener took the
  // connection while its head was still arriving).
  if (!HeadCompleted()) {
    AbortConnection();
    return;
  }
  const RequestHead& head = Head();
  // Pipelined requests wait in the socket's buffer until this one is finished: in binary mode a
  // data-available handler that reads nothing leaves the bytes there.
  SetLineMode(false);
  FState = hcPostedData;
  NoteRequestHeadRead();
  FLimits.AwaitingRequest = false;
  FPhase = CProxyPhase::Processing;
  FLimits.Wait = WaitAfterBackendSend;
  FMethod = head.Method;
  FVersion = head.Version;
  FPath = head.Path;
  FParams = head.Query;
  FRequestConnection = head.KeepAlive ? "keep-alive" : "close";
  FKeepAlive = head.KeepAlive && FSettings.KeepAlive.KeepAliveEnabled;

  FRequest = RequestState{};
  FProxyAuth.StartRequest();  // no user has passed for this request yet
  FRequest.HeaderBytes = FReader.HeadBytes();
  FRequest.ClientCloses = !head.KeepAlive;
  FAnswer.Mode = RelayMode::None;
  FAnswer.Header.clear();  // the buffer's capacity is kept
  FAnswer.ContentLength = -1;
  FAnswer.BytesSent = FAnswer.HeaderBytes = 0;
  FAnswer.BuiltIn = FAnswer.CloseAfter = FAnswer.HeaderSent = false;
  FAnswer.Buffer.clear();
  FAnswer.ScanPage = FAnswer.UpstreamGzip = FAnswer.StoreGzip = false;
  FAnswer.CompressionLevel = 0;
  FUpstream.SendError = 0;
  FUpstream.AnswerStarted = false;
  FUpstream.Complete = false;
  FBodyError = 0;
  FLogStatus = "500";
  ++FRequestCount;
  // The last request "Keep-Alive Max Requests" allows is answered "close": the client then sends
  // no further request on a connection that ends after this answer.
  const int maxRequests = FSettings.KeepAlive.KeepAliveMaxRequests;
  if (maxRequests != 0 && FRequestCount >= maxRequests) FKeepAlive = false;
  if (FWorkerThread != nullptr) FWorkerThread->CountRequest();

  FRequest.MethodClass = MethodClassOf(FMethod);
  FRequest.BodyExpected = head.ContentLength;
  FRequest.ClientAcceptsGzip = AcceptsGzip(head.AcceptEncoding);
  // A GET-class or HEAD request relays no body: one it announces would reach the target as a
  // Content-Length without its bytes, and the bytes would be read here as a next request.
  if ((FRequest.MethodClass == 0 || FRequest.MethodClass == 1) && FRequest.BodyExpected > 0) {
    RefuseFraming("400 Bad Request");
    return;
  }
  if (!TakeTarget()) {
    RefuseFraming("400 Bad Request");
    return;
  }
  if (FRequest.Transparent) {
    CheckTransparentHost();
    return;
  }
  ProcessRequest();
}

bool ContentProxyClientClass::TakeTarget() {
  const RequestHead& head = Head();
  if (head.AbsoluteForm) {
    // The request target names the target; its host replaces the Host line's.
    FRequest.TargetScheme = head.TargetScheme.empty() ? "http" : head.TargetScheme;
    FRequest.TargetHost = head.TargetHost;
    FRequest.TargetPort = head.TargetPort;
  } else if (FSettings.Transparent) {
    if (!TakeDivertedTarget()) return false;
  } else {
    // The origin form: the Host line names the target (plain HTTP).
    std::string host, port;
    if (!ParseHostLine(head.Host, host, port)) return false;
    FRequest.TargetScheme = "http";
    FRequest.TargetHost = host;
    FRequest.TargetPort = port;
  }
  // The host and path as the filters, cache keys and the target see them: one reading, the
  // reverse proxy's (percent-encodings of unreserved characters decoded, dot segments removed, a
  // path above the root or an encoded NUL refused; host names lower-cased without a trailing dot).
  std::string hostName;
  if (!NormaliseRequestHost(FRequest.TargetHost, hostName) || hostName.empty()) return false;
  // An address in any spelling the resolver takes is the address: the lists, the keys and the
  // connect all see one text.
  std::string address;
  switch (CanonicalHostAddress(hostName, address)) {
    case HostAddressForm::Malformed:
      return false;
    case HostAddressForm::Address:
      hostName = std::move(address);
      if (FRequest.Transparent && hostName == FRequest.Destination) FRequest.HostCounts = true;
      break;
    case HostAddressForm::Name:
      break;
  }
  FRequest.TargetHost = std::move(hostName);
  if (!FPath.empty() && FPath != "*") {
    NormalisedRequestPath path;
    if (!NormaliseRequestPath(FPath, path)) return false;
    FPath = std::move(path.Path);
  }
  const bool v6 = FRequest.TargetHost.find(':') != std::string::npos;
  FRequest.TargetHostPort =
      (v6 ? "[" + FRequest.TargetHost + "]" : FRequest.TargetHost) + ":" + FRequest.TargetPort;
  return true;
}

bool ContentProxyClientClass::TakeDivertedTarget() {
  // The packet redirector diverted this connection: it goes where the client first addressed,
  // on the redirection port, whatever the Host line says. A connection the driver does not know
  // is answered 404 with nothing connected (Destination stays empty).
  FRequest.Transparent = true;
  FRequest.TargetScheme = "http";
  const uint32_t clientAddress = RuleAddress(ClientIP());
  const std::optional<uint32_t> destination =
      clientAddress == 0xFFFFFFFF
          ? std::nullopt
          : FPermissions.GetOriginalDestination(
                clientAddress, htons(RulePort(GetPeerPort(), 0)));
  TransparentTarget target;
  if (!TakeTransparentTarget(Head(), destination.value_or(0), FSettings.TransparentPort, target)) {
    return false;
  }
  FRequest.TargetHost = target.Host;
  FRequest.TargetPort = target.Port;
  FRequest.Destination = destination ? target.IP : std::string();
  FRequest.HostCounts = destination && target.HostIsDestination;
  return true;
}

}  // namespace zv
