// The connection object itself: construction from the listener's snapshot, preparation for a
// new client on its worker, release to the pool, the per-connection messages and the
// once-a-second time-outs.
//
// Place on the road: before the first request (PrepareForConnection) and after the last
// (ReleaseToPool); the messages drive every phase in between.
// Messages in: WM_BODY_READY, WM_ABORT_CONNECTION, WM_RELEASE_CONNECTION, WM_FINISH_REQUEST
// (posted to the connection's own window).
// Messages out: WM_CPROXY_CONNECTION_DONE to the listener (PostConnectionDone).
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/header_constants.h"

namespace zv {

ContentProxyClientClass::ContentProxyClientClass(ContentProxyListenerLink& listener)
    : ProxyConnection(listener.Snapshot().ServerStringMode, listener.Snapshot().SendBufferSize),
      FListenerThread(listener),
      FSettings(listener.Snapshot()),
      FPermissions(listener.Permissions()) {
  if (FSettings.ReceiveBufferSize < 4096) FSettings.ReceiveBufferSize = 4096;
  if (FSettings.SendBulkSize < 4096) FSettings.SendBulkSize = 4096;
  FReceiveBufferSize = FSettings.ReceiveBufferSize;
  FReader.SetForwardProxyMode(true);
  FCache = FSettings.Cache;
  FCacheSettings.TakeSwitches(FSettings);
  FCacheSettings.SendBufferSize = FSettings.SendBufferSize;
  FCacheSettings.VerifySettings = &FPermissions.GetCacheSettings();
  FCacheSettings.VerifyFrequency = CacheBehaviourSettings::VerifyFrequencyCallback;
  int64_t minimum = 0, maximum = 0;
  FPermissions.GetCompressionSettings().GetCompressionSizeLimits(minimum, maximum);
  FCacheSettings.CompressMinSize = minimum;
  FCacheSettings.CompressMaxSize = maximum;
  PreparePascalVariablesForReuse();
}

ContentProxyClientClass::~ContentProxyClientClass() {
  if (FTunnelSocket) {
    FTunnelSocket->OnSessionConnected = nullptr;
    FTunnelSocket->OnDataAvailable = nullptr;
    FTunnelSocket->OnDataSent = nullptr;
    FTunnelSocket->OnSessionClosed = nullptr;
  }
}

void ContentProxyClientClass::PrepareForConnection() {
  FRequest = RequestState{};
  FUpstream.Complete = false;
  FAnswer = AnswerState{};
  FLimits = LimitState{};
  FPhase = CProxyPhase::Idle;
  FClientCountry = "-";
  // Outside a request head the socket's bytes are read by their taker (a body relay, a tunnel,
  // a drop), never ahead into the socket's buffer: a next request sent while this one is served
  // stays in the kernel, and the client's end of the stream is only taken for a close once what
  // it sent before it has been read (a request that came with the end is still answered).
  ReadAhead = false;
  PrepareSharedState(FSettings.MaxRequestSize, FSettings.TCPWindowSize);
}

void ContentProxyClientClass::ReleaseToPool() {
  ReleaseCacheObjects();
  FProxyAuth.ResetConnection();
  DetachSharedParts();
  if (FTunnelSocket) {
    CloseTunnelSocket();
    FTunnelSocket->ThreadDetach();
  }
  FUpstream.SslContext.reset();
  FinishReleaseToPool();
}

void ContentProxyClientClass::HandBackConnection(cproxyClient* client) {
  FListenerThread.PostConnectionDone(this, client);
}

void ContentProxyClientClass::CountTraffic(int64_t bytes, bool upload) {
  if (bytes <= 0) return;
  if (FWorkerThread != nullptr) FWorkerThread->AddBytes(bytes);
  // Per-connection caps and the proxy-wide quota: the side that exceeded its second's share
  // waits for the next second.
  if (upload && FSettings.UploadLimit > 0) FLimits.UploadBytes += bytes;
  if (!upload && FSettings.DownloadLimit > 0) FLimits.DownloadBytes += bytes;
  if (FSettings.QuotaEnabled && FPermissions.AddTraffic(bytes)) FLimits.QuotaHeld = true;
  if (upload && UploadHeld()) {
    if (!Paused()) Pause();
  } else if (!upload && DownloadHeld()) {
    if (FTunnel.Connected) {
      if (!FTunnelSocket->Paused()) FTunnelSocket->Pause();
    } else if (FUpstreamClient != nullptr) {
      FUpstreamClient->PauseReceiving(true);
    }
  }
}

// What one side may still read this second: the rest of its own limit's share and of the
// proxy's quota, which every connection of the proxy draws on. Reads that take no more keep
// every second within its share; at 0 the side waits for the second's tick.
int64_t ContentProxyClientClass::ShareLeft(bool upload) {
  int64_t share = INT64_MAX;
  const int64_t limit = upload ? FSettings.UploadLimit : FSettings.DownloadLimit;
  if (limit > 0) {
    share = std::max<int64_t>(limit - (upload ? FLimits.UploadBytes : FLimits.DownloadBytes), 0);
  }
  if (FSettings.QuotaEnabled) {
    const int64_t left = FPermissions.QuotaLeft();
    if (left <= 0) FLimits.QuotaHeld = true;
    share = std::min(share, left);
  }
  return share;
}

void ContentProxyClientClass::SecondTick() {
  if (IsClosing()) return;
  if (FTunnel.Connected) {
    TunnelSecondTick();
    return;
  }
  const bool downloadHeld = DownloadHeld();
  // A new second's shares. An answer's piece is counted once sent, so it may pass the share:
  // what it took beyond is taken from the next second's, keeping the rate within the limit.
  const auto carry = [](int64_t counted, int64_t limit) {
    return limit > 0 ? std::max<int64_t>(counted - limit, 0) : 0;
  };
  FLimits.UploadBytes = carry(FLimits.UploadBytes, FSettings.UploadLimit);
  FLimits.DownloadBytes = carry(FLimits.DownloadBytes, FSettings.DownloadLimit);
  FLimits.QuotaHeld = FSettings.QuotaEnabled && FPermissions.IsOverQuota();
  // A body held by the throttles (its reads never pass the share) goes on.
  if (Paused() && FRequest.BodyRelaying && FRequest.BodyReceived < FRequest.BodyExpected &&
      ShareLeft(true) > 0) {
    Resume();
    RelayRequestBody();
  }
  if (DownloadHeld()) return;
  if (downloadHeld && FSentHandler == SentHandler::Cache) {
    ProxyCacheRoad::ResumeCachedAnswer(*this);
  } else if (downloadHeld && FUpstreamClient != nullptr && AllSent()) {
    FUpstreamClient->ResumeReceiving(true);
    FUpstreamClient->ProcessPendingData();
  }
}

void ContentProxyClientClass::WndProc(platform::Message& msg) {
  if (!HandleConnectionMessage(msg)) THttpMTConnection::WndProc(msg);
}

// ---- Time-outs ------------------------------------------------------------------------------

void ContentProxyClientClass::CheckTimeouts() {
  if (IsClosing()) return;
  const uint64_t now = Now();
  const KeepAliveSettings& k = FSettings.KeepAlive;
  // A request head that takes longer than "Request Total Time" in all is cut.
  if (FLimits.AwaitingRequest && FReader.Started() &&
      now - FLimits.RequestStartTick > static_cast<uint64_t>(k.RequestTotalTime) * 1000) {
    AbortConnection();
    return;
  }
  int limit;
  if (FPhase == CProxyPhase::Idle) {
    limit = FKeepAlive && FRequestCount > 0 ? k.KeepAliveTimeout : k.RequestTimeout;
  } else {
    limit = FLimits.Wait != WaitAfterClientSend ? k.ServerTransferTimeout : k.TransferTimeout;
  }
  if (limit <= 0 || now - FLimits.LastActivityTick < static_cast<uint64_t>(limit) * 1000) return;
  // Nothing sent to the client yet: the target did not answer in time.
  // A refused client is not answered: its connection only ends.
  if (FPhase != CProxyPhase::Idle && !FAnswer.HeaderSent && FSentHandler != SentHandler::Overload &&
      !FAnswer.BuiltIn && FLogStatus != "4032") {
    Answer404();
    return;
  }
  AbortConnection();
}

}  // namespace zv
