// Clocks, time zone and the few system queries the engine makes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// Milliseconds of the monotonic clock, wrapping every 49.7 days like the 32-bit tick count.
// Compare ticks by unsigned difference: `GetTickCount() - start >= timeout`.
uint32_t GetTickCount();
// The same clock without wrapping.
uint64_t GetTickCount64();

// Minutes to add to local time to get UTC (west of Greenwich positive), daylight saving included,
// for the present moment, from the C library's zone information.
int GetTimeZoneBias();

// Linux has no Windows version: always "Unknown Windows Version".
std::string GetWindowsVersionName();

// Where the processor count of the process comes from; the tests put fakes in.
struct ProcessorSources {
  // Processors in the process's affinity set (sched_getaffinity), 0 when unknown.
  std::function<int()> affinityCount;
  // Processors the machine has online, the answer when nothing narrower is known.
  std::function<int()> onlineCount;
  // The text of a file (/proc/self/cgroup, the cgroup's "cpu.max"), nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> readFile;
};

// The processors the process may use: its affinity set, narrowed by the CPU quota ("cpu.max",
// rounded up) of its cgroup and every cgroup above it. At least 1.
int UsableProcessorCount(const ProcessorSources& sources);
// The same for this process, from the system.
int UsableProcessorCount();
// Raises the soft limit on open files to the hard limit (at most 1,048,576), as servers do at
// start: every connection and open file takes one. Returns the soft limit in force afterwards.
uint64_t RaiseOpenFileLimit();

// Reports an error the way a service without a desktop can: one line "<caption>: <message>" on
// standard error, and the same to the error-box sink when one is set. Never blocks on a user.
void ShowErrorBox(std::string_view caption, std::string_view message);
// Installs a sink (for example the engine's log) that receives every error-box text; an empty
// function removes it. Set before threads start.
void SetErrorBoxSink(std::function<void(const std::string& caption, const std::string& message)>);

}  // namespace zv::platform
