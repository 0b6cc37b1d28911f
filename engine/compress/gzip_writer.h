// CA2GZIP: one buffer held in memory turned into one complete gzip member (RFC 1952) in memory,
// in one call: the constructor compresses, the caller reads OutputBuffer()/OutputSize(), the
// destructor frees. Both proxies use it to compress answers for clients that accept gzip.
//
// The header is 1F 8B 08 00 00000000 00 00 (no name, no time, operating system 0), then raw
// deflate data, then the CRC-32 and the input length modulo 2^32, least significant byte first.
// Any zlib failure gives an empty result, never a member without its trailer.
//
// Threads: an object is used by one thread; no shared state.
#pragma once

#include <cstdint>
#include <vector>

namespace zv {

class CA2GZIP {
 public:
  // length -1: up to the terminating zero byte of data. level: the deflate level (1..9; 0
  // stores; -1 zlib's default).
  CA2GZIP(const char* data, int64_t length, int level);
  CA2GZIP(const CA2GZIP&) = delete;
  CA2GZIP& operator=(const CA2GZIP&) = delete;

  // The gzip member; null when no input was given or compression failed.
  const char* OutputBuffer() const { return FOutput.empty() ? nullptr : FOutput.data(); }
  int64_t OutputSize() const { return static_cast<int64_t>(FOutput.size()); }
  // The last zlib result (Z_STREAM_END, 1, after success).
  int LastResult() const { return FLastResult; }

 private:
  void Compress(const char* data, int64_t length);
  std::vector<char> FOutput;
  int FLevel;
  int FLastResult = 0;
};

}  // namespace zv
