// Writes frames to a classic pcap file (Ethernet link type), so captures of the in-memory back
// end can be read by any capture tool. Time stamps are the frame's sequence number in seconds,
// which keeps test captures reproducible.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace zv::platform::ndis {

class PcapWriter {
 public:
  // Creates or truncates the file and writes the file header; Good() tells whether that worked.
  explicit PcapWriter(const std::string& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool Good() const { return FFile != nullptr; }
  void Write(std::span<const uint8_t> frame);
  uint32_t Count() const { return FCount; }

 private:
  std::FILE* FFile;
  uint32_t FCount = 0;
};

}  // namespace zv::platform::ndis
