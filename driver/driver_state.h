// The redirector's global state, what its adapter bindings and device commands share: the
// start-up parameters, the packet buffer pool, the translation stages, the clock, the events
// registered by the caller, the static filter table and the stored words.
//
// Locks: FEventsLock and FFilterLock are leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/classification.h"
#include "driver/packet_buffer.h"
#include "platform/ndis/ndis_event.h"

namespace zv::driver {

// The two start-up parameters, from the "Parameters" section of the daemon's ini file.
struct DriverParameters {
  uint32_t MTUDecrement = 0;  // subtracted from the frame sizes the protocols are told
  uint32_t StartupMode = 0;   // initial queue mode of every new binding
};
// A missing file, section or key, or a value that is not a number from 0 to 4294967295, gives 0.
DriverParameters ReadDriverParameters(const std::string& iniFileName);

enum class GlobalEvent { Wan, AdapterList, NatLog, Syn };

class DriverState {
 public:
  // The stages default to none (every packet passes, their commands fail).
  DriverState(DriverParameters parameters, TranslationStages* stages);
  DriverState(const DriverState&) = delete;
  DriverState& operator=(const DriverState&) = delete;

  const DriverParameters& Parameters() const { return FParameters; }
  PacketBufferPool& Pool() { return FPool; }
  TranslationStages& Stages() { return *FStages; }
  // The driver's time base: seconds since 1980-01-01 00:00:00 UTC (low 32 bits).
  uint32_t SecondsSince1980() const;
  void SetClock(std::function<uint32_t()> secondsSince1980);

  // --- Events --------------------------------------------------------------------------------
  void SetGlobalEvent(GlobalEvent kind, std::shared_ptr<platform::ndis::NdisEvent> event);
  void SignalGlobalEvent(GlobalEvent kind) const;
  std::shared_ptr<platform::ndis::NdisEvent> GlobalEventOf(GlobalEvent kind) const;

  // --- Static filter table -------------------------------------------------------------------
  // Replaces the table by the record (count, then count filters), stamping every filter.
  bool SetStaticFilterTable(std::span<const uint8_t> record);
  void ResetStaticFilterTable();
  uint32_t StaticFilterCount() const;
  // Copies the table into output; false when output is shorter than the table. Without a table
  // writes a count of 0 when output holds 4 bytes. restartStats stamps and zeroes the counters
  // after copying.
  bool CopyStaticFilterTable(std::span<uint8_t> output, bool restartStats);

  // Words of the two commands without a client method: kept, no effect.
  void StoreWords(std::span<const uint8_t> words);

 private:
  void StampFilters(std::vector<uint8_t>& table) const;  // caller holds FFilterLock

  const DriverParameters FParameters;
  TranslationStages FNoStages;
  TranslationStages* FStages;
  PacketBufferPool FPool{kPacketBufferCount};
  std::function<uint32_t()> FClock;

  mutable std::mutex FEventsLock;  // guards FEvents
  std::shared_ptr<platform::ndis::NdisEvent> FEvents[4];

  mutable std::mutex FFilterLock;  // guards FFilterTable, FHasFilterTable, FStoredWords
  std::vector<uint8_t> FFilterTable;
  bool FHasFilterTable = false;
  std::vector<uint8_t> FStoredWords[2];
};

}  // namespace zv::driver
