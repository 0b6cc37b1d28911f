// The response relay: the target's header rebuilt for the client (status line in the client's
// HTTP version, hop-by-hop lines removed both ways as RFC 9110 asks of a proxy, the proxy's Via
// line), the choice of how the body travels (as it comes with its length, re-chunked for an
// HTTP/1.1 client, de-chunked for an HTTP/1.0 client and ended by the close, or taken whole to
// be searched and compressed: whole_body.cpp), the body
// streamed with flow control both ways, and the end of the upstream exchange.
//
// Place on the road: after the upstream request, until the answer is complete.
// In: the upstream client's header-end, doc-data, doc-end and request-done events; the client
// socket's data-sent events (RelayDataSent).
// Out: bytes on the client socket; EndAnswer (request_end.cpp); a failed exchange goes to
// Answer404 before the answer began, or cuts the client connection after.
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "platform/vcl/ascii_names.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

void ContentProxyClientClass::UpstreamHeaderEnd() {
  if (IsClosing() || FUpstreamClient == nullptr) return;
  if (State() != platform::wsConnected) {
    OnSocketError();
    return;
  }
  Touch();
  if (FRequest.Continuation.From >= 0) {
    ContinuationHeaderEnd();  // cache_use.cpp: the client has its header already
    return;
  }
  if (RefuseUpstreamResponse()) {  // filter_checks.cpp
    Answer403();
    return;
  }
  cproxyClient& cli = *FUpstreamClient;
  const platform::HttpHeaderLines& rcvd = cli.RcvdHeader();
  const int status = cli.StatusCode();
  const std::string statusText = std::to_string(status);
  FLogStatus = statusText;
  // Each line's name and kind, taken once for the facts and the copy below (the thread's vector
  // and texts keep their blocks; nothing else on this thread reads them before this handler
  // has used them).
  thread_local std::vector<ClassedHeaderLine> classed;
  thread_local OutgoingHeaderFacts facts;
  ClassAnswerLines(rcvd, classed, facts);
  const bool chunked = facts.Chunked;
  const bool head = FRequest.MethodClass == 1;
  const bool noBody = head || status == 204 || status == 304 || (status >= 100 && status < 200);
  const int64_t contentLength = cli.ContentLength();
  // The target fails: with the stale-copy switch on, a complete stored copy answers instead
  // (the target's answer is left unread and its connection dropped at the end).
  if ((status == 502 || status == 503 || status == 504) && FCacheSettings.ServeStale &&
      ServeStaleInsteadOfUpstream()) {
    return;
  }
  std::string& block = FAnswer.Header;
  block.clear();
  block += FVersion + " " + statusText;
  if (!cli.ReasonPhrase().empty()) block += " " + cli.ReasonPhrase();
  block += "\r\n";
  for (size_t i = 1; i < rcvd.size(); ++i) {
    const auto [name, kind] = classed[i];
    // Hop-by-hop lines (the Connection value's names included), Content-Length and Via go;
    // Server stays.
    if (name.empty() || IsHopByHopKind(kind) ||
        platform::AsciiEqualsLowerName(name, "content-length") ||
        platform::AsciiEqualsLowerName(name, "via")) {
      continue;
    }
    block += rcvd[i];
    block += "\r\n";
  }
  if (!FServerString.empty()) block += "Via: " + FServerString + "\r\n";
  FPhase = CProxyPhase::Answering;
  FUpstream.AnswerStarted = true;
  FUpstream.Complete = noBody;
  FAnswer.ContentLength = contentLength;
  // A body taken whole (whole_body.cpp) waits for its end: its header follows its length.
  if (!ChooseWholeBody(status, contentLength, noBody, chunked, facts)) return;
  FListenerThread.RecordAnswer(ClientIP(), FRequest.DDoSURL, statusText);
  DecideCacheStore(contentLength);  // cache_use.cpp
  if (FAnswer.StoreGzip && FCacheUse.Ram.Status != CacheTierStatus::Fill &&
      FCacheUse.Disk.Status != CacheTierStatus::Fill) {
    // No copy is filled after all: unless it is searched or compressed, the body streams.
    FAnswer.StoreGzip = false;
    if (!FAnswer.ScanPage) ChooseStreamMode(noBody, contentLength, chunked);
  }
  FSentHandler = SentHandler::Relay;
  if (FAnswer.Mode != RelayMode::Buffered) SendRelayedHeader();
  Resume();
  cli.ResumeReceiving();
}

void ContentProxyClientClass::SendRelayedHeader() {
  std::string& block = FAnswer.Header;
  AppendFramingLines(block, FRequest.MethodClass == 1);
  AppendConnectionLines(block);
  SendHeaderBlock();
}

void ContentProxyClientClass::AppendConnectionLines(std::string& block) const {
  const char* connection = FKeepAlive ? "keep-alive" : "close";
  block += std::string("Proxy-Connection: ") + connection + "\r\nConnection: " + connection + "\r\n\r\n";
}

void ContentProxyClientClass::UpstreamDocData(const char* data, int length) {
  if (IsClosing() || length <= 0) return;
  Touch();
  if (FAnswer.Mode == RelayMode::Buffered) {
    CollectBodyPiece(data, length);  // whole_body.cpp
    return;
  }
  if (FRequest.Continuation.From >= 0 && FAnswer.BytesSent + length > FAnswer.ContentLength) {
    CutAnswer();  // more than the rest of the answer: it cannot be told where it belongs
    return;
  }
  StoreBodyBytes(data, static_cast<size_t>(length));
  RelayPiece(data, length);
}

void ContentProxyClientClass::UpstreamDocEnd() {
  if (IsClosing()) return;
  FUpstream.Complete = true;
  if (FAnswer.Mode == RelayMode::Buffered) {
    ProcessWholeBody();  // whole_body.cpp
  } else if (FAnswer.Mode == RelayMode::Chunked) {
    SendToClient("0\r\n\r\n", 5);
  }
}

void ContentProxyClientClass::UpstreamRequestDone(uint16_t error) {
  if (IsClosing()) return;
  // Nothing reached the client yet: the target is unreachable (404 page); else the client
  // sees the connection end, never a short body.
  if (!OutgoingRequestEnded(error, FUpstream.Complete)) return;
  if (FRequest.Continuation.From >= 0 && FAnswer.BytesSent != FAnswer.ContentLength) {
    CutAnswer();
    return;
  }
  FPhase = CProxyPhase::UpstreamDone;
  if (AllSent()) FinishOutgoingExchange();
}

void ContentProxyClientClass::RelayDataSent(uint16_t error) {
  RelayDrained(error, FPhase == CProxyPhase::UpstreamDone && FUpstream.Complete);
}

void ContentProxyClientClass::FinishOutgoingExchange() {
  if (FBeingFreed || FClosing) return;
  if (FAnswer.CloseAfter) {
    CloseAfterAnswer();
    return;
  }
  EndAnswer();
}

void ContentProxyClientClass::ConnectionDataSent(platform::TWSocket*, uint16_t errCode) {
  if (IsClosing()) return;
  Touch();
  switch (FSentHandler) {
    case SentHandler::Relay:
      RelayDataSent(errCode);
      break;
    case SentHandler::BuiltIn:
      BuiltInAnswerSent(errCode);
      break;
    case SentHandler::Overload:
      OverloadReplySent(errCode);
      break;
    case SentHandler::Tunnel:
      TunnelClientDataSent(errCode);
      break;
    case SentHandler::Cache:
      ProxyCacheRoad::CacheDataSent(*this, errCode);
      break;
    default:
      break;
  }
}

}  // namespace zv
