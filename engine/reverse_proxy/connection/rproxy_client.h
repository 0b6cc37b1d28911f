// rproxyClient: the back-end HTTP client of one reverse-proxy connection, taken from the
// listener's client pool for the life of the client connection and linked both ways with it
// (ownerConnection / workerThread) by PrepareForConnection.
//
// Flow control: the connection pauses the client's reading while the client socket still has
// relayed data queued, and resumes it when that queue drains. A pause made "for bandwidth"
// (a throttle pause) is lifted only by the once-a-second re-arming, never by a drained queue
// (the pause marks of every proxy's outgoing client: PausableHttpClient).
//
// Threads: used on the worker thread of its connection; between connections it lies in the
// listener's pool, detached from every thread.
#pragma once

#include "engine/proxy/connection/outgoing_http_client.h"
#include "platform/net/ssl_context.h"

namespace zv {

class HTTPClientConnectionOptions;
class ReverseProxyClientClass;
class ReverseProxyWorkerLink;

// The TLS files of a connection to a back-end server with the options `o`: its client
// certificate, and the CA bundle its certificate is checked against when the options say so
// (a bundle named without a folder lies in the program folder). The requests of the road and
// the latency probe take their contexts from the same files, so the probe refuses what the
// road refuses.
platform::ClientSslFiles BackendTlsFiles(const HTTPClientConnectionOptions& o);

class rproxyClient : public OutgoingHttpClient<ReverseProxyClientClass, ReverseProxyWorkerLink> {};

}  // namespace zv
