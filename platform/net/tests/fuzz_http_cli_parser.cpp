// Fuzz target of the HTTP client's response parser. The first byte picks the request kind and
// the split size, so both HEAD handling and resumption across reads are exercised.
#include <cstddef>
#include <cstdint>

#include "platform/net/http_cli_parser.h"
#include "tests/fuzz/fuzz_seeds.h"

ZV_FUZZ_SEEDS({
    "\x01HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "\x03HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n0\r\nT: 1\r\n\r\n",
    "\x02HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\r\nConnection: keep-alive\r\n\r\nbody",
    "\x04HTTP/1.1 204 No Content\r\nContent-Length: 3, 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
})

namespace {

struct CheckingSink : zv::platform::HttpResponseSink {
  size_t Bytes = 0;
  int Completes = 0;
  void OnResponseLine(std::string_view line, bool) override {
    if (line.size() > zv::platform::HttpResponseParser::MaxLineLength) __builtin_trap();
  }
  void OnResponseHeaderEnd() override {}
  bool OnResponseBody(const char*, size_t count) override {
    Bytes += count;
    return (Bytes & 1) == 0;  // stop now and then, as a paused client does
  }
  void OnResponseComplete() override { ++Completes; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool head = (data[0] & 1) != 0;
  const size_t step = 1 + (data[0] >> 1);
  const char* input = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  CheckingSink sink;
  zv::platform::HttpResponseParser parser(sink);
  parser.Reset(head);
  // Responses follow one another as on a kept-alive connection.
  while (left > 0 && !parser.Failed()) {
    const size_t n = left < step ? left : step;
    const size_t used = parser.Feed(input, n);
    input += used;
    left -= used;
    if (parser.Complete()) {
      parser.Reset(head);
    } else if (used == 0) {
      break;
    }
  }
  parser.FeedEnd();
  if (sink.Completes > 1 + static_cast<int>(size)) __builtin_trap();
  return 0;
}
