// A small owner of an HTTP server for the framework's tests and its benchmark: one listener
// thread that owns the server and accepts, and worker threads that service the connections,
// following the calling protocol of wsocket_mts.h. Loopback only, port chosen by the system.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/mtserver/http_server.h"
#include "platform/loop/thread.h"

namespace zv::testing {

class THttpTestHost {
 public:
  // Built on the listener thread. Defaults: a THttpMTServer and a THttpMTConnection.
  std::function<std::unique_ptr<THttpMTServer>()> MakeServer;
  std::function<THttpMTConnection*()> MakeConnection;
  // Runs on the listener thread after the server is made, before Start.
  std::function<void(THttpMTServer&)> Configure;
  platform::TSslContext* SslContext = nullptr;  // the TLS server's context when set
  // The workers' loops run on this clock when set (before Start; not owned, outlives the host):
  // the connections' time-outs then pass only as the test moves it, however slow its own steps.
  platform::LoopClock* Clock = nullptr;

  ~THttpTestHost() { Stop(); }

  // Starts the listener and workers; returns the listening port, or 0 when Start failed.
  int Start(int workers) {
    for (int i = 0; i < workers; ++i) {
      FWorkers.push_back(std::make_unique<Worker>(*this));
      FWorkers.back()->Start();
    }
    FListener = std::make_unique<Listener>(*this);
    auto ready = FReady.get_future();
    FListener->Start();
    FPort = ready.get();
    return FPort;
  }

  void Stop() {
    if (!FListener) return;
    platform::PostThreadMessage(FListener->ThreadID(), MsgStop, 0, 0);
    FListener->WaitFor();
    for (auto& w : FWorkers) w->WaitFor();
    FListener.reset();
    FWorkers.clear();
  }

  int Port() const { return FPort; }

  // Connections the workers have taken and set up (their time-outs started) and not ended yet.
  int LiveConnections() const {
    int live = 0;
    for (const auto& w : FWorkers) live += w->Live.load();
    return live;
  }

  // Returns once every worker has run its due timers, and the deferred calls those made, on the
  // clock as it was when this was called; false when a worker did not get there within `limit`.
  // Three messages in a row per worker: the turn that takes the first may have read its clock
  // before the call; each later turn reads it anew, runs the timers due, then the calls they
  // deferred.
  bool Settle(std::chrono::milliseconds limit) {
    for (int round = 0; round < 3; ++round) {
      for (auto& w : FWorkers) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        // Freed by the worker; a worker that ends first drops it with its queue.
        auto* held = new std::shared_ptr<std::promise<void>>(done);
        if (!platform::PostThreadMessage(w->ThreadID(), MsgSettle, held, 0)) {
          delete held;
          return false;
        }
        if (future.wait_for(limit) != std::future_status::ready) return false;
      }
    }
    return true;
  }

 private:
  static constexpr platform::UINT MsgTake = platform::WM_APP + 1;     // worker: attach and start
  static constexpr platform::UINT MsgClosed = platform::WM_APP + 2;   // worker: connection ended
  static constexpr platform::UINT MsgShutdown = platform::WM_APP + 3; // worker: end everything
  static constexpr platform::UINT MsgReturn = platform::WM_APP + 4;   // listener: unlist, free
  static constexpr platform::UINT MsgStop = platform::WM_APP + 5;     // listener: stop
  static constexpr platform::UINT MsgSettle = platform::WM_APP + 6;   // worker: answer (Settle)

  class Worker : public platform::TThread {
   public:
    explicit Worker(THttpTestHost& host) : FHost(host) {}
    ~Worker() override { WaitFor(); }
    std::atomic<int> Live{0};

   protected:
    void Execute() override {
      std::set<THttpMTConnection*> live;
      if (FHost.Clock) Loop().SetClock(FHost.Clock);
      Loop().RunMessageLoop([&](platform::Message& msg) {
        auto* conn = reinterpret_cast<THttpMTConnection*>(msg.wParam);
        switch (msg.message) {
          case MsgTake: {
            conn->ThreadAttach();
            live.insert(conn);
            if (!FHost.FServer->WSocketServer()->AfterClientCreated(conn, 0, conn->HSocket())) {
              conn->Close();
            }
            ++Live;  // counted once set up: its time-outs run from here
            break;
          }
          case MsgSettle: {
            // A pass of its own first: what is ready now (a client's data, room to send) is
            // handled, the timers due on the clock as it reads now fire.
            Loop().Poll(0);
            auto* done = reinterpret_cast<std::shared_ptr<std::promise<void>>*>(msg.wParam);
            (*done)->set_value();
            delete done;
            break;
          }
          case MsgClosed:
            if (live.erase(conn) != 0) {
              --Live;
              conn->ThreadDetach();
              platform::PostThreadMessage(FHost.FListener->ThreadID(), MsgReturn, conn, 0);
            }
            break;
          case MsgShutdown: {
            for (auto* c : live) {
              c->Abort();
              c->ThreadDetach();
              platform::PostThreadMessage(FHost.FListener->ThreadID(), MsgReturn, c, 0);
            }
            live.clear();
            platform::PostThreadMessage(ThreadID(), platform::WM_QUIT, 0, 0);
            break;
          }
          default: break;
        }
      });
      if (FHost.Clock) Loop().SetClock(nullptr);
    }

   private:
    friend class THttpTestHost;
    THttpTestHost& FHost;
  };

  class Listener : public platform::TThread {
   public:
    explicit Listener(THttpTestHost& host) : FHost(host) {}
    ~Listener() override { WaitFor(); }

   protected:
    void Execute() override {
      auto& host = FHost;
      host.FServer = host.MakeServer ? host.MakeServer() : std::make_unique<THttpMTServer>();
      THttpMTServer& server = *host.FServer;
      if (host.Configure) host.Configure(server);
      if (auto* tls = dynamic_cast<TSslHttpMTServer*>(&server); tls && host.SslContext) {
        tls->SetSslContext(host.SslContext);
      }
      server.SetAddr("127.0.0.1");
      server.SetPortValue("0");
      auto userDisconnect = server.OnClientDisconnect;
      server.OnClientDisconnect = [userDisconnect](THttpMTServer* s, TWSocketMTClient* c, uint16_t e) {
        if (userDisconnect) userDisconnect(s, c, e);
        platform::PostThreadMessage(platform::GetCurrentThreadId(), MsgClosed, c, 0);
      };
      std::size_t next = 0;
      server.OnCreateClient = [&](platform::TSocket handle) {
        THttpMTConnection* conn = host.MakeConnection ? host.MakeConnection() : new THttpMTConnection();
        conn->Dup(handle);
        conn->ThreadDetach();
        server.WSocketServer()->AddClientToList(conn);
        Worker& w = *host.FWorkers[next++ % host.FWorkers.size()];
        while (!platform::PostThreadMessage(w.ThreadID(), MsgTake, conn, 0)) {
        }
      };
      try {
        server.Start();
      } catch (const std::exception&) {
        host.FReady.set_value(0);
        host.FServer.reset();
        return;
      }
      host.FReady.set_value(std::stoi(server.WSocketServer()->GetXPort()));
      bool stopping = false;
      auto quitWhenEmpty = [&] {
        if (stopping && server.WSocketServer()->FClientList.empty()) {
          platform::PostThreadMessage(ThreadID(), platform::WM_QUIT, 0, 0);
        }
      };
      Loop().RunMessageLoop([&](platform::Message& msg) {
        if (msg.message == MsgReturn) {
          auto* conn = reinterpret_cast<THttpMTConnection*>(msg.wParam);
          conn->ThreadAttach();
          server.WSocketServer()->RemoveClientFromList(conn);
          delete conn;
          quitWhenEmpty();
        } else if (msg.message == MsgStop) {
          stopping = true;
          server.Stop();
          for (auto& w : host.FWorkers) platform::PostThreadMessage(w->ThreadID(), MsgShutdown, 0, 0);
          quitWhenEmpty();
        }
      });
      host.FServer.reset();
    }

   private:
    THttpTestHost& FHost;
  };

  std::unique_ptr<THttpMTServer> FServer;  // lives on the listener thread
  std::vector<std::unique_ptr<Worker>> FWorkers;
  std::unique_ptr<Listener> FListener;
  std::promise<int> FReady;
  int FPort = 0;
};

}  // namespace zv::testing
