// The C library heap's settings the engine starts with.
#pragma once

#include <optional>
#include <string>

namespace zv::platform {

// The C library's heap setting the engine runs with: no per-thread cache of freed blocks.
// glibc keeps up to seven freed blocks of every small size per thread; a worker that served a
// burst of requests keeps them for good, malloc_trim cannot give them back, and each holds its
// page and the free space around it resident (about 300 B per idle kept-alive client at 4,000
// clients). The engine allocates nothing per kept-alive request; a new connection's allocations
// cost about 1.5 % more user instructions without the cache.
inline constexpr const char* HeapTunableName = "glibc.malloc.tcache_count";
inline constexpr const char* HeapTunableSetting = "glibc.malloc.tcache_count=0";

// The GLIBC_TUNABLES value to restart with, given the present one (null: unset); nothing when
// the present one already sets the thread cache (the administrator's own value is kept).
std::optional<std::string> HeapTunablesToRestartWith(const char* present);

// Called first in main: when the heap setting above is not in force yet, sets it in the
// environment and executes the program again (same process, same arguments); the C library
// reads it only at start. Does nothing with another C library, under a sanitizer (it has its
// own heap), for a privileged (set-id) start, or when the restart fails (the engine then runs
// with the library's default).
void StartWithEngineHeapSettings(char** argv);

// Gives the heap's free pages back to the system (malloc_trim). Does nothing under a sanitizer:
// the heap is the sanitizer's own, and the C library's heap, never used before, would be set up
// by this call on the calling thread as if it were the main one, which miscounts the main
// arena's threads and aborts the process when the second of them ends.
void TrimHeap();

}  // namespace zv::platform
