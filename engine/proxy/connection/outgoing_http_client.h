// The outgoing HTTP client of either proxy's connections (the reverse proxy's rproxyClient, the
// content proxy's cproxyClient), taken from the listener's client pool for the life of a client
// connection and linked both ways with it.
//
// Flow control: the connection pauses the client's reading while the client socket still has
// relayed data queued, and resumes it when that queue drains. A pause made "for bandwidth"
// (a throttle pause) is lifted only by the once-a-second re-arming, never by a drained queue.
//
// Threads: used on the worker thread of its connection; between connections it lies in the
// listener's pool, detached from every thread.
#pragma once

#include "platform/net/http_cli.h"

namespace zv {

// The outgoing client of either proxy's connections: the HTTP client with the pause marks of
// the relay's flow control.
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

}  // namespace zv
