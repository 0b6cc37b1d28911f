// Fuzz target of the HTTP client's response parser. The first byte picks the request kind and
// the split size, so both HEAD handling and resumption across reads are exercised.
#include <cstddef>
#include <cstdint>

#include "platform/net/http_cli_parser.h"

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
