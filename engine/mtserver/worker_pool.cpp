/*
 * Decides how many workers a pool may hold before idle ones are ended, from the last second's
 * finished connections.
 */
#include "engine/mtserver/worker_pool.h"

#include "platform/os/system.h"

namespace zv {

std::int32_t ProcessorCount() { return platform::UsableProcessorCount(); }

std::int32_t WorkerLimit(std::uint32_t handedBackLastSecond, std::int32_t maxThreadsPooled,
                         std::int32_t processorCount) {
  std::int32_t limit;
  if (handedBackLastSecond > 4096) limit = maxThreadsPooled;
  else if (handedBackLastSecond > 2048) limit = maxThreadsPooled / 2;
  else if (handedBackLastSecond > 1024) limit = maxThreadsPooled / 4;
  else if (handedBackLastSecond > 512) limit = maxThreadsPooled / 8;
  else limit = maxThreadsPooled / 16;
  // With 64 pooled at most and 600 handed back, 64 / 8 gives 8; on 12 processors the result is 12.
  return limit < processorCount ? processorCount : limit;
}

}  // namespace zv
