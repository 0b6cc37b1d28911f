/*
 * Holds the state that bindings and commands share, and reads the start-up parameters from the ini
 * file. Events and the filter table have separate locks, and no method here takes both. The filter
 * table is kept as the raw bytes of the caller's record, a 4-byte count followed by fixed-size
 * filters, so setting and copying it are plain byte copies and only the stamps and counters are
 * edited in place.
 */
#include "driver/driver_state.h"

#include <time.h>

#include <cstring>

#include "platform/vcl/mem_ini_file.h"

namespace zv::driver {

using platform::ndis::NdisEvent;

namespace {

// Out-of-range values become 0 instead of being cut to 32 bits: 4294967297 gives 0, not 1.
uint32_t ReadParameter(const platform::TMemIniFile& ini, const char* key) {
  const int64_t value = ini.ReadInt64("Parameters", key, 0);
  return value < 0 || value > 0xFFFFFFFFLL ? 0 : static_cast<uint32_t>(value);
}

uint32_t SystemSecondsSince1980() {
  // Read for every frame; whole seconds are all it gives, so the clock the kernel updates at
  // each tick serves, without reading the time source.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // 1980-01-01 00:00:00 UTC is 315532800 seconds after the Unix epoch.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec - 315532800LL));
}

}  // namespace

DriverParameters ReadDriverParameters(const std::string& iniFileName) {
  DriverParameters parameters;
  try {
    const platform::TMemIniFile ini(iniFileName);
    parameters.MTUDecrement = ReadParameter(ini, "MTUDecrement");
    parameters.StartupMode = ReadParameter(ini, "StartupMode");
  } catch (const std::exception&) {
    // An unreadable file leaves both parameters at 0, as a missing one does.
  }
  return parameters;
}

// With no stages given, FStages points at this object's own FNoStages, so it is never null. Stages
// that are passed in are not owned and must outlive this object.
DriverState::DriverState(DriverParameters parameters, TranslationStages* stages)
    : FParameters(parameters),
      FStages(stages ? stages : &FNoStages),
      FClock(SystemSecondsSince1980) {}

uint32_t DriverState::SecondsSince1980() const { return FClock(); }

// No lock guards FClock, so set it before other threads ask for the time.
void DriverState::SetClock(std::function<uint32_t()> secondsSince1980) {
  FClock = std::move(secondsSince1980);
}

// --- Events -----------------------------------------------------------------------------------

void DriverState::SetGlobalEvent(GlobalEvent kind, std::shared_ptr<NdisEvent> event) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old event is freed with FEventsLock already released.
  std::shared_ptr<NdisEvent> released;
  std::lock_guard lock(FEventsLock);
  released.swap(FEvents[static_cast<int>(kind)]);
  FEvents[static_cast<int>(kind)] = std::move(event);
}

void DriverState::SignalGlobalEvent(GlobalEvent kind) const {
  // Works on its own reference, so the signal is sent outside the lock and the event stays alive
  // even if it is replaced meanwhile.
  if (auto event = GlobalEventOf(kind)) event->Signal();
}

std::shared_ptr<NdisEvent> DriverState::GlobalEventOf(GlobalEvent kind) const {
  std::lock_guard lock(FEventsLock);
  return FEvents[static_cast<int>(kind)];
}

// --- Static filter table ----------------------------------------------------------------------

void DriverState::StampFilters(std::vector<uint8_t>& table) const {
  const uint32_t now = SecondsSince1980();
  // Starts behind the count and stops at the last whole filter; leftover bytes at the end stay
  // unchanged.
  for (size_t at = 4; at + ndisapi::kStaticFilterSize <= table.size();
       at += ndisapi::kStaticFilterSize) {
    std::memcpy(&table[at + ndisapi::kStaticFilterStampOffset], &now, 4);
    std::memset(&table[at + ndisapi::kStaticFilterCountersOffset], 0, 16);
  }
}

bool DriverState::SetStaticFilterTable(std::span<const uint8_t> record) {
  std::lock_guard lock(FFilterLock);
  FFilterTable.assign(record.begin(), record.end());
  FHasFilterTable = true;
  StampFilters(FFilterTable);
  return true;
}

void DriverState::ResetStaticFilterTable() {
  std::lock_guard lock(FFilterLock);
  FFilterTable.clear();
  FFilterTable.shrink_to_fit();
  FHasFilterTable = false;
}

uint32_t DriverState::StaticFilterCount() const {
  std::lock_guard lock(FFilterLock);
  // Derived from the stored size, not from the count in the record, which must therefore be at
  // least 4 bytes long.
  return FHasFilterTable ? static_cast<uint32_t>((FFilterTable.size() - 4) /
                                                 ndisapi::kStaticFilterSize)
                         : 0;
}

bool DriverState::CopyStaticFilterTable(std::span<uint8_t> output, bool restartStats) {
  std::lock_guard lock(FFilterLock);
  if (!FHasFilterTable) {
    if (output.size() >= 4) std::memset(output.data(), 0, 4);
    return true;
  }
  if (output.size() < FFilterTable.size()) return false;
  std::memcpy(output.data(), FFilterTable.data(), FFilterTable.size());
  // Restarting after the copy, under the same lock, gives the caller the final counters, with no
  // update lost in between.
  if (restartStats) StampFilters(FFilterTable);
  return true;
}

void DriverState::StoreWords(std::span<const uint8_t> words) {
  std::lock_guard lock(FFilterLock);
  // The length alone picks the slot: 12 bytes go to the first, any other length to the second.
  FStoredWords[words.size() == 12 ? 0 : 1].assign(words.begin(), words.end());
}

}  // namespace zv::driver
