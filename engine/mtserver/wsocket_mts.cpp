#include "engine/mtserver/wsocket_mts.h"

#include <unistd.h>

#include <algorithm>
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
  std::uintptr_t value = reinterpret_cast<std::uintptr_t>(client);
  std::uint8_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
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

// Ordinal text order of two client keys. Keys of the same length (nearly always: the objects of
// one process lie close together) are decimal numbers without leading zeros, whose text order
// is the order of their numbers: the objects' addresses, compared without reading the text.
template <class Entry>
bool KeyBefore(const Entry& entry, const TCustomWSocketMTServer::ClientListKey& key,
               const TWSocketMTClient* client) {
  if (entry.first.Size == key.Size) {
    return reinterpret_cast<std::uintptr_t>(entry.second) < reinterpret_cast<std::uintptr_t>(client);
  }
  return entry.first < key;
}

}  // namespace

void TCustomWSocketMTServer::AddClientToList(TWSocketMTClient* client) {
  ++FClientNum;
  const ClientListKey key = ClientKey(client);
  // Binary search for the first entry not less than the key, in ordinal text order.
  auto at = std::lower_bound(FClientList.begin(), FClientList.end(), key,
                             [client](const auto& entry, const ClientListKey& k) {
                               return KeyBefore(entry, k, client);
                             });
  FClientList.insert(at, ClientListEntry{key, client});
  client->currentClientCount = static_cast<std::int32_t>(FClientList.size());
  client->FServer = this;
  client->currentMaxClients = FMaxClients;
}

void TCustomWSocketMTServer::RemoveClientFromList(TWSocketMTClient* client) {
  // The key's text is written only if an entry of another length is compared with it: keys of
  // one length compare by the objects' addresses.
  ClientListKey key{};
  key.Size = ClientKeyLength(client);
  bool written = false;
  auto at = std::lower_bound(FClientList.begin(), FClientList.end(), key.Size,
                             [client, &key, &written](const auto& entry, std::uint8_t size) {
                               if (entry.first.Size != size && !written) {
                                 key = ClientKey(client);
                                 written = true;
                               }
                               return KeyBefore(entry, key, client);
                             });
  if (at != FClientList.end() && at->second == client) FClientList.erase(at);
}

bool TCustomWSocketMTServer::AfterClientCreated(TWSocketMTClient* client, std::uint16_t error, TSocket) {
  TriggerClientConnect(client, error);
  if (client->currentMaxClients > 0 && client->currentMaxClients < client->currentClientCount) {
    client->OnDataAvailable = nullptr;  // no request is ever read from a refused client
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
  std::string port;
  platform::SocketAddressText(listening.AcceptedPeer(), FPeerAddr, port);
  SetPeerPort(port);
}

void TWSocketMTClient::StartConnection() {
  if (!Banner.empty()) SendStr(Banner.str() + LineEnd.str());
}

}  // namespace zv
