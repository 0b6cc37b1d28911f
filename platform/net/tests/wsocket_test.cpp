#include "platform/net/wsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "platform/loop/thread.h"
#include "platform/net/tests/socket_test_util.h"

namespace zv::platform {
namespace {

using testing::RawConnect;
using testing::RunFor;
using testing::RunUntil;


void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string ReadToEnd(int fd) {
  std::string data;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
  return data;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(generator());
  return data;
}

// A listening socket on 127.0.0.1 with a port chosen by the system; every accepted handle goes
// into a new TWSocket set up by SetupAccepted before Dup.
class WSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.Addr = "127.0.0.1";
    Server.Port = "0";
    Server.OnSessionAvailable = [this](TWSocket* listener, std::uint16_t) {
      TSocket handle = listener->Accept();
      if (handle == INVALID_SOCKET) return;
      auto socket = std::make_unique<TWSocket>();
      if (SetupAccepted) SetupAccepted(*socket);
      socket->Dup(handle);
      Accepted.push_back(std::move(socket));
    };
    Server.Listen();
    Port = Server.GetXPort();
    ASSERT_NE(Port, "0");
  }
  TWSocket& WaitAccepted(std::size_t count = 1) {
    EXPECT_TRUE(RunUntil([&] { return Accepted.size() >= count; }));
    return *Accepted.at(count - 1);
  }

  std::function<void(TWSocket&)> SetupAccepted;
  TWSocket Server;
  std::string Port;
  std::vector<std::unique_ptr<TWSocket>> Accepted;
};

TEST_F(WSocketTest, LineModeEchoWithAddressesAndStates) {
  SetupAccepted = [](TWSocket& s) {
    s.SetLineMode(true);
    s.OnDataAvailable = [](TWSocket* sender, std::uint16_t) { sender->SendStr(sender->ReceiveStr()); };
  };
  TWSocket client;
  std::vector<TSocketState> states;
  std::vector<std::string> lines;
  client.Addr = "127.0.0.1";
  client.Port = Port;
  client.KeepAliveOnOff = wsKeepAliveOnSystem;
  client.SetLineMode(true);
  client.OnChangeState = [&](TWSocket*, TSocketState, TSocketState now) { states.push_back(now); };
  client.OnSessionConnected = [](TWSocket* s, std::uint16_t err) {
    EXPECT_EQ(err, 0);
    s->SendStr("one\ntwo\r\nthr");
  };
  client.OnDataAvailable = [&](TWSocket* s, std::uint16_t) {
    lines.push_back(s->ReceiveStr());
    if (lines.size() == 2) s->SendStr("ee\n");
  };
  client.Connect();
  ASSERT_TRUE(RunUntil([&] { return lines.size() == 3; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\r\n", "three\n"}));
  EXPECT_EQ(states, (std::vector<TSocketState>{wsConnecting, wsConnected}));
  TWSocket& accepted = *Accepted.at(0);
  EXPECT_EQ(accepted.GetPeerAddr(), "127.0.0.1");
  EXPECT_EQ(accepted.GetPeerPort(), client.GetXPort());
  EXPECT_EQ(client.GetPeerPort(), Port);
  auto keepAlive = [](TSocket fd) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length);
    return value;
  };
  EXPECT_EQ(keepAlive(client.HSocket()), 1);
  EXPECT_EQ(keepAlive(accepted.HSocket()), 0);
}

TEST_F(WSocketTest, LineLongerThanTheBufferIsReportedNotMistakenForALine) {
  const struct {
    const char* Name;
    bool ClearData;
    std::vector<std::pair<std::string, bool>> Expected;  // delivered data, overflow flag
  } cases[] = {
      {"partial data delivered as overflow", false,
       {{std::string(16, 'x'), true}, {std::string(16, 'x'), true}, {"xxxxxxxx\n", false}, {"ok\n", false}}},
      {"partial data dropped by the handler", true, {{"xxxxxxxx\n", false}, {"ok\n", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::pair<std::string, bool>> got;
    int exceeded = 0;
    SetupAccepted = [&](TWSocket& s) {
      s.SetLineMode(true);
      s.LineLimit = 16;
      s.OnLineLimitExceeded = [&](TWSocket*, std::size_t length, bool& clearData) {
        EXPECT_EQ(length, 16u);
        ++exceeded;
        clearData = c.ClearData;
      };
      s.OnDataAvailable = [&](TWSocket* sender, std::uint16_t) {
        bool overflow = sender->LineOverflow();
        got.emplace_back(sender->ReceiveStr(), overflow);
      };
    };
    Accepted.clear();
    int fd = RawConnect(Port);
    ASSERT_GE(fd, 0);
    WriteAll(fd, std::string(40, 'x') + "\nok\n");
    ASSERT_TRUE(RunUntil([&] { return got.size() == c.Expected.size(); }));
    RunFor(50);
    EXPECT_EQ(got, c.Expected);
    EXPECT_EQ(exceeded, 2);
    ::close(fd);
  }
}

// Both ways of reading in binary mode: the socket's own read-ahead buffer, or the handler's
// Receive straight from the kernel (a relay's large pieces, no copy).
class WSocketReadTest : public WSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WSocketReadTest, PauseHoldsEventsAndResumeDeliversEverythingInOrder) {
  const std::string payload = RandomBytes(2 * 1024 * 1024, 7);
  std::string received;
  bool paused = false;
  bool closedWhilePaused = false;
  int events = 0;
  int closes = 0;
  SetupAccepted = [&](TWSocket& s) {
    s.BufSize = 65536;
    s.ReadAhead = GetParam();
    s.OnDataAvailable = [&](TWSocket* sender, std::uint16_t) {
      EXPECT_FALSE(paused) << "data event while paused";
      ++events;
      char buffer[65536];
      int n = sender->Receive(buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      sender->Pause();  // a slow reader: one piece, then wait
      paused = true;
    };
    s.OnSessionClosed = [&](TWSocket*, std::uint16_t err) {
      EXPECT_EQ(err, 0);
      closedWhilePaused = paused;
      ++closes;
    };
  };
  std::thread writer([&] {
    int fd = RawConnect(Port);
    WriteAll(fd, payload);
    ::close(fd);
  });
  TWSocket* accepted = nullptr;
  ASSERT_TRUE(RunUntil([&] {
    if (!accepted && !Accepted.empty()) accepted = Accepted[0].get();
    if (accepted && paused) {
      paused = false;
      accepted->Resume();
    }
    return closes == 1;
  }, 60000));
  writer.join();
  EXPECT_FALSE(closedWhilePaused);
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
  EXPECT_GT(events, 2);
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, WSocketReadTest, ::testing::Bool());

bool NoDelay(TSocket fd) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

// Nagle would hold back a write that follows an unacknowledged one: an accepted socket has
// TCP_NODELAY from the listening socket, an outgoing plain one gets it before its second write.
TEST_F(WSocketTest, NoDelayBeforeAnyWriteThatNagleCouldHold) {
  TWSocket client;
  client.Addr = "127.0.0.1";
  client.Port = Port;
  int connected = -1;
  client.OnSessionConnected = [&](TWSocket*, std::uint16_t e) { connected = e; };
  client.Connect();
  ASSERT_TRUE(RunUntil([&] { return connected == 0; }));
  TWSocket& accepted = WaitAccepted();
  EXPECT_TRUE(NoDelay(accepted.HSocket()));
  EXPECT_FALSE(NoDelay(client.HSocket()));  // a request in one write never waits
  std::string received;
  accepted.OnDataAvailable = [&](TWSocket* s, std::uint16_t) { received += s->ReceiveStr(); };
  ASSERT_EQ(client.SendStr("first"), 5);
  EXPECT_FALSE(NoDelay(client.HSocket()));
  ASSERT_EQ(client.SendStr("second"), 6);
  EXPECT_TRUE(NoDelay(client.HSocket()));
  ASSERT_TRUE(RunUntil([&] { return received == "firstsecond"; }));
}

TEST_F(WSocketTest, ShutdownAfterALargeSendDeliversEveryByte) {
  // More than the kernel buffers of both ends hold, and the reader starts only after the
  // shutdown, so the shutdown always finds bytes still queued in the socket.
  const std::string payload = RandomBytes(32 * 1024 * 1024 + 123, 11);
  int dataSent = 0;
  SetupAccepted = [&](TWSocket& s) {
    s.OnDataSent = [&](TWSocket*, std::uint16_t) { ++dataSent; };
  };
  std::promise<std::string> arrived;
  std::promise<void> shutDown;
  std::thread reader([&] {
    int fd = RawConnect(Port);
    shutDown.get_future().wait();
    arrived.set_value(ReadToEnd(fd));
    ::close(fd);
  });
  TWSocket& accepted = WaitAccepted();
  EXPECT_EQ(accepted.Send(payload.data(), static_cast<int>(payload.size())), static_cast<int>(payload.size()));
  EXPECT_GT(accepted.BufferedByteCount(), 0u);
  accepted.Shutdown(1);
  shutDown.set_value();
  auto result = arrived.get_future();
  ASSERT_TRUE(RunUntil([&] {
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }, 60000));
  reader.join();
  std::string got = result.get();
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  RunUntil([&] { return dataSent == 1; }, 2000);
  EXPECT_EQ(dataSent, 1);
  EXPECT_EQ(accepted.BufferedByteCount(), 0u);
}

// Queued bytes (an answer's head) and the piece sent after them leave in order, every byte,
// whether the kernel takes less than the queue, part of the piece, or both at once.
TEST_F(WSocketTest, QueuedBytesAndTheNextPieceArriveInOrder) {
  const struct {
    const char* Name;
    size_t Queued, Piece;
    bool ReaderLate;
  } cases[] = {
      {"both taken at once", 300, 65536, false},
      {"part of the piece taken", 300, 16 * 1024 * 1024 + 7, true},
      {"less than the queue taken", 16 * 1024 * 1024 + 5, 1024 * 1024, true},
  };
  size_t accepts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string head = RandomBytes(c.Queued, 3), piece = RandomBytes(c.Piece, 4);
    int dataSent = 0;
    SetupAccepted = [&](TWSocket& s) { s.OnDataSent = [&](TWSocket*, std::uint16_t) { ++dataSent; }; };
    std::promise<std::string> arrived;
    std::promise<void> sent;
    std::thread reader([&] {
      int fd = RawConnect(Port);
      if (c.ReaderLate) sent.get_future().wait();
      std::string got;
      char buffer[65536];
      while (got.size() < c.Queued + c.Piece) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
      arrived.set_value(got);
      ::close(fd);
    });
    TWSocket& accepted = WaitAccepted(++accepts);
    accepted.PutDataInSendBuffer(head.data(), static_cast<int>(head.size()));
    EXPECT_EQ(accepted.Send(piece.data(), static_cast<int>(piece.size())), static_cast<int>(piece.size()));
    if (c.ReaderLate) {
      EXPECT_GT(accepted.BufferedByteCount(), 0u);
    }
    sent.set_value();
    auto result = arrived.get_future();
    ASSERT_TRUE(RunUntil([&] {
      return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, 60000));
    reader.join();
    const std::string got = result.get();
    EXPECT_EQ(got.size(), head.size() + piece.size());
    EXPECT_TRUE(got == head + piece);
    ASSERT_TRUE(RunUntil([&] { return dataSent == 1; }));
    EXPECT_EQ(accepted.BufferedByteCount(), 0u);
    accepted.OnDataSent = nullptr;  // `dataSent` ends with this round
  }
}

TEST_F(WSocketTest, DataSentFiresOncePerDrainAndAfterAnEmptySend) {
  int dataSent = 0;
  SetupAccepted = [&](TWSocket& s) { s.OnDataSent = [&](TWSocket*, std::uint16_t) { ++dataSent; }; };
  int fd = RawConnect(Port);
  TWSocket& accepted = WaitAccepted();
  accepted.SendStr("a");
  accepted.SendStr("b");
  accepted.PutDataInSendBuffer("c", 1);
  accepted.SendStr("d");
  ASSERT_TRUE(RunUntil([&] { return dataSent == 1; }));
  RunFor(50);
  EXPECT_EQ(dataSent, 1);
  accepted.Send(nullptr, 0);
  ASSERT_TRUE(RunUntil([&] { return dataSent == 2; }));
  char buffer[8] = {};
  ASSERT_EQ(::read(fd, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  ::close(fd);
}

// With CoalesceSends, small sends wait for the end of the loop's pass and leave together; a
// larger one writes what waits with it at once; a close writes what waits first.
TEST_F(WSocketTest, CoalescedSendsLeaveAtThePassEndInOrder) {
  const struct {
    const char* Name;
    std::vector<size_t> Pieces;
    bool WrittenAtOnce;
    bool CloseAfter;
  } cases[] = {
      {"a head and a body wait for the pass end", {300, 1024}, false, false},
      {"up to the limit waits", {16384}, false, false},
      {"a piece beyond the limit takes the waiting ones with it", {300, 20000}, true, false},
      {"a close writes the waiting bytes", {47, 99}, false, true},
  };
  size_t accepts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int dataSent = 0;
    SetupAccepted = [&](TWSocket& s) {
      s.CoalesceSends = true;
      s.OnDataSent = [&](TWSocket*, std::uint16_t) { ++dataSent; };
    };
    const int fd = RawConnect(Port);
    TWSocket& accepted = WaitAccepted(++accepts);
    std::string expected;
    for (size_t i = 0; i < c.Pieces.size(); ++i) {
      const std::string piece = RandomBytes(c.Pieces[i], static_cast<unsigned>(i + 7));
      EXPECT_EQ(accepted.SendStr(piece), static_cast<int>(piece.size()));
      expected += piece;
    }
    // The loop has not run: only a write made inside Send can have reached the peer.
    pollfd waiting{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, c.WrittenAtOnce ? 5000 : 20) == 1, c.WrittenAtOnce);
    if (c.CloseAfter) {
      accepted.Close();
      EXPECT_EQ(ReadToEnd(fd), expected);
    } else {
      ASSERT_TRUE(RunUntil([&] { return dataSent == 1; }));
      std::string got(expected.size(), '\0');
      size_t done = 0;
      while (done < got.size()) {
        const ssize_t n = ::read(fd, got.data() + done, got.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      EXPECT_TRUE(got == expected);
      RunFor(20);
      EXPECT_EQ(dataSent, 1);
    }
    accepted.OnDataSent = nullptr;  // `dataSent` ends with this round
    ::close(fd);
  }
}

TEST_F(WSocketTest, SessionCloseIsReportedOnce) {
  const struct {
    const char* Name;
    std::function<void(TWSocket&, int fd)> Act;
  } cases[] = {
      {"close twice", [](TWSocket& s, int) { s.Close(); s.Close(); }},
      {"abort then close", [](TWSocket& s, int) { s.Abort(); s.Close(); }},
      {"delayed close then close", [](TWSocket& s, int) { s.CloseDelayed(); s.Close(); }},
      {"peer closes", [](TWSocket&, int fd) { ::close(fd); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<int> closes;
    SetupAccepted = [&](TWSocket& s) {
      s.OnSessionClosed = [&](TWSocket*, std::uint16_t err) { closes.push_back(err); };
    };
    Accepted.clear();
    int fd = RawConnect(Port);
    TWSocket& accepted = WaitAccepted();
    c.Act(accepted, fd);
    RunUntil([&] { return !closes.empty(); });
    RunFor(50);
    EXPECT_EQ(closes, std::vector<int>{0});
    EXPECT_EQ(accepted.State(), wsClosed);
    if (std::string(c.Name) != "peer closes") ::close(fd);
  }
}

// The peer's end that came with the data just read counts before its event is handled
// (LookForPeerEnd), also when the data was read before any event announced it (ReadSoon); an
// end that has not come does not count.
TEST_F(WSocketTest, APeerEndThatCameWithTheDataReadIsFoundBeforeItsEvent) {
  const struct {
    const char* Name;
    bool ReadSoon;  // the line is read before any event announces it
    bool EndFirst;  // the peer's FIN is there with its line
  } cases[] = {
      {"read before the event, end with the line", true, true},
      {"read on the event, end with the line", false, true},
      {"read before the event, end after the line", true, false},
  };
  std::size_t accepts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = RawConnect(Port);
    TWSocket& accepted = WaitAccepted(++accepts);
    accepted.SetLineMode(true);
    accepted.ThreadDetach();
    WriteAll(fd, "line\n");
    if (c.EndFirst) ::shutdown(fd, SHUT_WR);
    // What the peer sent has reached the socket before anything reads it.
    pollfd arrived{accepted.HSocket(), static_cast<short>(c.EndFirst ? POLLRDHUP : POLLIN), 0};
    ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
    std::string line;
    bool endSeen = false;
    bool closed = false;
    accepted.OnDataAvailable = [&](TWSocket* s, std::uint16_t) {
      line += s->ReceiveStr();
      s->LookForPeerEnd();
      endSeen = s->PeerEndSeen();
    };
    accepted.OnSessionClosed = [&](TWSocket*, std::uint16_t) { closed = true; };
    accepted.ThreadAttach();
    if (c.ReadSoon) accepted.ReadSoon();
    ASSERT_TRUE(RunUntil([&] { return !line.empty(); }));
    EXPECT_EQ(line, "line\n");
    EXPECT_EQ(endSeen, c.EndFirst);
    if (!c.EndFirst) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(RunUntil([&] { return closed; })) << "the end is read as before";
    accepted.OnDataAvailable = nullptr;  // `line` and `closed` end with this case
    accepted.OnSessionClosed = nullptr;
    ::close(fd);
  }
}

TEST_F(WSocketTest, RefusedConnectionReportsWinsockNumbers) {
  // A port that was free a moment ago: nobody listens there.
  std::string freePort;
  {
    TWSocket probe;
    probe.Addr = "127.0.0.1";
    probe.Listen();
    freePort = probe.GetXPort();
  }
  TWSocket client;
  client.Addr = "127.0.0.1";
  client.Port = freePort;
  std::vector<std::pair<std::string, int>> events;
  client.OnSessionConnected = [&](TWSocket*, std::uint16_t err) { events.emplace_back("connected", err); };
  client.OnSessionClosed = [&](TWSocket*, std::uint16_t err) { events.emplace_back("closed", err); };
  client.Connect();
  ASSERT_TRUE(RunUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<std::pair<std::string, int>>{{"connected", WSAECONNREFUSED},
                                                             {"closed", WSAECONNREFUSED}}));
  EXPECT_EQ(client.State(), wsClosed);

  TWSocket second;
  second.Addr = "127.0.0.1";
  second.Port = Port;
  try {
    second.Listen();
    FAIL() << "listening twice on one port";
  } catch (const ESocketException& e) {
    EXPECT_EQ(e.ErrorCode, WSAEADDRINUSE);
  }
  second.Port = "99999";
  EXPECT_THROW(second.Connect(), ESocketException);
}

TEST_F(WSocketTest, HandlerExceptionGoesToTheBackgroundExceptionHandler) {
  for (bool canClose : {true, false}) {
    SCOPED_TRACE(canClose ? "closed by default" : "kept open by the handler");
    std::string seen;
    int closes = 0;
    SetupAccepted = [&](TWSocket& s) {
      s.OnDataAvailable = [](TWSocket* sender, std::uint16_t) {
        sender->ReceiveStr();
        throw std::runtime_error("handler failed");
      };
      s.OnBgException = [&](TWSocket*, const std::exception& e, bool& close) {
        seen = e.what();
        close = canClose;
      };
      s.OnSessionClosed = [&](TWSocket*, std::uint16_t) { ++closes; };
    };
    Accepted.clear();
    int fd = RawConnect(Port);
    TWSocket& accepted = WaitAccepted();
    WriteAll(fd, "x");
    ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
    RunFor(30);
    EXPECT_EQ(seen, "handler failed");
    EXPECT_EQ(closes, canClose ? 1 : 0);
    EXPECT_EQ(accepted.State(), canClose ? wsClosed : wsConnected);
    ::close(fd);
  }
}

// Serves one detached socket on its own loop: attaches it, echoes lines, and on "back" detaches
// it and returns it to the sender's thread.
class EchoWorker : public TThread {
 public:
  static constexpr UINT WM_TAKE = WM_APP + 10;
  static constexpr UINT WM_GIVE_BACK = WM_APP + 11;
  ThreadId Owner = 0;
  std::atomic<bool> HandledOnWorker{false};
  // A test that fails half-way still ends: the loop is told to quit before the join.
  ~EchoWorker() override {
    PostThreadMessage(ThreadID(), WM_QUIT, 0, 0);
    WaitFor();
  }

 protected:
  void Execute() override {
    Loop().RunMessageLoop([this](Message& msg) {
      if (msg.message != WM_TAKE) return;
      auto* socket = reinterpret_cast<TWSocket*>(msg.wParam);
      socket->ThreadAttach();
      std::thread::id me = std::this_thread::get_id();
      socket->OnDataAvailable = [this, me](TWSocket* s, std::uint16_t) {
        std::string line = s->ReceiveStr();
        HandledOnWorker = std::this_thread::get_id() == me;
        if (line == "back\n") {
          ThreadId owner = Owner;  // this handler is cleared next: nothing captured is used after
          s->OnDataAvailable = nullptr;
          s->ThreadDetach();  // from inside the socket's own event
          PostThreadMessage(owner, WM_GIVE_BACK, s, 0);
          return;
        }
        s->SendStr("worker:" + line);
      };
    });
  }
};

TEST_F(WSocketTest, DetachedSocketIsServicedOnAnotherThreadAndComesBack) {
  EchoWorker worker;
  worker.Owner = GetCurrentThreadId();
  worker.Start();
  int fd = RawConnect(Port);
  TWSocket& accepted = WaitAccepted();
  accepted.SetLineMode(true);
  accepted.ThreadDetach();
  WriteAll(fd, "early\n");  // arrives while nobody owns the socket: not lost
  ASSERT_TRUE(PostThreadMessage(worker.ThreadID(), EchoWorker::WM_TAKE, &accepted, 0));
  char buffer[64];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "worker:early\n");
  EXPECT_TRUE(worker.HandledOnWorker);
  WriteAll(fd, "back\n");
  bool returned = false;
  ASSERT_TRUE(RunUntil([&] { return returned; }, 10000, [&](Message& msg) {
    if (msg.message == EchoWorker::WM_GIVE_BACK && msg.wParam == reinterpret_cast<WPARAM>(&accepted))
      returned = true;
  }));
  accepted.ThreadAttach();
  std::string line;
  accepted.OnDataAvailable = [&](TWSocket* s, std::uint16_t) { line = s->ReceiveStr(); };
  WriteAll(fd, "home\n");
  ASSERT_TRUE(RunUntil([&] { return !line.empty(); }));
  EXPECT_EQ(line, "home\n");
  PostThreadMessage(worker.ThreadID(), WM_QUIT, 0, 0);
  worker.WaitFor();
  ::close(fd);
}

TEST_F(WSocketTest, SocketLeftOnAnEndedThreadIsServicedByTheNextOne) {
  int fd = RawConnect(Port);
  TWSocket& accepted = WaitAccepted();
  accepted.SetLineMode(true);
  accepted.ThreadDetach();
  // Each worker ends with the socket still attached; the next one (whose loop may well sit at
  // the address of the ended one) attaches it anew.
  for (const char* line : {"first\n", "second\n", "third\n"}) {
    SCOPED_TRACE(line);
    auto worker = std::make_unique<EchoWorker>();
    worker->Owner = GetCurrentThreadId();
    worker->Start();
    ASSERT_TRUE(PostThreadMessage(worker->ThreadID(), EchoWorker::WM_TAKE, &accepted, 0));
    WriteAll(fd, line);
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), std::string("worker:") + line);
    worker.reset();
  }
  ::close(fd);
}

// A socket handed over with PostHandOver is watched on the worker's loop by the sender and its
// hand-over posted quietly: only the socket's own events wake the worker (it has no timer, so
// nothing else would). Both orders are taken: a worker asleep (post first, registration after)
// and a worker not yet running, whose loop is not asleep (registration first, post after).
TEST_F(WSocketTest, HandedOverSocketWakesItsWorkerByItsOwnEvents) {
  struct Case {
    const char* name;
    bool workerAsleep;     // started and idle before the hand-over
    bool dataBefore;       // the peer's line is there before the hand-over
    bool peerClosesFirst;  // the peer has sent its line and closed before the hand-over
  };
  const Case cases[] = {
      {"asleep, data before", true, true, false},
      {"asleep, data after", true, false, false},
      {"asleep, peer gone before", true, true, true},
      {"not running, data before", false, true, false},
      {"not running, data after", false, false, false},
  };
  std::size_t accepts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoWorker worker;
    worker.Owner = GetCurrentThreadId();
    if (c.workerAsleep) {
      worker.Start();
      // Idle: its loop sleeps in its wait.
      ASSERT_TRUE(RunUntil([&] { return worker.Loop().Sleeping(); }));
    }
    int fd = RawConnect(Port);
    TWSocket& accepted = WaitAccepted(++accepts);
    accepted.SetLineMode(true);
    std::atomic<bool> closed{false};
    accepted.OnSessionClosed = [&](TWSocket*, std::uint16_t) { closed = true; };
    accepted.ThreadDetach();
    if (c.dataBefore) WriteAll(fd, "early\n");
    if (c.peerClosesFirst) ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(accepted.PostHandOver(worker.Loop(), Message(0, EchoWorker::WM_TAKE, &accepted, 0)));
    if (!c.workerAsleep) worker.Start();
    if (!c.dataBefore) WriteAll(fd, "late\n");
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              c.dataBefore ? "worker:early\n" : "worker:late\n");
    EXPECT_TRUE(worker.HandledOnWorker);
    if (c.peerClosesFirst) {
      EXPECT_TRUE(RunUntil([&] { return closed.load(); }, 5000, {}));
    }
    PostThreadMessage(worker.ThreadID(), WM_QUIT, 0, 0);
    worker.WaitFor();
    accepted.OnSessionClosed = nullptr;  // `closed` ends with this case
    ::close(fd);
  }
}

// Many hand-overs in a row to two workers, each answered: whichever thread reaches the socket
// first (the worker taking the post, or the sender registering it), the socket is watched once
// and serves its line.
TEST_F(WSocketTest, HandOversInARowAreEachServedOnce) {
  EchoWorker workers[2];
  for (EchoWorker& worker : workers) {
    worker.Owner = GetCurrentThreadId();
    worker.Start();
  }
  for (int i = 0; i < 300; ++i) {
    int fd = RawConnect(Port);
    TWSocket& accepted = WaitAccepted(static_cast<std::size_t>(i) + 1);
    accepted.SetLineMode(true);
    accepted.ThreadDetach();
    const std::string line = "n" + std::to_string(i) + "\n";
    if (i % 2 == 0) WriteAll(fd, line);
    ASSERT_TRUE(accepted.PostHandOver(workers[i % 2].Loop(),
                                      Message(0, EchoWorker::WM_TAKE, &accepted, 0)));
    if (i % 2 == 1) WriteAll(fd, line);
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << i;
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "worker:" + line);
    ::close(fd);
  }
  for (EchoWorker& worker : workers) {
    PostThreadMessage(worker.ThreadID(), WM_QUIT, 0, 0);
    worker.WaitFor();
  }
}

TEST_F(WSocketTest, AsynchronousDnsLookupsAndCancel) {
  TWSocket resolver;
  int done = 0;
  std::uint16_t error = 1;
  resolver.OnDnsLookupDone = [&](TWSocket*, std::uint16_t err) {
    ++done;
    error = err;
  };
  resolver.DnsLookup("localhost");
  ASSERT_TRUE(RunUntil([&] { return done == 1; }));
  EXPECT_EQ(error, 0);
  const auto& list = resolver.DnsResultList();
  EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());

  resolver.ReverseDnsLookup("127.0.0.1");
  ASSERT_TRUE(RunUntil([&] { return done == 2; }));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(resolver.DnsResult().empty());

  resolver.DnsLookup("localhost");
  resolver.CancelDnsLookup();
  RunFor(300);
  EXPECT_EQ(done, 2);

  resolver.DnsLookup("no-such-host.invalid");
  ASSERT_TRUE(RunUntil([&] { return done == 3; }));
  EXPECT_NE(error, 0);

  // A connect by name goes through the same pool.
  TWSocket client;
  client.Addr = "localhost";
  client.Port = Port;
  int connected = -1;
  client.OnSessionConnected = [&](TWSocket*, std::uint16_t err) { connected = err; };
  client.Connect();
  ASSERT_TRUE(RunUntil([&] { return connected != -1; }));
  EXPECT_EQ(connected, 0);
}


// A peer's address text is inet_ntop's, for plain IPv4, IPv4-mapped IPv6 and IPv6 peers.
TEST(SocketAddressTextTest, TextIsTheSystemsOwn) {
  // "host port" of an address of `family` parsed from `text`, on the given port.
  auto said = [](int family, const std::string& text, std::uint16_t port) {
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(family);
    void* bytes = nullptr;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_port = htons(port);
      bytes = &in->sin_addr;
    } else if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_port = htons(port);
      bytes = &in6->sin6_addr;
    }
    if (bytes) {
      EXPECT_EQ(inet_pton(family, text.c_str(), bytes), 1) << text;
    }
    std::string host = "stale", portText = "stale";
    SocketAddressText(address, host, portText);
    // The host and number form says the same (-1 where the text form has no port).
    std::string numberHost = "stale";
    const int number = SocketAddressHost(address, numberHost);
    EXPECT_EQ(numberHost, host);
    EXPECT_EQ(number < 0 ? std::string() : std::to_string(number), portText);
    return host + " " + portText;
  };
  for (const char* v4 : {"0.0.0.0", "1.2.3.4", "9.10.99.100", "127.0.0.1", "10.200.0.255",
                         "255.255.255.255", "100.0.10.1"}) {
    EXPECT_EQ(said(AF_INET, v4, 8080), std::string(v4) + " 8080");
    EXPECT_EQ(said(AF_INET6, std::string("::ffff:") + v4, 1), std::string(v4) + " 1");
  }
  EXPECT_EQ(said(AF_INET6, "2001:db8::1", 65535), "2001:db8::1 65535");
  EXPECT_EQ(said(AF_UNSPEC, "", 0), " ");
}

}  // namespace
}  // namespace zv::platform
