// GunzipPieces: a gzip member (RFC 1952) held in memory inflated piece by piece into a sink, so
// that a large decompressed body is never held whole. The sink may stop the inflation early.
//
// Threads: no shared state.
#pragma once

#include <cstddef>
#include <functional>

namespace zv {

// Receives each inflated piece; returns false to stop.
using GunzipSink = std::function<bool(const char* data, size_t length)>;

// True when the whole member was inflated and every piece was taken by the sink; false on a
// damaged or cut member, or when the sink stopped.
bool GunzipPieces(const char* data, size_t length, const GunzipSink& sink);

}  // namespace zv
