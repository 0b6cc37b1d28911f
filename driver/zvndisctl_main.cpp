// zvndisctl: runs one device command against the zvndis daemon and prints the answer.
//
//   zvndisctl [-s SOCKET] version
//   zvndisctl [-s SOCKET] adapters
//   zvndisctl [-s SOCKET] query HANDLE OID LENGTH       pass-through query, answer in hex
//   zvndisctl [-s SOCKET] raw CODE OUTPUT-LENGTH [HEX-INPUT]
//   zvndisctl [-s SOCKET] hold        keeps the device open (as an engine does) until ended by
//                                     SIGTERM or SIGINT; prints "holding" once it is open
//   zvndisctl restore [STATE-FOLDER]  gives back the interfaces a killed zvndis left bound (their
//                                     addresses, routes, MAC); no daemon needed. The folder is
//                                     the daemon's "StateFolder", default /run/zvndis
// Numbers may be decimal or 0x-hex. The exit code is 0 when the command succeeded.
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "driver/device_channel.h"
#include "protocol/redirector/zvndis_api.h"
#include "platform/ndis/interface_config.h"

namespace {

using namespace zv;
namespace api = ndisapi;

bool ParseNumber(const char* text, uint32_t& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno || !end || *end || end == text || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint32_t byte;
    if (!ParseNumber(("0x" + text.substr(i, 2)).c_str(), byte)) return false;
    bytes.push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

void PrintHex(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) std::printf("%02x", b);
  std::printf("\n");
}

constexpr const char* kUsage =
    "usage: zvndisctl [-s SOCKET] version | adapters | query HANDLE OID LENGTH |"
    " raw CODE OUTPUT-LENGTH [HEX-INPUT] | hold | restore [STATE-FOLDER]\n"
    "  SOCKET: the daemon's control socket (default /run/zvndis.sock)\n"
    "  version, adapters   the driver's version word; its adapters (handle, name, medium, MAC,\n"
    "                      MTU)\n"
    "  query               an adapter request passed through, its answer in hex\n"
    "  raw                 one device command, its answer in hex\n"
    "  hold                keeps the device open until SIGTERM or SIGINT\n"
    "  restore             gives back the interfaces a killed zvndis left bound (addresses,\n"
    "                      routes, MAC); STATE-FOLDER is the daemon's \"StateFolder\" (default\n"
    "                      /run/zvndis); needs no daemon\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Failed(uint32_t status) {
  std::fprintf(stderr, "zvndisctl: command failed, status 0x%08" PRIX32 "\n", status);
  return 1;
}

// Every interface the folder keeps a state for goes back as it was before zvndis bound it.
int Restore(const std::string& folder) {
  int failures = 0;
  for (const std::string& name : platform::ndis::SavedInterfaceNames(folder)) {
    const auto state = platform::ndis::ReadInterfaceState(folder, name);
    std::string error;
    if (state && platform::ndis::RestoreInterface(*state, error)) {
      platform::ndis::ForgetInterfaceState(folder, name);
      std::printf("%s given back\n", name.c_str());
    } else {
      std::fprintf(stderr, "zvndisctl: %s: %s\n", name.c_str(),
                   state ? error.c_str() : "unreadable state file");
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = "/run/zvndis.sock";
  int arg = 1;
  if (argc > 2 && std::strcmp(argv[1], "-s") == 0) {
    socketPath = argv[2];
    arg = 3;
  }
  if (arg >= argc) return Usage();
  const std::string command = argv[arg++];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "restore") return Restore(arg < argc ? argv[arg] : platform::ndis::kDefaultStateFolder);
  // A command it does not know is told before any daemon is asked.
  const std::string known[] = {"hold", "version", "adapters", "query", "raw"};
  if (std::find(std::begin(known), std::end(known), command) == std::end(known)) return Usage();

  driver::DeviceClient client;
  std::string error;
  if (!client.Connect(socketPath, error)) {
    std::fprintf(stderr, "zvndisctl: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> output;

  // The last close of the device resets every adapter's mode; a holder keeps settings made by
  // other calls in force.
  if (command == "hold" && arg == argc) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // An answer shows the daemon has counted this open.
    const uint32_t status = client.Control(api::code::GetVersion, {}, 4, output);
    if (status != api::STATUS_SUCCESS) return Failed(status);
    std::printf("holding\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
  }
  if (command == "version" && arg == argc) {
    const uint32_t status = client.Control(api::code::GetVersion, {}, 4, output);
    if (status != api::STATUS_SUCCESS || output.size() != 4) return Failed(status);
    uint32_t version;
    std::memcpy(&version, output.data(), 4);
    std::printf("0x%08" PRIX32 "\n", version);
    return 0;
  }
  if (command == "adapters" && arg == argc) {
    const uint32_t status = client.Control(api::code::GetTcpipBoundAdaptersInfo, {},
                                           sizeof(api::TCP_AdapterList), output);
    if (status != api::STATUS_SUCCESS || output.size() != sizeof(api::TCP_AdapterList))
      return Failed(status);
    api::TCP_AdapterList list;
    std::memcpy(&list, output.data(), sizeof(list));
    for (uint32_t i = 0; i < list.AdapterCount && i < api::kMaxAdapters; ++i) {
      const auto* mac = list.CurrentAddress[i];
      std::printf("0x%08" PRIX32 " %.256s medium %" PRIu32
                  " mac %02x:%02x:%02x:%02x:%02x:%02x mtu %u\n",
                  list.AdapterHandle[i], reinterpret_cast<const char*>(list.AdapterNameList[i]),
                  list.AdapterMediumList[i], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                  static_cast<unsigned>(list.MTU[i]));
    }
    return 0;
  }
  if (command == "query" && arg + 3 == argc) {
    uint32_t handle, oid, length;
    if (!ParseNumber(argv[arg], handle) || !ParseNumber(argv[arg + 1], oid) ||
        !ParseNumber(argv[arg + 2], length) || length > 65536)
      return Usage();
    std::vector<uint8_t> input(sizeof(api::PACKET_OID_DATA) + length);
    api::PACKET_OID_DATA header{handle, oid, length};
    std::memcpy(input.data(), &header, sizeof(header));
    const uint32_t status = client.Control(api::code::PktvecRequestQuery, input,
                                           static_cast<uint32_t>(input.size()), output);
    if (status != api::STATUS_SUCCESS || output.size() != input.size()) return Failed(status);
    uint32_t done;
    std::memcpy(&done, output.data() + offsetof(api::PACKET_OID_DATA, Length), 4);
    output.erase(output.begin(), output.begin() + sizeof(api::PACKET_OID_DATA));
    output.resize(std::min<size_t>(done, output.size()));
    PrintHex(output);
    return 0;
  }
  if (command == "raw" && (arg + 2 == argc || arg + 3 == argc)) {
    uint32_t code, outputLength;
    std::vector<uint8_t> input;
    if (!ParseNumber(argv[arg], code) || !ParseNumber(argv[arg + 1], outputLength) ||
        (arg + 3 == argc && !ParseHex(argv[arg + 2], input)))
      return Usage();
    const uint32_t status = client.Control(code, input, outputLength, output);
    if (status != api::STATUS_SUCCESS) return Failed(status);
    PrintHex(output);
    return 0;
  }
  return Usage();
}
