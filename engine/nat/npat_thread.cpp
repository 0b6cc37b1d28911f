/*
 * Formats and writes the NAT log on a thread of its own. The constructor opens the file, buffers
 * the header, gives the driver an eventfd and only then starts the thread, so the log has one user
 * at a time. Execute sleeps in read on that eventfd and drains the driver's queue after each wake.
 * Stop must join the thread before the destructor closes the descriptor and the log.
 */
#include "engine/nat/npat_thread.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "engine/core/address_utils.h"
#include "engine/mtserver/http_util.h"
#include "engine/nat/ndis_api.h"

namespace zv::nat {

std::string NatLogLine(const ndisapi::PORT_NAT_DATA& entry, std::int64_t utcSeconds) {
  // The driver keeps the original ports in network order and the translated one in host order.
  const ndisapi::PORT_NAT_DATA e = entry;  // unaligned fields read by value
  // Ports 40001 (stored as htons(40001)) and 50000 (stored as is) print as "40001 50000".
  const uint16_t sourcePort = ntohs(e.PrivatePort);
  const uint16_t destinationPort = ntohs(e.RemotePort);
  const uint16_t newSourcePort = e.PublicPort;
  return RFC1123_Date(static_cast<std::time_t>(utcSeconds)) + " " + std::to_string(e.Protocol) +
         " " + FormatIPv4Address(e.PrivateAddress) + " " + std::to_string(sourcePort) + " " +
         std::to_string(newSourcePort) + " " + FormatIPv4Address(e.RemoteAddress) + " " +
         std::to_string(destinationPort);
}

NPATThread::NPATThread(CNdisApi& driver, const std::string& logPath, std::string& currentLogFile,
                       int rotationDays, int rotationHours)
    : FDriver(driver), FCurrentLogFile(currentLogFile) {
  FLog.Open(logPath, currentLogFile, rotationDays, rotationHours);
  BufferHeader();
  FEvent = eventfd(0, EFD_CLOEXEC);
  if (FEvent >= 0) FDriver.SetLogEvent(FEvent);
  Start();
}

NPATThread::~NPATThread() {
  Stop();
  if (FEvent >= 0) close(FEvent);
  FLog.Close();
  FCurrentLogFile = FLog.currentPath;
}

void NPATThread::BufferHeader() {
  BufferLogLine(FLog.handle, kNatLogHeader1, FLog.pending);
  BufferLogLine(FLog.handle, kNatLogHeader2, FLog.pending);
}

void NPATThread::Stop() {
  if (FStopped) return;
  FStopped = true;
  if (FEvent >= 0) FDriver.SetLogEvent(-1);
  // Terminate comes before the write: a thread woken first could see no end request and block in
  // read again.
  Terminate();
  if (FEvent >= 0) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = write(FEvent, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
  }
  WaitFor();
}

void NPATThread::Execute() {
  if (FEvent < 0) return;
  while (!Terminated()) {
    uint64_t count = 0;
    const ssize_t n = read(FEvent, &count, sizeof(count));
    if (n < 0 && errno == EINTR) continue;
    if (Terminated()) break;
    ndisapi::PORT_NAT_DATA entry;
    while (!Terminated() && FDriver.GetLogEntry(entry)) {
      // Rotation is checked before each line, so a new file begins with the header.
      if (FLog.RotateIfDue(false)) BufferHeader();
      BufferLogLine(FLog.handle, NatLogLine(entry, std::time(nullptr)), FLog.pending);
    }
  }
}

}  // namespace zv::nat
