// NPATThread: writes the NAT log. The driver queues one entry per new translation and signals
// the thread's eventfd; each wake reads entries until the driver has none left and appends one
// line per entry to the rotating log file ("time protocol src-ip src-port new-src-port dest-ip
// dest-port").
//
// Threads: its own, plus the controller's thread, which creates and ends it (Stop). The log file
// is written only by this thread until Stop has joined it; the destructor then closes the file
// on the controller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/redirector/zvndis_api.h"
#include "engine/core/log_file.h"
#include "platform/loop/thread.h"

namespace zv::nat {

class CNdisApi;

inline constexpr const char* kNatLogHeader1 = "# Morvane ZvProxy NPAT Log";
inline constexpr const char* kNatLogHeader2 =
    "# Format: time(RFC1123) protocol src-ip src-port new-src-port dest-ip dest-port";

// One log line for an entry, the time given as seconds since 1970 (UTC).
std::string NatLogLine(const ndisapi::PORT_NAT_DATA& entry, std::int64_t utcSeconds);

class NPATThread : public platform::TThread {
 public:
  // Opens the log (continuing currentLogFile when it still belongs to logPath), writes the
  // header lines, hands the driver the thread's event and starts the thread.
  NPATThread(CNdisApi& driver, const std::string& logPath, std::string& currentLogFile,
             int rotationDays, int rotationHours);
  // Stops the thread when Stop was not called, writes the pending lines, closes the file and
  // writes its name back into the controller's current-log-file text.
  ~NPATThread() override;

  // Takes the event back from the driver first (no entry is signalled to a closing thread),
  // then ends the thread and waits for it.
  void Stop();

 protected:
  void Execute() override;

 private:
  void BufferHeader();
  CNdisApi& FDriver;
  LogFileWrapper FLog;
  std::string& FCurrentLogFile;
  int FEvent = -1;
  bool FStopped = false;
};

}  // namespace zv::nat
