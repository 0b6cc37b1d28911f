// GunzipPieces: a gzip body (RFC 1952: one member or several in a row) held in memory inflated
// piece by piece into a sink, so that a large decompressed body is never held whole. The sink may
// stop the inflation early.
//
// Threads: no shared state.
#pragma once

#include <cstddef>
#include <functional>

namespace zv {

// Receives each inflated piece; returns false to stop.
using GunzipSink = std::function<bool(const char* data, size_t length)>;

// True when every member was inflated and every piece was taken by the sink; false on a damaged
// or cut member, bytes after a member that are no member, or when the sink stopped.
bool GunzipPieces(const char* data, size_t length, const GunzipSink& sink);

}  // namespace zv
