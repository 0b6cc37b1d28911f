// Feeds arbitrary bytes to the content proxy's intake: the request head reader in forward-proxy
// mode, line by line as the socket's line mode delivers them (a line longer than the socket's
// buffer arrives as an overflow), over any number of pipelined heads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/mtserver/http_syntax.h"
#include "engine/proxy/connection/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zv::RequestHeadReader reader;
  reader.SetForwardProxyMode(true);
  reader.Reset(4096);
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    end = end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view line = input.substr(start, end - start);
    const bool overflow = line.size() > zv::RequestHeadReader::MaxLineLength;
    const zv::HeadStep step = reader.Feed(line, overflow);
    if (step != zv::HeadStep::More) {
      const zv::RequestHead& head = reader.Head();
      // What the road relies on: a complete head names a usable port when it names a target.
      if (step == zv::HeadStep::Complete && head.AbsoluteForm &&
          (head.TargetHost.empty() || head.TargetPort.empty() ||
           head.TargetHost.find('@') != std::string::npos)) {
        __builtin_trap();
      }
      // A complete head holds only lines the framework's grammar accepts, read as one of the
      // two versions the answers speak.
      if (step == zv::HeadStep::Complete) {
        if (head.Version != "HTTP/1.0" && head.Version != "HTTP/1.1") __builtin_trap();
        for (size_t i = 0; i < head.LineCount; ++i) {
          if (zv::CheckHeaderLine(head.Lines[i]) != zv::THttpSyntaxStatus::Ok) __builtin_trap();
        }
      }
      reader.Reset(4096);
    }
    start = end;
  }
  return 0;
}
