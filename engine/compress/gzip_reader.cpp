#include "engine/compress/gzip_reader.h"

#include <zlib.h>

#include <climits>

namespace zv {

bool GunzipPieces(const char* data, size_t length, const GunzipSink& sink) {
  if (length > UINT_MAX) return false;
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(length);
  char piece[65536];
  int result = Z_OK;
  bool taken = true;
  while (result == Z_OK && taken) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) break;
    const size_t produced = sizeof piece - stream.avail_out;
    if (produced > 0) taken = sink(piece, produced);
    // A member followed by more bytes: the next member (a decoder takes them all); bytes that
    // are no member fail it.
    if (result == Z_STREAM_END && stream.avail_in > 0 && taken) {
      if (inflateReset(&stream) != Z_OK) break;
      result = Z_OK;
      continue;
    }
    // No progress and no input left: the member is cut.
    if (result == Z_OK && produced == 0 && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END && taken;
}

}  // namespace zv
