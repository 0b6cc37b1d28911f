// rproxyClient: the back-end HTTP client of one reverse-proxy connection, taken from the
// listener's client pool for the life of the client connection and linked both ways with it
// (ownerConnection / workerThread) by PrepareForConnection.
//
// Flow control: the connection pauses the client's reading while the client socket still has
// relayed data queued, and resumes it when that queue drains. A pause made "for bandwidth"
// (a throttle pause) is lifted only by the once-a-second re-arming, never by a drained queue.
//
// Threads: used on the worker thread of its connection; between connections it lies in the
// listener's pool, detached from every thread.
#pragma once

#include <cstdint>

#include "platform/net/http_cli.h"
#include "platform/net/ssl_context.h"

namespace zv {

class HTTPClientConnectionOptions;
class ReverseProxyClientClass;
class ReverseProxyWorkerLink;

// The outgoing client of either proxy's connections: the HTTP client with the pause marks of
// the relay's flow control (rproxyClient here, cproxyClient in the content proxy).
class PausableHttpClient : public platform::THttpCli {
 public:
  // Pauses reading the back end's answer (bandwidth: a throttle pause, lifted only by
  // ResumeReceiving(true)). With no connection open it does nothing.
  void PauseReceiving(bool bandwidth);
  // Resumes reading unless a throttle pause holds and `bandwidth` is false; clears both marks.
  void ResumeReceiving(bool bandwidth = false);
  // Reads the data that arrived while reading was paused (after a resume).
  void ProcessPendingData();
  bool ReceivingPaused() const { return FPaused; }
  bool ThrottlePaused() const { return FThrottlePaused; }

  // Forgets the pause marks (a client back from its pool).
  void ResetMarks() { FPaused = FThrottlePaused = false; }

 private:
  bool FPaused = false;
  bool FThrottlePaused = false;
};

// An outgoing client linked with the connection that holds it and that connection's worker
// (both not owned; null while the client lies in its pool).
template <class ConnectionClass, class WorkerClass>
class OutgoingHttpClient : public PausableHttpClient {
 public:
  ConnectionClass* ownerConnection = nullptr;
  WorkerClass* workerThread = nullptr;
};

// The TLS files of a connection to a back-end server with the options `o`: its client
// certificate, and the CA bundle its certificate is checked against when the options say so
// (a bundle named without a folder lies in the program folder). The requests of the road and
// the latency probe take their contexts from the same files, so the probe refuses what the
// road refuses.
platform::ClientSslFiles BackendTlsFiles(const HTTPClientConnectionOptions& o);

class rproxyClient : public OutgoingHttpClient<ReverseProxyClientClass, ReverseProxyWorkerLink> {};

}  // namespace zv
