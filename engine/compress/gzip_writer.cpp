// CA2GZIP: see gzip_writer.h.
#include "engine/compress/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zv {

namespace {

constexpr unsigned char GzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};
// Size of the window deflate writes into before it is appended to the output.
constexpr size_t WorkWindow = 16384;

void AppendUInt32(std::vector<char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

CA2GZIP::CA2GZIP(const char* data, int64_t length, int level) : FLevel(level) {
  Compress(data, length);
}

void CA2GZIP::Compress(const char* data, int64_t length) {
  if (data == nullptr) return;
  if (length < 0) length = static_cast<int64_t>(std::strlen(data));
  z_stream stream{};
  FLastResult = deflateInit2(&stream, FLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (FLastResult != Z_OK) return;
  // The output is about the size of the input for data that does not compress; reserve the
  // bound once so the member grows without copies.
  const uLong bound = deflateBound(&stream, static_cast<uLong>(length));
  FOutput.reserve(sizeof GzipHeader + bound + 8);
  FOutput.assign(reinterpret_cast<const char*>(GzipHeader),
                 reinterpret_cast<const char*>(GzipHeader) + sizeof GzipHeader);

  uLong crc = crc32(0L, Z_NULL, 0);
  unsigned char window[WorkWindow];
  const auto* next = reinterpret_cast<const Bytef*>(data);
  int64_t left = length;
  bool ok = true;
  int flush = Z_NO_FLUSH;
  do {
    // zlib counts in uInt: feed at most that much at a time.
    const uInt piece = static_cast<uInt>(
        std::min<int64_t>(left, std::numeric_limits<uInt>::max() / 2));
    stream.next_in = const_cast<Bytef*>(next);
    stream.avail_in = piece;
    crc = crc32(crc, next, piece);
    next += piece;
    left -= piece;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = window;
      stream.avail_out = sizeof window;
      FLastResult = deflate(&stream, flush);
      if (FLastResult == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      FOutput.insert(FOutput.end(), reinterpret_cast<char*>(window),
                     reinterpret_cast<char*>(window) + (sizeof window - stream.avail_out));
    } while (stream.avail_out == 0);
  } while (ok && flush != Z_FINISH);
  if (ok && FLastResult != Z_STREAM_END) ok = false;
  deflateEnd(&stream);
  if (!ok) {
    FOutput.clear();
    return;
  }
  AppendUInt32(FOutput, static_cast<uint32_t>(crc));
  AppendUInt32(FOutput, static_cast<uint32_t>(static_cast<uint64_t>(length) & 0xFFFFFFFFu));
}

}  // namespace zv
