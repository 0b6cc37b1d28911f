#include "platform/os/heap_settings.h"

#include <malloc.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

// Under a sanitizer the heap is the sanitizer's own: no restart. GCC names it by macro, clang
// by feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_HEAP_IS_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZV_HEAP_IS_SANITIZERS 1
#endif
#endif

namespace zv::platform {

std::optional<std::string> HeapTunablesToRestartWith(const char* present) {
  if (present == nullptr || *present == '\0') return std::string(HeapTunableSetting);
  if (std::strstr(present, HeapTunableName) != nullptr) return std::nullopt;
  return std::string(present) + ":" + HeapTunableSetting;
}

void StartWithEngineHeapSettings(char** argv) {
#if defined(__GLIBC__) && !defined(ZV_HEAP_IS_SANITIZERS)
  // A set-id start has the tunables filtered by the loader: the restart would never see its own.
  if (getauxval(AT_SECURE) != 0) return;
  const std::optional<std::string> tunables =
      HeapTunablesToRestartWith(std::getenv("GLIBC_TUNABLES"));
  if (!tunables) return;
  if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
  // By the path it was started with when that names this program, so that it keeps its process
  // name (a symbolic link's own name too); else by the file it runs from. Executed as
  // /proc/self/exe it would be named "exe".
  struct stat self {};
  struct stat named {};
  if (argv[0] != nullptr && std::strchr(argv[0], '/') != nullptr &&
      ::stat("/proc/self/exe", &self) == 0 && ::stat(argv[0], &named) == 0 &&
      self.st_dev == named.st_dev && self.st_ino == named.st_ino) {
    ::execv(argv[0], argv);
  }
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    ::execv(path, argv);
  }
  // Not restarted: run with the default heap setting (the environment keeps the value, so a
  // program this one starts has it too).
#else
  (void)argv;
#endif
}

void TrimHeap() {
#if defined(__GLIBC__) && !defined(ZV_HEAP_IS_SANITIZERS)
  malloc_trim(0);
#endif
}

}  // namespace zv::platform
