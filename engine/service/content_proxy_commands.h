// The administration commands of the content proxies: create and delete a proxy, restart and
// stop its listener, its state, counters, statistics history and live connections, country
// resolution and the block of one client address.
//
// Every command that changes state writes it at once: ADD and DELETE write "ZV.ini" (a proxy is
// dropped only once the list without it is written), STOP and RESTART record the listener's
// state as the next start's switch and save the proxy's file, FILTER_CPROXY_CLIENT_IP and
// SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION save it. A refused command answers `result` "false",
// stores nothing and logs why; a failed save answers "false", puts the change back in memory
// and logs why. No command changes a proxy whose settings file did not load at start: it is
// refused, the line naming the file. A `serverName` naming no proxy fails the commands that need
// one (processing-error reply).
//
// Threads: the service thread. STOP, RESTART and DELETE wait for the listener thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/qb_type_list.h"

namespace zv {

class AdminServer;
class ContentProxy;
class serverContainer;
struct EngineParts;

// What one content-proxy command works with.
struct ContentProxyCall {
  serverContainer& Container;
  const QBData& Request;
  QBData& Reply;
  // The proxy `serverName` names (letter case ignored), or null.
  ContentProxy* FindProxy() const;
  // The same; no proxy throws (the dispatcher's processing-error reply).
  ContentProxy& NeedProxy() const;
  // Writes the proxy's own keys and its store in one write; false (logged) when it failed.
  bool Save(ContentProxy& proxy) const;
  void Refuse(const std::string& why) const;
};

using ContentProxyCommand = void (*)(const ContentProxyCall& call);
struct ContentProxyCommandEntry {
  std::string_view Name;  // the request type
  ContentProxyCommand Run;
};
// Registers a table of commands; each writes what it changes itself.
void AddContentProxyCommandTable(AdminServer& server, serverContainer& container,
                                 std::span<const ContentProxyCommandEntry> commands);
// The proxy-user commands (content_proxy_user_commands.cpp).
std::span<const ContentProxyCommandEntry> ContentProxyUserCommands();
// The list and filter commands (content_proxy_filter_commands.cpp).
const std::vector<ContentProxyCommandEntry>& ContentProxyFilterCommands();
// The log commands (content_proxy_log_commands.cpp).
const std::vector<ContentProxyCommandEntry>& ContentProxyLogCommands();
// The option and error-page commands (content_proxy_option_commands.cpp).
const std::vector<ContentProxyCommandEntry>& ContentProxyOptionCommands();

void AddContentProxyCommands(AdminServer& server, serverContainer& container);
// Chains AddContentProxyCommands into the parts' registration of administration commands.
void AddContentProxyCommandParts(EngineParts& parts);

// A name that may name a proxy: it is part of its settings file's name, so no "/" (it may not
// lead out of the program folder) and no control character (a settings line cannot hold it).
inline bool IsStorableProxyName(const std::string& name) {
  for (const char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace zv
