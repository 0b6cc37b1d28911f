// cproxyClient: the outgoing HTTP client of one content-proxy connection, taken from the
// listener's client pool for the life of the client connection and kept for its following
// requests while the upstream connection may be reused. The pause marks of the relay's flow
// control are those of every proxy's outgoing client (PausableHttpClient).
//
// Threads: used on the worker thread of its connection; in the pool, detached from every thread.
#pragma once

#include "engine/proxy/connection/outgoing_http_client.h"

namespace zv {

class ContentProxyClientClass;
class ContentProxyWorkerLink;

class cproxyClient : public OutgoingHttpClient<ContentProxyClientClass, ContentProxyWorkerLink> {};

}  // namespace zv
