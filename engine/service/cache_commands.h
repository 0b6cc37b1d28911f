// The engine's proxy cache as the container holds it, and the administration commands that
// list, clear and purge it and read and change its limits and folder.
//
// Sizes travel in whole megabytes (1 MB = 1048576 bytes), as 64-bit values; a negative size, or
// one whose byte count does not fit in 63 bits, refuses SET_CACHE_OPTIONS whole (`result`
// "false", the reason logged, nothing stored). A text that is not a number takes the field's
// default. Moving the disk cache to another folder empties the cache and deletes from the old
// folder only what the cache owns there.
//
// Threads: the service thread (the dispatcher); the cache serialises itself against the
// proxies' workers.
#pragma once

#include <string>

namespace zv {

class AdminServer;
class serverContainer;
struct EngineParts;

// Removes every cached object of the reverse-proxy site (its plain and its compressed keys);
// nothing without a cache.
void PurgeReverseProxySiteCache(serverContainer& container, const std::string& siteName);
// The cache commands; each throws (processing-error warning) when the container has no cache.
void AddCacheCommands(AdminServer& server, serverContainer& container);
// Sets the cache factory and chains AddCacheCommands into the parts' command registration.
void AddCacheParts(EngineParts& parts);

}  // namespace zv
