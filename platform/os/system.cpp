/*
 * Answers small questions about the host: clock ticks, time zone offset, usable processors and the
 * open-file limit, and reports errors as one line on standard error. Most functions stand alone.
 * The 32-bit tick count is the 64-bit one cut down, and the processor count without arguments
 * fills a ProcessorSources from the running system and passes it to the overload that does the
 * arithmetic. The error-box sink is the one piece of state kept between calls; it is read and
 * replaced under its mutex.
 */
#include "platform/os/system.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace zv::platform {

namespace {

// Like the sink below, built on first use, so a call made while another file's static objects are
// being constructed still finds it ready.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&, const std::string&)>& Sink() {
  static std::function<void(const std::string&, const std::string&)> sink;
  return sink;
}

}  // namespace

uint64_t GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

int GetTimeZoneBias() {
  const time_t now = ::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff counts seconds east of UTC, hence the minus sign: at UTC+5:30 it is 19800 and the
  // result is -330.
  return static_cast<int>(-local.tm_gmtoff / 60);
}

namespace {

// The cgroup v2 path of the process ("0::/user.slice/x.scope"), empty when not under v2.
std::string UnifiedCgroupPath(const std::string& procSelfCgroup) {
  std::istringstream lines(procSelfCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // Cutting three characters keeps the leading slash: "0::/a.slice" gives "/a.slice". Lines of
    // v1 hierarchies carry another number and are passed over.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

// Processors a "cpu.max" text allows ("QUOTA PERIOD", rounded up), 0 for "max" or text that
// does not parse.
int QuotaProcessors(const std::string& cpuMax) {
  std::istringstream in(cpuMax);
  std::string quotaText;
  long long period = 0;
  if (!(in >> quotaText >> period) || quotaText == "max" || period <= 0) return 0;
  long long quota = 0;
  try {
    std::size_t used = 0;
    quota = std::stoll(quotaText, &used);
    // stoll stops at the first character that is not a digit, so "150x" would pass as 150 without
    // this check.
    if (used != quotaText.size()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  if (quota <= 0) return 0;
  // Rounds up: 150000 of 100000 gives 249999 / 100000 = 2, and 5000 of 100000 gives 1.
  const long long count = (quota + period - 1) / period;
  return count > 1 << 20 ? 1 << 20 : static_cast<int>(count);
}

}  // namespace

int UsableProcessorCount(const ProcessorSources& sources) {
  int count = sources.affinityCount ? sources.affinityCount() : 0;
  if (count <= 0 && sources.onlineCount) count = sources.onlineCount();
  if (count <= 0) count = 1;
  if (!sources.readFile) return count;
  const std::optional<std::string> membership = sources.readFile("/proc/self/cgroup");
  std::string path = membership ? UnifiedCgroupPath(*membership) : std::string();
  if (path.empty() || path[0] != '/') return count;
  // The quota of every cgroup from the process's own up to the root holds (in a container the
  // root seen is the container's own cgroup, which has one).
  while (true) {
    // The root is an empty string here, which avoids a double slash. A level whose file cannot be
    // read sets no limit.
    if (const auto cpuMax =
            sources.readFile("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max")) {
      const int allowed = QuotaProcessors(*cpuMax);
      if (allowed > 0) count = std::min(count, allowed);
    }
    if (path.size() <= 1) break;
    const std::size_t slash = path.find_last_of('/');
    // Goes up one level, keeping the slash of the root so that it is visited too:
    // "/a.slice/b.scope", "/a.slice", "/", then the loop ends.
    path.erase(slash == 0 ? 1 : slash);
  }
  return count;
}

int UsableProcessorCount() {
  ProcessorSources sources;
  sources.affinityCount = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Zero on failure makes the caller fall back to the online count.
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  };
  sources.onlineCount = [] { return static_cast<int>(std::thread::hardware_concurrency()); };
  sources.readFile = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return UsableProcessorCount(sources);
}

std::string GetWindowsVersionName() { return "Unknown Windows Version"; }

uint64_t RaiseOpenFileLimit() {
  constexpr rlim_t Ceiling = 1048576;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? Ceiling : std::min(limit.rlim_max, Ceiling);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return limit.rlim_cur;
  limit.rlim_cur = wanted;
  // After a refused change the structure still holds the wanted value, so the limit in force is
  // read again for the result.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

void ShowErrorBox(std::string_view caption, std::string_view message) {
  const std::string c(caption);
  const std::string m(message);
  const std::string line = c + ": " + m + "\n";
  // One write call, so lines of concurrent callers do not interleave.
  const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  // The sink is copied under the lock and called after its release, so a sink that itself reports
  // an error or replaces the sink does not deadlock.
  std::function<void(const std::string&, const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) sink(c, m);
}

void SetErrorBoxSink(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace zv::platform
