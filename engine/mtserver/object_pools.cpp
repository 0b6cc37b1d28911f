#include "engine/mtserver/object_pools.h"

namespace zv {

std::size_t ConnectionObjectIdleCap(std::uint32_t returnedLastSecond) {
  // Connection objects have no 128 step: from 21 to 40 returns a second the pool keeps 64.
  if (returnedLastSecond > 200) return 1024;
  if (returnedLastSecond > 100) return 512;
  if (returnedLastSecond > 40) return 256;
  if (returnedLastSecond > 10) return 64;
  return 32;
}

std::size_t BackendClientIdleCap(std::uint32_t returnedLastSecond) {
  if (returnedLastSecond > 200) return 1024;
  if (returnedLastSecond > 100) return 512;
  if (returnedLastSecond > 40) return 256;
  if (returnedLastSecond > 20) return 128;
  if (returnedLastSecond > 10) return 64;
  return 32;
}

}  // namespace zv
