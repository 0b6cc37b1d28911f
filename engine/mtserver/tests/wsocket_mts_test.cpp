/*
 * Tests the threaded listener and its clients over loopback connections and socket pairs. The
 * fixture plays the owner thread: it accepts, lists each client and posts it to one worker, which
 * attaches it, answers lines and posts it back when its session closes; Pump then takes the
 * returned client off the list. The other tests drive accepting, the list, its keys and the
 * connect step from a single thread. The listener's destructor deletes whatever is still listed,
 * so tests that own their clients elsewhere empty the list or remove the clients first.
 */
#include "engine/mtserver/wsocket_mts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "platform/loop/thread.h"
#include "platform/net/tests/socket_test_util.h"

namespace zv {
namespace {

using platform::Message;
using platform::ThreadId;
using platform::TSocket;
using platform::testing::RawConnect;
using platform::testing::RunFor;
using platform::testing::RunUntil;

// Owner to worker: wParam carries the client object, lParam the accepted handle.
constexpr platform::UINT WM_NEW_CONNECTION = platform::WM_APP + 120;
// Worker to owner: wParam carries the client, already detached from the worker's thread.
constexpr platform::UINT WM_CONNECTION_FINISHED = platform::WM_APP + 103;


// The port the kernel gave this end of the connection, in decimal: the value the server must
// report as the peer's port.
std::string LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return std::to_string(ntohs(address.sin_port));
}

// Blocks and reads one byte at a time, so nothing after the newline is taken from the stream. At
// end of stream or on an error it returns what came so far, which is an empty string for a
// connection closed without data.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// The worker side of the calling protocol: attach, AfterClientCreated, serve (echo with a
// prefix) or refuse; when the connection ends, detach and hand the object back.
class Worker : public platform::TThread {
 public:
  ThreadId Owner = 0;
  TCustomWSocketMTServer* Server = nullptr;
  // Atomic, as the worker counts while the test thread polls the value in Pump.
  std::atomic<int> Refused{0};
  std::atomic<int> Served{0};

 protected:
  void Execute() override {
    Loop().RunMessageLoop([this](Message& msg) {
      if (msg.message != WM_NEW_CONNECTION) return;
      auto* client = reinterpret_cast<TWSocketMTClient*>(msg.wParam);
      // The owner adopted the socket detached, so it is bound to this thread before any handler
      // can run here.
      client->ThreadAttach();
      // TriggerSessionClosed returns at once while this flag is set; without clearing it the close
      // would go unreported and the client would never be posted back.
      client->ClearSessionClosedFlag();
      client->SetLineMode(true);
      client->OnDataAvailable = [](platform::TWSocket* s, std::uint16_t) {
        s->SendStr("worker:" + s->ReceiveStr());
      };
      // Detaching comes before the post because the owner attaches the object as soon as it reads
      // the message. After the post this handler must not touch the client.
      client->OnSessionClosed = [this](platform::TWSocket* s, std::uint16_t) {
        s->ThreadDetach();
        platform::PostThreadMessage(Owner, WM_CONNECTION_FINISHED, s, 0);
      };
      // Compares the count and limit stored when the owner listed the client, so the worker does
      // not read the list itself.
      if (!Server->AfterClientCreated(client, 0, static_cast<TSocket>(msg.lParam))) {
        ++Refused;
        EXPECT_FALSE(client->OnDataAvailable);
        client->SendStr("overloaded\n");
        // The close waits for the answer to go out. It still ends in OnSessionClosed, so a refused
        // client returns to the owner like a served one.
        client->CloseDelayed();
        return;
      }
      ++Served;
    });
  }
};

// The listener lives on the test's thread and one worker serves the connections. The list only
// refers to the clients; Owned holds them, and is destroyed before Listener because it is declared
// later.
class MTServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Listener.Addr = "127.0.0.1";
    // Port 0 lets the kernel choose a free port; GetXPort gives the real one after Listen.
    Listener.Port = "0";
    Listener.OnCreateClient = [this](TCustomWSocketMTServer*, TSocket handle) {
      // Owner thread: adopt (detached, with accept's peer address), list, hand to the worker.
      auto* client = new TWSocketMTClient();
      Owned.emplace_back(client);
      // Copies the address stored by the latest accept, so it has to run inside this event, before
      // another accept overwrites it.
      client->DupAccepted(handle, Listener);
      // Stores the current count and limit in the client, which AfterClientCreated reads on the
      // worker; hence listing comes before the post.
      Listener.AddClientToList(client);
      ASSERT_TRUE(platform::PostThreadMessage(Work.ThreadID(), WM_NEW_CONNECTION, client, handle));
    };
    // Called from TriggerSessionClosed on the worker's thread, which is why the counter is atomic.
    Listener.OnClientDisconnect = [this](TCustomWSocketMTServer*, TWSocketMTClient*, std::uint16_t) {
      ++Disconnects;
    };
    Listener.Listen();
    Port = Listener.GetXPort();
    // Owner and Server are set before Start, so the worker never sees them unset.
    Work.Owner = platform::GetCurrentThreadId();
    Work.Server = &Listener;
    Work.Start();
  }
  // The worker is joined before the list is touched. Clearing the list then keeps the listener's
  // destructor from deleting clients that Owned also deletes.
  void TearDown() override {
    platform::PostThreadMessage(Work.ThreadID(), platform::WM_QUIT, 0, 0);
    Work.WaitFor();
    Listener.FClientList.clear();
  }
  // Owner thread: returns of finished connections.
  void OnOwnerMessage(Message& msg) {
    if (msg.message != WM_CONNECTION_FINISHED) return;
    auto* client = reinterpret_cast<TWSocketMTClient*>(msg.wParam);
    client->ThreadAttach();
    Listener.RemoveClientFromList(client);
    ++Finished;
  }
  // Runs the owner's loop until the condition holds. Accepting and taking back clients both happen
  // in this loop, so waiting any other way would stall them.
  bool Pump(const std::function<bool()>& pred) {
    return RunUntil(pred, 10000, [this](Message& msg) { OnOwnerMessage(msg); });
  }

  TWSocketMTServer Listener;
  std::string Port;
  Worker Work;
  // In order of acceptance; entries stay after their connection ends, so tests can still inspect
  // them.
  std::vector<std::unique_ptr<TWSocketMTClient>> Owned;
  std::atomic<int> Disconnects{0};
  int Finished = 0;
};

TEST_F(MTServerTest, AcceptOnOwnerServeOnWorkerAndClientLimit) {
  Listener.SetMaxClients(2);
  int fds[4];
  std::string answers[3];
  // Each connection is awaited before the next starts, so Owned[i] belongs to fds[i] and the
  // stored counts are 1, 2 and 3.
  for (int i = 0; i < 3; ++i) {
    fds[i] = RawConnect(Port);
    ASSERT_GE(fds[i], 0);
    ASSERT_TRUE(Pump([&] { return static_cast<int>(Owned.size()) == i + 1; }));
  }
  ASSERT_TRUE(Pump([&] { return Work.Served + Work.Refused == 3; }));
  // With a limit of 2, counts 1 and 2 pass, while 3 is refused because 2 < 3.
  EXPECT_EQ(Work.Served, 2);
  EXPECT_EQ(Work.Refused, 1);
  EXPECT_EQ(Owned[2]->currentClientCount, 3);
  EXPECT_EQ(Owned[2]->currentMaxClients, 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::write(fds[i], "hello\n", 6), 6);
    answers[i] = ReadLine(fds[i]);
  }
  answers[2] = ReadLine(fds[2]);
  EXPECT_EQ(answers[0], "worker:hello\n");
  EXPECT_EQ(answers[1], "worker:hello\n");
  EXPECT_EQ(answers[2], "overloaded\n");
  EXPECT_EQ(ReadLine(fds[2]), "");  // closed after the answer
  ASSERT_TRUE(Pump([&] { return Finished == 1; }));  // the refused one came back
  EXPECT_EQ(Listener.GetClientCount(), 2);

  // One of the first two ends: the next client fits again.
  const std::string firstPort = LocalPort(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(Pump([&] { return Finished == 2; }));
  EXPECT_EQ(Listener.GetClientCount(), 1);
  // One client is left in the list, so this one is stored with count 2, which is not above the
  // limit of 2.
  fds[3] = RawConnect(Port);
  ASSERT_TRUE(Pump([&] { return Work.Served == 3; }));
  ASSERT_EQ(::write(fds[3], "again\n", 6), 6);
  EXPECT_EQ(ReadLine(fds[3]), "worker:again\n");
  EXPECT_EQ(Owned[0]->GetPeerAddr(), "127.0.0.1");  // still answers after the close
  EXPECT_EQ(Owned[0]->GetPeerPort(), firstPort);
  EXPECT_EQ(Owned[3]->GetPeerPort(), LocalPort(fds[3]));
  // The disconnect event follows the post to the owner, so Finished alone would not prove it. The
  // same worker has since served another client, so both earlier closes are complete by now.
  EXPECT_GE(Disconnects, 2);
  for (int fd : {fds[1], fds[2], fds[3]}) ::close(fd);
  // Two had finished before; closing fds[1] and fds[3] brings the other two. The refused
  // connection was already counted, so fds[2] adds nothing.
  ASSERT_TRUE(Pump([&] { return Finished == 4; }));
  EXPECT_EQ(Listener.GetClientCount(), 0);
  // Counts additions and does not fall on removal: three clients at first, then one more.
  EXPECT_EQ(Listener.ClientNum(), 4);
}

// Returns the size the kernel reports, which on Linux is double the size requested. The tests
// therefore compare with another socket instead of the requested number.
int BufferSize(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, SOL_SOCKET, option, &value, &length);
  return value;
}

// The listening socket's buffer sizes are those every accepted connection starts with: the
// same kernel buffers as a size set on the connection itself, and the connection can still
// change them.
TEST_F(MTServerTest, AcceptedConnectionsCopyTheListeningSocketsBuffers) {
  constexpr int kWindow = 48 * 1024;
  // SetUp has already called Listen, but no connection exists yet, so the first one still starts
  // with these sizes.
  Listener.SetAcceptedBufferSizes(kWindow);
  // Never connected: it only shows what the kernel reports for the same request.
  int reference = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(reference, 0);
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int bytes = kWindow;
    ASSERT_EQ(setsockopt(reference, SOL_SOCKET, option, &bytes, sizeof bytes), 0);
  }
  const int fd = RawConnect(Port);
  ASSERT_GE(fd, 0);
  // Served rises after the worker's set-up of the client, so the owner's thread can inspect the
  // socket without racing it.
  ASSERT_TRUE(Pump([&] { return Work.Served == 1; }));
  TWSocketMTClient& accepted = *Owned[0];
  EXPECT_EQ(BufferSize(accepted.HSocket(), SO_RCVBUF), BufferSize(reference, SO_RCVBUF));
  EXPECT_EQ(BufferSize(accepted.HSocket(), SO_SNDBUF), BufferSize(reference, SO_SNDBUF));
  accepted.SetSocketRcvBufSize(kWindow);  // already so: nothing changes
  EXPECT_EQ(BufferSize(accepted.HSocket(), SO_RCVBUF), BufferSize(reference, SO_RCVBUF));
  // Doubling the request doubles the reported size as long as the kernel's maximum for socket
  // buffers is not reached.
  accepted.SetSocketRcvBufSize(2 * kWindow);
  accepted.SetSocketSndBufSize(2 * kWindow);
  EXPECT_EQ(BufferSize(accepted.HSocket(), SO_RCVBUF), 2 * BufferSize(reference, SO_RCVBUF));
  EXPECT_EQ(BufferSize(accepted.HSocket(), SO_SNDBUF), 2 * BufferSize(reference, SO_SNDBUF));
  ::close(reference);
  ::close(fd);
  ASSERT_TRUE(Pump([&] { return Finished == 1; }));
}

// One pooled client object serves one client after another, from other addresses: each
// hand-over writes the new peer's address and port, never leaves the previous client's (nor an
// empty text).
TEST(MTServerPeerTest, AReusedClientTakesEachPeersAddressAndPort) {
  TWSocketMTServer listener;
  listener.Addr = "127.0.0.1";
  listener.Port = "0";
  // Never added to the list, so the listener's destructor does not try to delete this local
  // object.
  TWSocketMTClient reused;
  std::vector<std::string> seen;  // "address port" of each hand-over
  listener.OnCreateClient = [&](TCustomWSocketMTServer*, TSocket handle) {
    reused.DupAccepted(handle, listener);
    seen.push_back(reused.GetPeerAddr() + " " + reused.GetPeerPort());
  };
  listener.Listen();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(listener.GetXPort()));
  // Linux accepts every 127.x.x.x address as local, so these can be bound without set-up.
  // Neighbouring entries differ, so an address left from the previous round would show.
  const char* const sources[] = {"127.0.0.2", "127.0.0.1", "127.0.0.3", "127.0.0.2"};
  for (std::size_t i = 0; i < std::size(sources); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, sources[i], &from.sin_addr), 1);
    // The port in this address is 0, so the kernel picks one; LocalPort reads it back for the
    // comparison.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << sources[i];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(RunUntil([&] { return seen.size() == i + 1; }));
    EXPECT_EQ(seen[i], std::string(sources[i]) + " " + LocalPort(fd));
    ::close(fd);
  }
}

// Adds 40 clients out of order, then checks the list's order, its index bounds and removal. As 17
// and 40 share no factor, (i * 17) % 40 visits each index once: 0, 17, 34, 11 and so on.
TEST(MTServerListTest, KeysAreOrderedAsTextAndRemovalIsExact) {
  TWSocketMTServer listener;
  std::vector<std::unique_ptr<TWSocketMTClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<TWSocketMTClient>());
  // Insert in a scrambled order.
  for (int i = 0; i < 40; ++i) listener.AddClientToList(clients[(i * 17) % 40].get());
  ASSERT_EQ(listener.GetClientCount(), 40);
  std::vector<std::string> keys;
  for (int i = 0; i < listener.GetClientCount(); ++i)
    keys.push_back(std::to_string(reinterpret_cast<std::uintptr_t>(listener.GetClient(i))));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));  // ordinal text order
  for (const auto& entry : listener.FClientList)
    EXPECT_EQ(entry.Key().View(), std::to_string(reinterpret_cast<std::uintptr_t>(entry.second)));
  EXPECT_EQ(listener.GetClient(-1), nullptr);
  EXPECT_EQ(listener.GetClient(40), nullptr);

  TWSocketMTClient stranger;
  // The search may land on another client's entry; the pointer comparison before erasing keeps
  // that one in the list.
  listener.RemoveClientFromList(&stranger);  // never added: nothing changes
  EXPECT_EQ(listener.GetClientCount(), 40);
  listener.RemoveClientFromList(clients[5].get());
  listener.RemoveClientFromList(clients[5].get());  // twice: the second changes nothing
  EXPECT_EQ(listener.GetClientCount(), 39);
  for (int i = 0; i < listener.GetClientCount(); ++i) EXPECT_NE(listener.GetClient(i), clients[5].get());
  // Removals leave this total at the 40 additions.
  EXPECT_EQ(listener.ClientNum(), 40);
  // The unique_ptrs own these clients and are destroyed before the listener, which would otherwise
  // delete them a second time.
  listener.FClientList.clear();
}

// Keys of other lengths than the objects' own (the text order then decides): added and
// removed objects land where their text puts them, and the other entries stay.
TEST(MTServerListTest, RemovalAmongKeysOfOtherLengths) {
  TWSocketMTServer listener;
  // Makes an entry from a bare number. The pointer is only compared and printed, never followed,
  // so such entries must leave the list before the listener is destroyed.
  auto fake = [](std::uintptr_t value) {
    return TCustomWSocketMTServer::ClientListEntry{
        reinterpret_cast<TWSocketMTClient*>(value),
        static_cast<std::uint8_t>(std::to_string(value).size())};
  };
  // In ordinal text order, around the objects' keys (15 or so digits).
  for (std::uintptr_t v : {std::uintptr_t{1}, std::uintptr_t{10}, std::uintptr_t{12345},
                           std::uintptr_t{18446744073709551615u}, std::uintptr_t{9}})
    listener.FClientList.push_back(fake(v));
  std::vector<std::unique_ptr<TWSocketMTClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<TWSocketMTClient>());
  // Adds the objects in the order 0, 5, 4, 3, 2, 1.
  for (int i = 0; i < 6; ++i) listener.AddClientToList(clients[(i * 5) % 6].get());
  // Collects the keys in list order and checks that each entry's stored length yields its whole
  // number as text.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& entry : listener.FClientList) {
      EXPECT_EQ(entry.Key().View(), std::to_string(reinterpret_cast<std::uintptr_t>(entry.second)));
      out.emplace_back(entry.Key().View());
    }
    return out;
  };
  std::vector<std::string> all = texts();
  // Five invented entries and six objects.
  EXPECT_EQ(all.size(), 11u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (int i : {3, 0, 5}) {
    listener.RemoveClientFromList(clients[i].get());
    listener.RemoveClientFromList(clients[i].get());  // twice: the second changes nothing
  }
  all = texts();
  EXPECT_EQ(all.size(), 8u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (int i : {3, 0, 5})
    for (const auto& entry : listener.FClientList) EXPECT_NE(entry.second, clients[i].get());
  for (const char* kept : {"1", "10", "12345", "18446744073709551615", "9"})
    EXPECT_NE(std::find(all.begin(), all.end(), kept), all.end()) << kept;
  listener.FClientList.clear();
}

// A key's length is counted without writing the text: right at every power of ten and one
// below it, at 0 and at the largest address.
TEST(MTServerListTest, KeyLengthIsTheTextsLength) {
  constexpr std::uintptr_t kMost = std::numeric_limits<std::uintptr_t>::max();
  std::vector<std::uintptr_t> values = {
      0, 1, 2, 8, 9, kMost, kMost - 1, 0x7fffffffffffu, 0x7ffff7a3c010u, 0x55555555a2b0u};
  // Stopping at kMost / 10 keeps the multiplication from overflowing. With 64-bit addresses the
  // last round handles 10 to the power 18, so the next power is added separately below.
  for (std::uintptr_t power = 10; power <= kMost / 10; power *= 10) {
    for (std::uintptr_t value : {power - 2, power - 1, power, power + 1}) values.push_back(value);
  }
  values.push_back(std::uintptr_t{10000000000000000000u} - 1);
  values.push_back(std::uintptr_t{10000000000000000000u});
  // The length is estimated from the number's bit count, so both ends of each bit width are tried.
  // Shifting out the top bit gives 0 and ends the loop.
  for (std::uintptr_t bit = 1; bit != 0; bit <<= 1) {
    values.push_back(bit);
    values.push_back(bit - 1);
  }
  for (std::uintptr_t value : values) {
    const auto* client = reinterpret_cast<const TWSocketMTClient*>(value);
    const std::string text = std::to_string(value);
    // For 9 the bit width is 4, the guess 4 * 1233 >> 12 = 1, and 9 is below 10, so the length is
    // 1. For 10 the guess is also 1, but the number reaches 10 and one digit is added.
    EXPECT_EQ(TCustomWSocketMTServer::ClientKeyLength(client), text.size()) << text;
    EXPECT_EQ(TCustomWSocketMTServer::ClientKey(client).View(), text);
  }
}

// The list's keys compare as text, byte by byte (not as numbers): "10" before "9", a key before
// any longer key it begins.
TEST(MTServerListTest, KeyOrderIsOrdinalTextOrder) {
  // Builds a key straight from text, so chosen pairs can be compared without objects at those
  // addresses.
  auto key = [](std::string_view text) {
    TCustomWSocketMTServer::ClientListKey k{};
    std::copy(text.begin(), text.end(), k.Text);
    k.Size = static_cast<std::uint8_t>(text.size());
    return k;
  };
  const struct {
    const char* A;
    const char* B;
    bool Less;
  } cases[] = {{"10", "9", true},     {"9", "10", false},   {"1", "10", true},
               {"10", "1", false},    {"123", "123", false}, {"94", "140737488355328", false},
               {"140737488355328", "94", true}, {"18446744073709551615", "2", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(key(c.A) < key(c.B), c.Less) << c.A << " < " << c.B;
    // std::string's own ordering serves as a second check on the expected values in the table.
    EXPECT_EQ(key(c.A) < key(c.B), std::string(c.A) < std::string(c.B)) << c.A << " < " << c.B;
  }
  EXPECT_TRUE(key("123") == key("123"));
  EXPECT_FALSE(key("123") == key("1234"));
}

// Checks that a close is reported once even when the disconnect handler throws, then that a failed
// or empty accept creates no client.
TEST(MTServerListTest, CloseIsReportedOnceAndErrorsSuppressAccept) {
  TWSocketMTServer listener;
  int disconnects = 0;
  listener.OnClientDisconnect = [&](TCustomWSocketMTServer*, TWSocketMTClient*, std::uint16_t) {
    ++disconnects;
    throw std::runtime_error("swallowed");
  };
  TWSocketMTClient client;
  int closedEvents = 0;
  client.OnSessionClosed = [&](platform::TWSocket*, std::uint16_t) { ++closedEvents; };
  listener.AddClientToList(&client);
  client.TriggerSessionClosed(0);
  // The flag set by the first call makes this one return before either event.
  client.TriggerSessionClosed(0);
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(closedEvents, 1);
  listener.RemoveClientFromList(&client);

  int created = 0;
  listener.Addr = "127.0.0.1";
  listener.Port = "0";
  listener.OnCreateClient = [&](TCustomWSocketMTServer*, TSocket handle) {
    ++created;
    ::close(handle);
  };
  listener.Listen();
  listener.TriggerSessionAvailable(0);  // nobody waiting: Accept fails silently
  EXPECT_EQ(created, 0);
  int fd = RawConnect(listener.GetXPort());
  // A connection is waiting, but a nonzero code returns before Accept. It stays queued, and the
  // loop below picks it up.
  listener.TriggerSessionAvailable(10053);  // an error: nothing accepted
  EXPECT_EQ(created, 0);
  ASSERT_TRUE(RunUntil([&] { return created == 1; }));
  ::close(fd);
}

TEST(MTServerListTest, HandleNobodyTakesIsClosed) {
  TWSocketMTServer listener;  // no OnCreateClient
  listener.Addr = "127.0.0.1";
  listener.Port = "0";
  listener.Listen();
  int fd = RawConnect(listener.GetXPort());
  ASSERT_GE(fd, 0);
  char c;
  // Accepting and closing happen in this thread's loop, so the read must not block. It gives -1
  // while the connection is open and 0 once the server's end is closed.
  EXPECT_TRUE(RunUntil([&] { return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0; }, 3000));  // end of stream
  ::close(fd);
}

TEST(MTServerListTest, DestroyingTheListenerWithListedClientsEnds) {
  // Static because a local struct cannot use the function's automatic variables.
  static int destroyed = 0;
  struct Counted : TWSocketMTClient {
    ~Counted() override { ++destroyed; }
  };
  destroyed = 0;
  {
    TWSocketMTServer listener;
    // Allocated with new because the listener's destructor deletes the clients still listed.
    for (int i = 0; i < 3; ++i) listener.AddClientToList(new Counted());
  }
  EXPECT_EQ(destroyed, 3);
}

TEST(MTServerListTest, RefusedClientStillGetsTheConnectEventAndItsBanner) {
  TSslWSocketMTServer listener;
  EXPECT_EQ(listener.Port, "443");
  EXPECT_FALSE(listener.SslEnable);
  listener.SetMaxClients(1);
  int connects = 0;
  listener.OnClientConnect = [&](TCustomWSocketMTServer*, TWSocketMTClient*, std::uint16_t) { ++connects; };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The first client has no socket: it only fills the single place, so the second is stored with
  // count 2 against a limit of 1.
  TWSocketMTClient first, second;
  second.Dup(pair[0]);
  second.Banner = "busy";
  second.OnDataAvailable = [](platform::TWSocket*, std::uint16_t) {};
  listener.AddClientToList(&first);
  listener.AddClientToList(&second);
  EXPECT_TRUE(listener.AfterClientCreated(&first, 0, 0));
  EXPECT_FALSE(listener.AfterClientCreated(&second, 0, 0));
  EXPECT_EQ(connects, 2);  // also for the refused one
  EXPECT_FALSE(second.OnDataAvailable);
  char banner[16] = {};
  ASSERT_EQ(::read(pair[1], banner, sizeof banner), 5);
  EXPECT_EQ(std::string(banner, 5), "busy\n");  // Banner + LineEnd
  // The limit is copied into a client when it is listed, so this must precede adding the third; 0
  // then skips the comparison although three are listed.
  listener.SetMaxClients(0);  // no limit
  TWSocketMTClient third;
  listener.AddClientToList(&third);
  EXPECT_TRUE(listener.AfterClientCreated(&third, 0, 0));
  listener.FClientList.clear();
  ::close(pair[1]);
}

// Runs the TLS part of the connect step twice with one listener. A handshake that cannot start
// must end only its own client and report the error, without throwing into the caller.
TEST(MTServerListTest, TlsListenerStartsTheHandshakeOrContainsItsFailure) {
  platform::testing::TempDir dir;
  ASSERT_TRUE(platform::testing::MakeSelfSignedCert(dir.Path, "site", "site.test"));
  platform::TSslContext context;
  context.SslCertFile = dir.Path + "/site.crt";
  context.SslPrivKeyFile = dir.Path + "/site.key";
  context.InitContext();
  TSslWSocketMTServer listener;
  listener.SslEnable = true;
  int handshakes = 0;
  listener.OnSslHandshakeDone = [&](platform::TWSocket*, std::uint16_t, X509*, bool&) { ++handshakes; };
  listener.SslAcceptableHosts = {"site.test"};
  const struct {
    const char* Name;
    bool WithContext;
  } cases[] = {{"context given by the owner", true}, {"no context: contained failure", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int pair[2];
    // The connect step starts TLS only on a connected client, so each round needs a real socket.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TWSocketMTClient client;
    std::string background;
    client.OnBgException = [&](platform::TWSocket*, const std::exception& e, bool&) { background = e.what(); };
    client.Dup(pair[0]);
    if (c.WithContext) client.SslContext = &context;
    listener.AddClientToList(&client);
    EXPECT_TRUE(listener.AfterClientCreated(&client, 0, pair[0]));  // the limit test still runs
    if (c.WithContext) {
      EXPECT_TRUE(client.SslEnable);
      EXPECT_EQ(client.SslState(), platform::sslHandshakeStarted);
      EXPECT_EQ(client.SslAcceptableHosts, listener.SslAcceptableHosts);
      bool disconnect = false;
      // Nothing at the other end of the pair speaks TLS, so the event is triggered by hand.
      client.TriggerSslHandshakeDone(0, nullptr, disconnect);  // the copied event reaches the listener's
      EXPECT_EQ(handshakes, 1);
      EXPECT_TRUE(background.empty());
    } else {
      EXPECT_FALSE(client.SslEnable);
      EXPECT_EQ(client.State(), platform::wsClosed);
      EXPECT_FALSE(background.empty());
    }
    // The client dies at the end of this round while the listener lives on, so its entry has to go
    // first.
    listener.RemoveClientFromList(&client);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace zv
