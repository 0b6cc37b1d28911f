// The response relay: the target's header rebuilt for the client (status line in the client's
// HTTP version, hop-by-hop lines removed both ways as RFC 9110 asks of a proxy, the proxy's Via
// line), the choice of how the body travels (as it comes with its length, re-chunked for an
// HTTP/1.1 client, or de-chunked for an HTTP/1.0 client and ended by the close), the body
// streamed with flow control both ways, and the end of the upstream exchange.
//
// Place on the road: after the upstream request, until the answer is complete.
// In: the upstream client's header-end, doc-data, doc-end and request-done events; the client
// socket's data-sent events (RelayDataSent).
// Out: bytes on the client socket; EndAnswer (request_end.cpp); a failed exchange goes to
// Answer404 before the answer began, or cuts the client connection after.
#include <cstdio>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/reverse_proxy/connection/header_rewriting.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

std::string_view ValueOf(std::string_view line) {
  const size_t colon = line.find(':');
  std::string_view v = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

void ContentProxyClientClass::UpstreamHeaderEnd() {
  if (IsClosing() || FUpstreamClient == nullptr) return;
  if (State() != platform::wsConnected) {
    OnSocketError();
    return;
  }
  Touch();
  if (RefuseUpstreamResponse()) {  // filter_checks.cpp
    Answer403();
    return;
  }
  cproxyClient& cli = *FUpstreamClient;
  const std::vector<std::string>& rcvd = cli.RcvdHeader();
  const int status = cli.StatusCode();
  const std::string statusText = std::to_string(status);
  FLogStatus = statusText;
  std::string responseConnection;
  bool chunked = false;
  for (size_t i = 1; i < rcvd.size(); ++i) {
    const std::string_view name = HeaderName(rcvd[i]);
    if (platform::SameText(name, "connection")) {
      if (!responseConnection.empty()) responseConnection += ", ";
      responseConnection.append(ValueOf(rcvd[i]));
    } else if (platform::SameText(name, "transfer-encoding")) {
      chunked = true;  // the client library accepts "chunked" only as the final coding
    }
  }
  const bool head = FRequest.MethodClass == 1;
  const bool noBody = head || status == 204 || status == 304 || (status >= 100 && status < 200);
  const int64_t contentLength = cli.ContentLength();
  std::string& block = FAnswer.Header;
  block.clear();
  block += FVersion + " " + statusText;
  if (!cli.ReasonPhrase().empty()) block += " " + cli.ReasonPhrase();
  block += "\r\n";
  for (size_t i = 1; i < rcvd.size(); ++i) {
    const std::string_view name = HeaderName(rcvd[i]);
    if (name.empty() || IsHopByHopHeader(name, responseConnection)) continue;
    if (platform::SameText(name, "content-length") || platform::SameText(name, "via")) continue;
    block += rcvd[i];
    block += "\r\n";
  }
  if (!FServerString.empty()) block += "Via: " + FServerString + "\r\n";
  FPhase = CProxyPhase::Answering;
  FUpstream.AnswerStarted = true;
  FUpstream.Complete = noBody;
  FAnswer.ContentLength = contentLength;
  if (noBody) {
    FAnswer.Mode = CProxyBodyMode::None;
  } else if (contentLength >= 0 && !chunked) {
    FAnswer.Mode = CProxyBodyMode::Plain;
  } else if (FVersion == "HTTP/1.1") {
    FAnswer.Mode = CProxyBodyMode::Chunked;
  } else {
    FAnswer.Mode = CProxyBodyMode::CloseDelimited;  // the close ends the body
    FKeepAlive = false;
  }
  FListenerThread.RecordAnswer(FClientIP, FRequest.DDoSURL, statusText);
  FSentHandler = SentHandler::Relay;
  SendRelayedHeader();
  Resume();
  cli.ResumeReceiving();
}

void ContentProxyClientClass::SendRelayedHeader() {
  std::string& block = FAnswer.Header;
  switch (FAnswer.Mode) {
    case CProxyBodyMode::None:
      // HEAD keeps the target's length; 204 and 304 carry none.
      if (FAnswer.ContentLength >= 0 && FRequest.MethodClass == 1) {
        block += "Content-Length: " + std::to_string(FAnswer.ContentLength) + "\r\n";
      }
      break;
    case CProxyBodyMode::Plain:
      block += "Content-Length: " + std::to_string(FAnswer.ContentLength) + "\r\n";
      break;
    case CProxyBodyMode::Chunked:
      block += "Transfer-Encoding: chunked\r\n";
      break;
    case CProxyBodyMode::CloseDelimited:
      break;
  }
  const char* connection = FKeepAlive ? "keep-alive" : "close";
  block += std::string("Proxy-Connection: ") + connection + "\r\nConnection: " + connection + "\r\n\r\n";
  FAnswer.HeaderSent = true;
  FAnswer.HeaderBytes = static_cast<int64_t>(block.size());
  if (FAnswer.Mode == CProxyBodyMode::None || FAnswer.ContentLength == 0) {
    SendToClient(block.data(), static_cast<int>(block.size()));
  } else {
    // The body's first piece usually follows in the same event: both leave in one send.
    FLimits.WaitingForUpstream = false;
    Touch();
    SendSoon(block.data(), static_cast<int>(block.size()));
  }
}

void ContentProxyClientClass::UpstreamDocData(const char* data, int length) {
  if (IsClosing() || length <= 0) return;
  Touch();
  if (FAnswer.Mode == CProxyBodyMode::Chunked) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%X\r\n", static_cast<unsigned>(length));
    PutDataInSendBuffer(size, n);
    PutDataInSendBuffer(data, length);
    SendToClient("\r\n", 2);
  } else {
    SendToClient(data, length);
  }
  FAnswer.BytesSent += length;
  CountTraffic(length, false);
  // While the client has not taken what was sent, the target is not read further: memory stays
  // bounded whatever the body's size.
  if (!AllSent() && FUpstreamClient != nullptr) FUpstreamClient->PauseReceiving(false);
}

void ContentProxyClientClass::UpstreamDocEnd() {
  if (IsClosing()) return;
  FUpstream.Complete = true;
  if (FAnswer.Mode == CProxyBodyMode::Chunked) SendToClient("0\r\n\r\n", 5);
}

void ContentProxyClientClass::UpstreamRequestDone(uint16_t error) {
  if (IsClosing()) return;
  if (FUpstreamClient != nullptr) platform::DetachHttpClientEvents(FUpstreamClient);
  if (error != 0 || !FUpstream.Complete) {
    FUpstream.SendError = error != 0 ? error : -1;
    if (!FUpstream.AnswerStarted) {
      // Nothing reached the client yet: the target is unreachable.
      Resume();
      Answer404();
    } else {
      // The answer is cut: the client must see the connection end, not a short body.
      FKeepAlive = false;
      OnSocketError();
    }
    return;
  }
  if (FRequest.BodyRelaying && FRequest.BodyReceived < FRequest.BodyExpected) {
    // The target answered before the whole body came: the rest cannot be told from a next
    // request, and the upstream connection is out of step.
    FUpstream.SendError = -1;
    FKeepAlive = false;
    FAnswer.CloseAfter = true;
  }
  FPhase = CProxyPhase::UpstreamDone;
  if (AllSent()) FinishUpstreamExchange();
}

void ContentProxyClientClass::RelayDataSent(uint16_t error) {
  if (error != 0) {
    FSocketError = error;
    OnSocketError();
    return;
  }
  if (!AllSent()) return;
  if (FPhase == CProxyPhase::UpstreamDone && FUpstream.Complete) {
    FinishUpstreamExchange();
    return;
  }
  if (FUpstreamClient != nullptr && !FUpstreamClient->ThrottlePaused()) {
    FLimits.WaitingForUpstream = true;
    FUpstreamClient->ResumeReceiving();
  }
}

void ContentProxyClientClass::FinishUpstreamExchange() {
  if (FBeingFreed || FClosing) return;
  if (FAnswer.CloseAfter) {
    FSentHandler = SentHandler::None;
    FState = hcRequest;
    Shutdown(1);
    SetLineMode(false);
    Resume();
    ReleaseUpstreamIfUnusable(1);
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
    default:
      break;
  }
}

}  // namespace zv
