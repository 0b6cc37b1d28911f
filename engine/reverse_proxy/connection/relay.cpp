// The response relay: the back end's body streamed to the client as it arrives (re-framed in
// chunks, or de-chunked for an HTTP/1.0 client), or buffered and compressed; the back end is
// read only while the client socket keeps up; the end of the back-end exchange.
//
// Place on the road: after the response header, until the answer is complete.
// In: the back-end client's doc-data, doc-end and request-done events; the client socket's
// data-sent events (OnRelayDataSent).
// Out: body bytes on the client socket; EndResponse (request_end.cpp); a failed exchange goes
// to Answer404 (fail-over, 503) or aborts the client connection when the answer had begun.
#include "engine/compress/gzip_reader.h"
#include "engine/compress/gzip_writer.h"
#include "engine/core/header_utils.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "platform/net/http_cli.h"

namespace zv {

void ReverseProxyClientClass::OnBackendDocData(const char* data, int length) {
  if (IsClosing() || length <= 0) return;
  Touch();
  if (FAnswer->Mode == RelayMode::Buffered) {
    if (static_cast<int64_t>(FAnswer->Buffer.size()) + length <= MaxBufferedBody) {
      FAnswer->Buffer.append(data, static_cast<size_t>(length));
      return;
    }
    // Larger than the buffer may grow: the body goes out unmodified as a stream, and a gzip
    // body's copy is dropped, never kept cut.
    if (FAnswer->StoreGzip) {
      FAnswer->StoreGzip = false;
      ProxyCacheRoad::DiscardStores(*this);
    }
    FAnswer->CompressionLevel = 0;
    FAnswer->RewritePage = false;
    FlushBufferedBody();
  }
  if (ContinuingCopy() && FAnswer->BytesSent + length > FAnswer->ContentLength) {
    CutContinuedAnswer();  // more than the rest of the answer: it cannot be told where it belongs
    return;
  }
  StoreBodyBytes(data, static_cast<size_t>(length));
  RelayPiece(data, length);
}

void ReverseProxyClientClass::FlushBufferedBody() {
  // Sends the header with the back end's own framing, then what was buffered.
  FAnswer->Mode = RelayMode::Plain;
  SendRelayedHeader();
  std::string buffered;
  buffered.swap(FAnswer->Buffer);
  StoreBodyBytes(buffered.data(), buffered.size());
  RelayPiece(buffered.data(), static_cast<int>(buffered.size()));
}

void ReverseProxyClientClass::OnBackendDocEnd() {
  if (IsClosing()) return;
  FAnswer->BackendComplete = true;
  if (FAnswer->Mode == RelayMode::Buffered) {
    if (FAnswer->InflatePage && !InflateBufferedPage()) {
      // Not a gzip body after all (or too large inflated): it goes out as the back end sent it.
      FAnswer->RewritePage = false;
      FAnswer->CompressionLevel = 0;
    }
    if (FAnswer->RewritePage) RewriteBufferedPage();
    StoreBufferedGzipBody();
    const int64_t size = static_cast<int64_t>(FAnswer->Buffer.size());
    if (size < FSite.CompressMinSize || size > FSite.CompressMaxSize) FAnswer->CompressionLevel = 0;
    if (FAnswer->CompressionLevel <= 0) {
      FAnswer->ContentLength = static_cast<int64_t>(FAnswer->Buffer.size());
      FlushBufferedBody();
      return;
    }
    CompressRelayedBody();
  } else if (FAnswer->Mode == RelayMode::Chunked) {
    SendToClient("0\r\n\r\n", 5);
  }
}

bool ReverseProxyClientClass::InflateBufferedPage() {
  std::string plain;
  const auto take = [&plain](const char* data, size_t length) {
    if (plain.size() + length > static_cast<size_t>(MaxBufferedBody)) return false;
    plain.append(data, length);
    return true;
  };
  const bool inflated = GunzipPieces(FAnswer->Buffer.data(), FAnswer->Buffer.size(), take);
  if (!inflated) return false;
  FAnswer->Buffer.swap(plain);
  FAnswer->BackendGzip = false;
  RemoveHeaderField("Content-Encoding", FAnswer->Header);
  return true;
}

void ReverseProxyClientClass::CompressRelayedBody() {
  CA2GZIP gzip(FAnswer->Buffer.data(), static_cast<int64_t>(FAnswer->Buffer.size()),
               FAnswer->CompressionLevel);
  if (gzip.OutputSize() == 0) {
    // Compression failed: the body goes out as the back end sent it.
    FAnswer->ContentLength = static_cast<int64_t>(FAnswer->Buffer.size());
    FlushBufferedBody();
    return;
  }
  StoreBodyBytes(FAnswer->Buffer.data(), FAnswer->Buffer.size());  // the cache keeps the plain body
  FAnswer->Header += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
  FAnswer->ContentLength = gzip.OutputSize();
  FAnswer->Mode = RelayMode::Plain;
  SendRelayedHeader();
  RelayPiece(gzip.OutputBuffer(), static_cast<int>(gzip.OutputSize()));
  FAnswer->Buffer.clear();
}

void ReverseProxyClientClass::OnRelayDataSent(uint16_t error) {
  const bool exchangeDone = FPhase >= PhaseBackendDone && FAnswer->BackendComplete;
  if (error == 0 && exchangeDone && AllSent()) {
    // The answer's last bytes have left (a kept-alive answer's usual end). The data-sent event
    // comes from the socket's deferred run, which only reads on after it: the request is
    // finished here, not through a message. A release asked for meanwhile would hand the
    // connection back under that run, so it keeps the message.
    FinishOutgoingExchange(!FBackend.ReleaseRequested);
    return;
  }
  RelayDrained(error, exchangeDone);
}

void ReverseProxyClientClass::OnBackendRequestDone(uint16_t error) {
  if (IsClosing()) return;
  // Nothing may have reached the client yet: another server may take the request (while no
  // byte of its body has been used), else the 503 page. A refused TLS handshake is the 503 page
  // at once, and no failure of the server: its certificate was checked against the name this
  // request chose (its Host, where the rule keeps it), and any client can send a name the
  // certificate lacks. The latency probe checks the certificate itself.
  if (error == platform::httperrSslHandshake) {
    FAnswer->AnswerUnavailable = true;
    ReportRefusedHandshake();
  } else if (error != 0 || !FAnswer->BackendComplete) {
    FAnswer->AnswerUnavailable = false;
  }
  if (!OutgoingRequestEnded(error, FAnswer->BackendComplete)) return;
  if (ContinuingCopy() && FAnswer->BytesSent != FAnswer->ContentLength) {
    CutContinuedAnswer();
    return;
  }
  FPhase = PhaseBackendDone;
  if (AllSent()) FinishOutgoingExchange(true);  // in the client's request-done message
}

void ReverseProxyClientClass::FinishOutgoingExchange(bool finishNow) {
  if (FBeingFreed || FClosing) return;
  FPhase = PhaseExchangeFinished;
  if (FAnswer->CloseAfter) {
    ReleaseCacheObjects();
    CloseAfterAnswer();
    return;
  }
  EndResponse(finishNow);
}

void ReverseProxyClientClass::ConnectionDataSent(platform::TWSocket*, uint16_t errCode) {
  if (IsClosing()) return;
  Touch();
  switch (FSentHandler) {
    case SentHandler::Relay:
      OnRelayDataSent(errCode);
      break;
    case SentHandler::BuiltIn:
      BuiltInAnswerSent(errCode);
      break;
    case SentHandler::Overload:
      OverloadAnswerSent(this, errCode);
      break;
    case SentHandler::Cache:
      OnCacheDataSent(errCode);
      break;
    default:
      break;
  }
}

}  // namespace zv
