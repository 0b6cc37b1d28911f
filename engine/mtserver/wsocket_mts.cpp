#include "engine/mtserver/wsocket_mts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <mutex>
#include <system_error>

namespace zv {

using platform::TSocket;

// ================================================================================================
// TCustomWSocketMTServer

TCustomWSocketMTServer::TCustomWSocketMTServer() = default;

TCustomWSocketMTServer::~TCustomWSocketMTServer() {
  std::lock_guard<platform::TCriticalSection> lock(FCriticalSection);
  // Each entry is taken off the list before its object is destroyed, so this always ends.
  while (!FClientList.empty()) {
    TWSocketMTClient* client = FClientList.front().second;
    FClientList.erase(FClientList.begin());
    try {
      if (client) client->FServer = nullptr;
      delete client;
    } catch (...) {
    }
  }
}

TCustomWSocketMTServer::ClientListKey TCustomWSocketMTServer::ClientKey(const TWSocketMTClient* client) {
  ClientListKey key{};
  const auto written = std::to_chars(key.Text, key.Text + sizeof key.Text,
                                     reinterpret_cast<std::uintptr_t>(client));
  key.Size = static_cast<std::uint8_t>(written.ptr - key.Text);
  return key;
}

std::uint8_t TCustomWSocketMTServer::ClientKeyLength(const TWSocketMTClient* client) {
  static constexpr std::array<std::uint64_t, 20> kPowers = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (auto& entry : powers) {
      entry = power;
      power *= 10;  // wraps after the last one, which is not stored
    }
    return powers;
  }();
  // 0 has one digit, as 1 has; no other number changes its count when its low bit is set.
  const std::uint64_t value = reinterpret_cast<std::uintptr_t>(client) | 1;
  // The bits' count times log10(2) (1233 / 4096) gives the digits' count, or one less for a
  // number of at least 10 to the power of that guess.
  const int guess = (std::bit_width(value) * 1233) >> 12;
  return static_cast<std::uint8_t>(guess + (value >= kPowers[guess] ? 1 : 0));
}

void TCustomWSocketMTServer::TriggerSessionAvailable(std::uint16_t errCode) {
  TWSocket::TriggerSessionAvailable(errCode);
  if (errCode != 0 || State() != platform::wsListening) return;
  TSocket handle = Accept(&FAcceptedPeer);
  if (handle == platform::INVALID_SOCKET) return;
  TriggerCreateClient(handle);
}

void TCustomWSocketMTServer::TriggerCreateClient(TSocket newHSocket) {
  if (OnCreateClient) OnCreateClient(this, newHSocket);
  else ::close(newHSocket);  // nobody takes the connection: the handle is not left open
}

void TCustomWSocketMTServer::TriggerClientConnect(TWSocketMTClient* client, std::uint16_t error) {
  if (OnClientConnect) OnClientConnect(this, client, error);
}

void TCustomWSocketMTServer::TriggerClientDisconnect(TWSocketMTClient* client, std::uint16_t error) {
  if (OnClientDisconnect) OnClientDisconnect(this, client, error);
}

namespace {

// Whether the entry's key comes before the key of `client` (`keySize` digits) in ordinal text
// order. Keys of the same length (nearly always: the objects of one process lie close together)
// are decimal numbers without leading zeros, whose text order is the order of their numbers: the
// objects' addresses, compared without writing the texts.
bool KeyBefore(const TCustomWSocketMTServer::ClientListEntry& entry, std::uint8_t keySize,
               const TWSocketMTClient* client) {
  if (entry.KeySize == keySize) {
    return reinterpret_cast<std::uintptr_t>(entry.second) < reinterpret_cast<std::uintptr_t>(client);
  }
  return entry.Key() < TCustomWSocketMTServer::ClientKey(client);
}

}  // namespace

void TCustomWSocketMTServer::AddClientToList(TWSocketMTClient* client) {
  ++FClientNum;
  const std::uint8_t keySize = ClientKeyLength(client);
  // Binary search for the first entry not less than the key, in ordinal text order.
  auto at = std::lower_bound(FClientList.begin(), FClientList.end(), keySize,
                             [client](const ClientListEntry& entry, std::uint8_t size) {
                               return KeyBefore(entry, size, client);
                             });
  FClientList.insert(at, ClientListEntry{client, keySize});
  client->currentClientCount = static_cast<std::int32_t>(FClientList.size());
  client->FServer = this;
  client->currentMaxClients = FMaxClients;
  FHeadWaits.Add(client->FHeadWait, client->FPeerAddr);
}

void TCustomWSocketMTServer::RemoveClientFromList(TWSocketMTClient* client) {
  auto at = std::lower_bound(FClientList.begin(), FClientList.end(), ClientKeyLength(client),
                             [client](const ClientListEntry& entry, std::uint8_t size) {
                               return KeyBefore(entry, size, client);
                             });
  if (at != FClientList.end() && at->second == client) FClientList.erase(at);
  FHeadWaits.Remove(client->FHeadWait);
}

bool TCustomWSocketMTServer::AfterClientCreated(TWSocketMTClient* client, std::uint16_t error, TSocket) {
  TriggerClientConnect(client, error);
  if (client->currentMaxClients > 0 && client->currentMaxClients < client->currentClientCount) {
    client->OnDataAvailable = nullptr;  // no request is ever read from a refused client
    client->HeadCompleted();            // closing: no room to be made from it
    client->StartConnection();
    return false;
  }
  return true;
}

int TCustomWSocketMTServer::GetClientCount() {
  std::lock_guard<platform::TCriticalSection> lock(FCriticalSection);
  return static_cast<int>(FClientList.size());
}

TWSocketMTClient* TCustomWSocketMTServer::GetClient(int nIndex) {
  std::lock_guard<platform::TCriticalSection> lock(FCriticalSection);
  if (nIndex < 0 || nIndex >= static_cast<int>(FClientList.size())) return nullptr;
  return FClientList[static_cast<std::size_t>(nIndex)].second;
}

// ================================================================================================
// TSslWSocketMTServer

TSslWSocketMTServer::TSslWSocketMTServer() {
  SslEnable = false;
  Port = "443";
  Proto = "tcp";
  Addr = "0.0.0.0";
  SslMode = platform::sslModeServer;
}

void TSslWSocketMTServer::TriggerClientConnect(TWSocketMTClient* client, std::uint16_t error) {
  TWSocketMTServer::TriggerClientConnect(client, error);
  if (error != 0 || client->State() != platform::wsConnected || client->SslState() != platform::sslNone)
    return;
  client->SslEnable = SslEnable;
  if (!client->SslEnable) return;
  client->SslMode = SslMode;
  client->SslAcceptableHosts = SslAcceptableHosts;
  client->OnSslVerifyPeer = OnSslVerifyPeer;
  client->OnSslSetSessionIDContext = OnSslSetSessionIDContext;
  client->OnSslSvrNewSession = OnSslSvrNewSession;
  client->OnSslSvrGetSession = OnSslSvrGetSession;
  client->OnSslHandshakeDone = OnSslHandshakeDone;
  try {
    if (SslMode == platform::sslModeServer) client->AcceptSslHandshake();
    else client->StartSslHandshake();
  } catch (const std::exception& e) {
    client->SslEnable = false;
    client->Abort();
    client->HandleBackGroundException(e);
  }
}

// ================================================================================================
// TWSocketMTClient

void TWSocketMTClient::TriggerSessionClosed(std::uint16_t errCode) {
  if (FSessionClosedFlag) return;
  FSessionClosedFlag = true;
  // Read before the close event: its handler may hand this object back to the owner thread,
  // which may list it anew (and set FServer) at once.
  TCustomWSocketMTServer* server = FServer;
  TWSocket::TriggerSessionClosed(errCode);
  if (server) {
    try {
      server->TriggerClientDisconnect(this, errCode);
    } catch (...) {
    }
  }
}

void TWSocketMTClient::SetPeerPort(const std::string& port) {
  int value = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  FPeerPort = error == std::errc() && end == port.data() + port.size() && value >= 0 ? value : -1;
}

void TWSocketMTClient::Dup(TSocket newHSocket) {
  TWSocket::Dup(newHSocket);
  std::string port;
  GetPeerHostPort(FPeerAddr, port);
  SetPeerPort(port);
}

void TWSocketMTClient::DupAccepted(TSocket newHSocket, const TCustomWSocketMTServer& listening) {
  DupDetached(newHSocket, &listening);
  // The port is kept as the number the address holds: no text is written and read back.
  FPeerPort = platform::SocketAddressHost(listening.AcceptedPeer(), FPeerAddr);
}

bool TWSocketMTClient::HeadStarted() {
  if (FServer == nullptr || FHeadWait.Address == nullptr) return true;
  return FServer->HeadWaits().HeadStarted(FHeadWait, HeadWaitIndex::ClockMs(Loop()));
}

void TWSocketMTClient::StartConnection() {
  if (!Banner.empty()) SendStr(Banner.str() + LineEnd.str());
}

}  // namespace zv
