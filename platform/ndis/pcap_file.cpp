/*
 * Writes a 24-byte file header, then each frame as a 16-byte record header and its bytes, with the
 * structs copied out as they lie in memory.
 */
#include "platform/ndis/pcap_file.h"

namespace zv::platform::ndis {

namespace {
struct PcapFileHeader {
  // Stored in the machine's byte order, which tells a reader the order of the other fields.
  uint32_t Magic = 0xA1B2C3D4;
  uint16_t VersionMajor = 2;
  uint16_t VersionMinor = 4;
  int32_t ThisZone = 0;
  uint32_t SigFigs = 0;
  uint32_t SnapLen = 65535;
  uint32_t LinkType = 1;  // Ethernet
};
struct PcapRecordHeader {
  uint32_t Seconds;
  uint32_t Microseconds;
  uint32_t CapturedLength;
  uint32_t OriginalLength;
};
}  // namespace

PcapWriter::PcapWriter(const std::string& path) : FFile(std::fopen(path.c_str(), "wb")) {
  if (!FFile) return;
  const PcapFileHeader header;
  if (std::fwrite(&header, sizeof(header), 1, FFile) != 1) {
    std::fclose(FFile);
    FFile = nullptr;
  }
}

PcapWriter::~PcapWriter() {
  if (FFile) std::fclose(FFile);
}

void PcapWriter::Write(std::span<const uint8_t> frame) {
  if (!FFile) return;
  const auto length = static_cast<uint32_t>(frame.size());
  // Counted up before use, so the first frame is stamped second 1.
  const PcapRecordHeader record{++FCount, 0, length, length};
  std::fwrite(&record, sizeof(record), 1, FFile);
  std::fwrite(frame.data(), 1, frame.size(), FFile);
  std::fflush(FFile);
}

}  // namespace zv::platform::ndis
