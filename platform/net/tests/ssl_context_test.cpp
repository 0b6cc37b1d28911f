/*
 * Exercises TLS contexts, session caching and TLS sockets, mostly over real loopback connections
 * whose far side is the openssl command, a blocking OpenSSL thread, Python or the socket class
 * itself. The fixture's listener gives each accepted socket the first certificate, lets the
 * requested server name switch it to the second, and answers a line with an echo and a shutdown.
 * Server callbacks run while the test thread turns its event loop, so a blocking peer needs
 * another thread or process. The callbacks leave counters, names and cached sessions in the
 * fixture, which the tests read afterwards. Tests that need other server behaviour open a second
 * listener.
 */
#include "platform/net/ssl_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/net/tests/socket_test_util.h"
#include "platform/net/wsocket.h"

namespace zv::platform {
namespace {

using testing::RunCommand;
using testing::RunUntil;

// Two self-signed certificates, made once per run.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new testing::TempDir();
    // The result is stored, not asserted, so that SetUp can fail each test with a clear message.
    // Being self-signed, each .crt can also serve as the CA file that verifies itself.
    CertsMade = testing::MakeSelfSignedCert(Dir->Path, "one", "one.test") &&
                testing::MakeSelfSignedCert(Dir->Path, "two", "two.test");
  }
  static void TearDownTestSuite() {
    // The TempDir destructor removes the folder, with the certificates and whatever files the
    // tests put there.
    delete Dir;
    Dir = nullptr;
  }
  static std::string File(const std::string& name) { return Dir->Path + "/" + name; }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on contexts
    // that were never initialised.
    ASSERT_TRUE(CertsMade) << "openssl could not make test certificates";
    for (auto [context, name] : {std::pair<TSslContext*, const char*>{&One, "one"}, std::pair<TSslContext*, const char*>{&Two, "two"}}) {
      context->SslCertFile = File(std::string(name) + ".crt");
      context->SslPrivKeyFile = File(std::string(name) + ".key");
      // With the internal lookup and store turned off, resuming a session by its id depends on the
      // two session callbacks below, which is what the cache test counts.
      context->SslSessionCacheModes =
          sslSESS_CACHE_SERVER | sslSESS_CACHE_NO_INTERNAL_LOOKUP | sslSESS_CACHE_NO_INTERNAL_STORE;
      // OpenSSL resumes a session only under the session id context it was made with. Both
      // contexts use the same one.
      context->SslDefaultSessionIDContext = "test-site";
      context->InitContext();
    }
    Server.Addr = "127.0.0.1";
    // Port 0 lets the system choose a free port; the number is read back after Listen().
    Server.Port = "0";
    Server.OnSessionAvailable = [this](TWSocket* listener, std::uint16_t) {
      TSocket handle = listener->Accept();
      if (handle == INVALID_SOCKET) return;
      auto socket = std::make_unique<TWSocket>();
      TWSocket& s = *socket;
      // Accepted owns the socket from here on. The reference s stays valid when the vector grows,
      // because only the unique_ptr moves and not the socket it points to.
      Accepted.push_back(std::move(socket));
      s.Dup(handle);
      s.SslEnable = true;
      s.SslContext = &One;
      s.SetLineMode(true);
      // Assigning context replaces the one the handshake goes on with. For \"two.test\" that is
      // Two; a name that matches nothing leaves One in place.
      s.OnSslServerName = [this](TWSocket* sender, TSslContext*& context, int&) {
        ServerNames.push_back(sender->SslServerName);
        if (sender->SslServerName == "two.test") context = &Two;
      };
      s.OnSslHandshakeDone = [this](TWSocket*, std::uint16_t err, X509*, bool&) {
        (err == 0 ? Established : Failed)++;
      };
      s.OnSslSvrNewSession = [this](TWSocket*, SSL_SESSION* session, const unsigned char* id, int length, bool&) {
        ++NewSessions;
        // The id is binary and may contain zero bytes, so the string is built with its length. The
        // suffix must be the same here and in the lookup below, or no stored session would be
        // found.
        Cache.CacheSvrSession(session, std::string(reinterpret_cast<const char*>(id), length) + "ZvProxy");
      };
      s.OnSslSvrGetSession = [this](TWSocket*, SSL_SESSION*& session, const unsigned char* id, int length,
                                    bool& incRefCount) {
        ++GetSessions;
        session = Cache.GetSvrSession(std::string(reinterpret_cast<const char*>(id), length) + "ZvProxy");
        incRefCount = false;  // GetSvrSession hands over a reference of its own
      };
      s.OnDataAvailable = [](TWSocket* sender, std::uint16_t) {
        // The line keeps its line end, so \"hello\\n\" goes back as \"echo:hello\\n\". The
        // shutdown after it gives the peer an end to wait for; without it the openssl client would
        // stay until its time limit.
        sender->SendStr("echo:" + sender->ReceiveStr());
        sender->Shutdown(1);
      };
      // Last, so that the context and the handlers are in place before the first handshake event
      // can arrive.
      s.AcceptSslHandshake();
    };
    Server.Listen();
    Port = Server.GetXPort();
  }

  // Runs a command in the background while this thread's loop serves it.
  std::string Serve(const std::string& command) {
    // The command blocks until its peer answers, and that peer is served by this thread's loop.
    // Running it here directly would leave both sides waiting for each other.
    auto result = std::async(std::launch::async, [command] { return RunCommand(command); });
    // A wait of zero seconds only asks whether the command has ended, so the loop keeps turning.
    // The 30 s bound lies above the 20 s that SClient allows its command.
    EXPECT_TRUE(RunUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         30000));
    // If the wait above ran out, get() still blocks until the command ends, so a command passed in
    // must limit its own running time.
    return result.get();
  }
  std::string SClient(const std::string& options) {
    // The input ends right after \"hello\"; -ign_eof keeps the client connected past that point,
    // so it can still receive the echo.
    return Serve("echo hello | timeout 20 openssl s_client -connect 127.0.0.1:" + Port + " -ign_eof " + options);
  }
  // A TLS listener of the test's own on 127.0.0.1: its one accepted socket (context One, line
  // mode) is set up by setup before the server side of the handshake starts.
  void ListenTls(TWSocket& listener, std::unique_ptr<TWSocket>& accepted,
                 const std::function<void(TWSocket&)>& setup) {
    listener.Addr = "127.0.0.1";
    // The callback copies setup but refers to the caller's accepted, so that variable must exist
    // for as long as the listener can accept.
    listener.OnSessionAvailable = [this, &accepted, setup](TWSocket* l, std::uint16_t) {
      TSocket handle = l->Accept();
      if (handle == INVALID_SOCKET) return;
      accepted = std::make_unique<TWSocket>();
      accepted->Dup(handle);
      accepted->SslEnable = true;
      accepted->SslContext = &One;
      accepted->SetLineMode(true);
      setup(*accepted);
      accepted->AcceptSslHandshake();
    };
    listener.Listen();
  }
  // A blocking OpenSSL client of port (reads time out after 10 s): talk runs once the handshake
  // has succeeded; the connection is closed afterwards without close_notify.
  static void RawTlsPeer(const std::string& port, const std::function<void(SSL*, int fd)>& talk) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A new client context does not verify the peer by default, so the self-signed certificate
    // needs no CA here.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // SSL_set_fd does not hand over ownership of the descriptor, which is why it is closed
      // separately from the SSL object.
      SSL_set_fd(ssl, fd);
      // When the connect or the handshake fails, talk is skipped without a report; the test
      // notices it by the data that never arrives.
      if (SSL_connect(ssl) == 1) talk(ssl, fd);
    }
    ::close(fd);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  static testing::TempDir* Dir;
  static bool CertsMade;
  // Members are destroyed in reverse order, so the accepted sockets and the listener go before the
  // cache and the contexts they use. Keep the contexts declared above the sockets.
  TSslContext One, Two;
  TSslAvlSessionCache Cache;
  std::vector<std::string> ServerNames;
  int Established = 0, Failed = 0, NewSessions = 0, GetSessions = 0;
  TWSocket Server;
  std::string Port;
  std::vector<std::unique_ptr<TWSocket>> Accepted;
};
testing::TempDir* TlsTest::Dir = nullptr;
bool TlsTest::CertsMade = false;

// Checked on the context itself: a peer test alone passes on systems whose OpenSSL settings
// refuse old protocols anyway.
TEST(SslContextFloorTest, LegacyMethodsAndOptionsStillGiveTls12AtLeast) {
  const std::uint32_t legacyOptions = sslOpt_MICROSOFT_SESS_ID_BUG | sslOpt_NETSCAPE_CHALLENGE_BUG |
                                      sslOpt_TLS_D5_BUG | sslOpt_TLS_BLOCK_PADDING_BUG;
  // Each method must end at the same floor, whether it names an old protocol, one side of the
  // connection or a negotiated version.
  for (TSslVersionMethod method : {sslV2, sslV3_SERVER, sslTLS_V1, sslTLS_V1_CLIENT, sslV23}) {
    SCOPED_TRACE(static_cast<int>(method));
    TSslContext context;
    context.SslVersionMethod = method;
    context.SslOptions = legacyOptions;
    context.InitContext();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.Handle()), TLS1_2_VERSION);
    // This bit would let a client connect to servers without secure renegotiation, so it must be
    // clear even with the old bug options set.
    EXPECT_EQ(SSL_CTX_get_options(context.Handle()) & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
  }
}

TEST(SessionCacheTest, ReplacesByKeyAndDropsTheOldestWhenFull) {
  TSslAvlSessionCache cache;
  cache.MaxCacheSize = 3;
  std::vector<SSL_SESSION*> sessions;
  // Empty sessions are enough, as the test compares pointers and never resumes one. Its own
  // references keep the pointers valid after the cache has dropped an entry.
  for (int i = 0; i < 5; ++i) sessions.push_back(SSL_SESSION_new());
  cache.CacheSvrSession(sessions[0], "a");
  cache.CacheSvrSession(sessions[1], "b");
  cache.CacheSvrSession(sessions[2], "c");
  // Storing under an existing key must not take a fourth place: the count stays at 3 and \"a\" is
  // not pushed out yet.
  cache.CacheSvrSession(sessions[3], "b");  // replaces b, which is now the newest
  EXPECT_EQ(cache.Count(), 3u);
  cache.CacheSvrSession(sessions[4], "d");  // full: the oldest ("a") goes
  EXPECT_EQ(cache.Count(), 3u);
  const std::pair<const char*, SSL_SESSION*> expected[] = {
      {"a", nullptr}, {"b", sessions[3]}, {"c", sessions[2]}, {"d", sessions[4]}};
  for (const auto& [key, session] : expected) {
    SCOPED_TRACE(key);
    SSL_SESSION* got = cache.GetSvrSession(key);
    EXPECT_EQ(got, session);
    if (got) SSL_SESSION_free(got);  // a reference of our own
  }
  cache.Flush();
  EXPECT_EQ(cache.Count(), 0u);
  // Gives back the references from SSL_SESSION_new; the cache has already released its own in
  // Flush().
  for (SSL_SESSION* session : sessions) SSL_SESSION_free(session);
}

TEST_F(TlsTest, InitContextReportsUnusableFiles) {
  // Each case spoils one thing in an otherwise usable set. In the third, both files load and only
  // the comparison of key and certificate can reveal the problem.
  const struct {
    const char* Name;
    std::string Cert, Key, CA;
  } cases[] = {
      {"missing certificate", File("none.crt"), File("one.key"), ""},
      {"missing key", File("one.crt"), File("none.key"), ""},
      {"key of another certificate", File("one.crt"), File("two.key"), ""},
      {"missing CA file", File("one.crt"), File("one.key"), File("none.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSslContext context;
    context.SslCertFile = c.Cert;
    context.SslPrivKeyFile = c.Key;
    context.SslCAFile = c.CA;
    EXPECT_THROW(context.InitContext(), ESslContextException);
    // A failed InitContext must not leave a context that looks ready for use.
    EXPECT_FALSE(context.IsInitialized());
  }
}

// Client contexts are shared by files: the same files give the one context (also to threads
// asking at once), other files or a file changed on disk another, unusable files none.
TEST_F(TlsTest, ClientContextsAreSharedByTheirFiles) {
  // A copy, because the test overwrites it later and one.crt must stay intact for the other tests.
  const std::string ca = File("ca.pem");
  std::filesystem::copy_file(File("one.crt"), ca, std::filesystem::copy_options::overwrite_existing);
  // The fields are certificate, key, CA file and whether to verify the peer.
  const ClientSslFiles checking{"", "", ca, true};
  const std::shared_ptr<TSslContext> first = SharedClientSslContext(checking);
  ASSERT_TRUE(first && first->IsInitialized());
  EXPECT_TRUE(first->SslVerifyPeer);
  EXPECT_EQ(SharedClientSslContext(checking), first);
  std::vector<std::shared_ptr<TSslContext>> taken(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, and the vector already has its final size, so the references
  // hold and no lock is needed.
  for (auto& slot : taken) threads.emplace_back([&slot, &checking] { slot = SharedClientSslContext(checking); });
  for (auto& thread : threads) thread.join();
  for (const auto& context : taken) EXPECT_EQ(context, first);

  // The files are the same as before and only verification differs, yet the context must be
  // another one; sharing it would turn the check on or off for the wrong connections.
  const std::shared_ptr<TSslContext> plain = SharedClientSslContext({"", "", ca, false});
  ASSERT_TRUE(plain);
  EXPECT_NE(plain, first);
  EXPECT_FALSE(plain->SslVerifyPeer);
  const std::shared_ptr<TSslContext> withCertificate =
      SharedClientSslContext({File("two.crt"), File("two.key"), ca, true});
  ASSERT_TRUE(withCertificate);
  EXPECT_NE(withCertificate, first);

  // A renewed bundle: new connections take a context that reads it; the old one lives on for
  // those that hold it.
  const auto written = std::filesystem::last_write_time(ca);
  // The path stays the same and the content changes, so a lookup by name alone would wrongly
  // return the old context.
  std::filesystem::copy_file(File("two.crt"), ca, std::filesystem::copy_options::overwrite_existing);
  // (Both certificates may have one size, and a coarse clock may give both writes one time.)
  std::filesystem::last_write_time(ca, written + std::chrono::seconds(2));
  const std::shared_ptr<TSslContext> renewed = SharedClientSslContext(checking);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(first->IsInitialized());

  std::string error;
  // Each file is readable, but the key belongs to the other certificate. The error text is
  // optional, as the next call without it shows.
  EXPECT_EQ(SharedClientSslContext({File("one.crt"), File("two.key"), "", false}, &error), nullptr);
  EXPECT_NE(error.find("mismatch"), std::string::npos) << error;
  EXPECT_EQ(SharedClientSslContext({"", "", File("none.pem"), true}), nullptr);
}

TEST_F(TlsTest, OpenSslClientGetsTheCertificateOfTheNameItAsksFor) {
  const struct {
    const char* ServerName;
    const char* Subject;
  } cases[] = {
      {"one.test", "subject=CN = one.test"},
      {"two.test", "subject=CN = two.test"},
      {"other.test", "subject=CN = one.test"},  // unknown name: the default context
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ServerName);
    // The client prints the subject of the certificate it received, which shows the context the
    // server really used, while the echo shows that the connection works.
    std::string output = SClient(std::string("-servername ") + c.ServerName);
    EXPECT_NE(output.find(c.Subject), std::string::npos) << output;
    EXPECT_NE(output.find("echo:hello"), std::string::npos) << output;
    ASSERT_FALSE(ServerNames.empty());
    EXPECT_EQ(ServerNames.back(), c.ServerName);
  }
  EXPECT_EQ(Established, 3);
  EXPECT_EQ(Failed, 0);
}

TEST_F(TlsTest, ProtocolsBelowTls12AreRefused) {
  for (const char* option : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(option);
    // Security level 0 lets the client itself offer the old protocols where its library supports
    // them, so a refusal does not come merely from the client's default level.
    std::string output = SClient(std::string(option) + " -cipher DEFAULT@SECLEVEL=0");
    EXPECT_EQ(output.find("echo:hello"), std::string::npos) << output;
  }
  EXPECT_EQ(Established, 0);
  // The control run: the same listener answers TLS 1.2, so the missing echoes above are not due to
  // a server that does not work.
  std::string output = SClient("-tls1_2");
  EXPECT_NE(output.find("echo:hello"), std::string::npos) << output;
  EXPECT_EQ(Established, 1);
}

TEST_F(TlsTest, SessionsGoThroughTheExternalCache) {
  std::string sessionFile = File("session.pem");
  // TLS 1.2 is fixed for both runs because its session is complete with the handshake; in TLS 1.3
  // it arrives in tickets afterwards.
  std::string first = SClient("-tls1_2 -servername one.test -sess_out " + sessionFile);
  EXPECT_NE(first.find("New, "), std::string::npos) << first;
  EXPECT_GE(NewSessions, 1);
  EXPECT_EQ(Cache.Count(), 1u);
  std::string second = SClient("-tls1_2 -servername one.test -sess_in " + sessionFile);
  // \"New, \" and \"Reused, \" are the client's own words for a full and a resumed handshake, so
  // the result is checked from both ends.
  EXPECT_NE(second.find("Reused, "), std::string::npos) << second;
  EXPECT_GE(GetSessions, 1);
}

TEST_F(TlsTest, OurClientVerifiesTheServerByName) {
  // The third case fails on trust: the server answers \"two.test\" with certificate two, while the
  // client knows only one.crt. The last two have no CA, so the list of acceptable hosts alone
  // decides: \"one.test\" is in the first list and not in the second.
  const struct {
    const char* Name;
    const char* ServerName;
    const char* CA;  // empty: no verification
    std::vector<std::string> AcceptableHosts;
    bool Succeeds;
  } cases[] = {
      {"first name", "one.test", "one.crt", {}, true},
      {"second name through SNI", "two.test", "two.crt", {}, true},
      {"certificate of another name", "two.test", "one.crt", {}, false},
      {"acceptable host", "one.test", "", {"x.test", "one.test"}, true},
      {"host not acceptable", "one.test", "", {"x.test"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSslContext clientContext;
    clientContext.SslVerifyPeer = c.CA[0] != '\0';
    if (clientContext.SslVerifyPeer) clientContext.SslCAFile = File(c.CA);
    clientContext.InitContext();
    TWSocket client;
    client.Addr = "127.0.0.1";
    client.Port = Port;
    client.SslEnable = true;
    client.SslMode = sslModeClient;
    client.SslContext = &clientContext;
    client.SslServerName = c.ServerName;
    client.SslAcceptableHosts = c.AcceptableHosts;
    client.SetLineMode(true);
    // -1 means that no handshake result has come; 0 is success.
    int handshake = -1;
    std::string answer;
    bool closed = false;
    client.OnSslHandshakeDone = [&](TWSocket*, std::uint16_t err, X509*, bool&) { handshake = err; };
    client.OnSessionConnected = [](TWSocket* s, std::uint16_t) { s->SendStr("ping\n"); };  // queued
    client.OnDataAvailable = [&](TWSocket* s, std::uint16_t) { answer = s->ReceiveStr(); };
    client.OnSessionClosed = [&](TWSocket*, std::uint16_t) { closed = true; };
    client.Connect();
    // Both outcomes end in a close, by the server's shutdown after the echo or by the failed
    // handshake, so one condition serves all cases.
    ASSERT_TRUE(RunUntil([&] { return closed; }));
    if (c.Succeeds) {
      EXPECT_EQ(handshake, 0);
      EXPECT_EQ(answer, "echo:ping\n");
    } else {
      EXPECT_NE(handshake, 0);
      EXPECT_TRUE(answer.empty());
    }
  }
}

TEST_F(TlsTest, DataTheTlsLayerHoldsSurvivesDetachAndAttach) {
  // Small reads leave the rest of a record decrypted inside the TLS layer, where no readiness
  // event will ever announce it.
  TWSocket listener;
  std::unique_ptr<TWSocket> accepted;
  std::vector<std::string> lines;
  bool detached = false;
  ListenTls(listener, accepted, [&](TWSocket& s) {
    // The two lines make one record of 10 bytes. With reads of 4 bytes, two reads complete the 5
    // bytes of \"aaaa\\n\" and take at most 8 bytes, so part of \"bbbb\\n\" is still inside the
    // TLS layer when the handler detaches.
    s.BufSize = 4;
    s.OnDataAvailable = [&](TWSocket* sender, std::uint16_t) {
      lines.push_back(sender->ReceiveStr());
      sender->ThreadDetach();
      detached = true;
    };
  });
  TSslContext clientContext;
  clientContext.InitContext();
  TWSocket client;
  client.Addr = "127.0.0.1";
  client.Port = listener.GetXPort();
  client.SslEnable = true;
  client.SslContext = &clientContext;
  client.OnSessionConnected = [](TWSocket* s, std::uint16_t) { s->SendStr("aaaa\nbbbb\n"); };  // one record
  client.Connect();
  ASSERT_TRUE(RunUntil([&] { return detached; }));
  accepted->ThreadAttach();
  // This handler only records, so the socket stays attached. The peer sends nothing more, so the
  // second line can come only from data already received.
  accepted->OnDataAvailable = [&](TWSocket* s, std::uint16_t) { lines.push_back(s->ReceiveStr()); };
  // The result is not needed: the comparison below fails on a time-out and shows which lines did
  // arrive.
  RunUntil([&] { return lines.size() == 2; }, 3000);
  EXPECT_EQ(lines, (std::vector<std::string>{"aaaa\n", "bbbb\n"}));
}

TEST_F(TlsTest, PeerThatClosesWithoutCloseNotifyEndsTheSessionInOrder) {
  // Browsers and many clients just close the connection; that is an orderly end (the HTTP
  // framing tells a truncated message), not an aborted one.
  TWSocket listener;
  std::unique_ptr<TWSocket> accepted;
  std::string line;
  // -1 stands for not closed yet, so that an orderly close, reported as 0, can be told apart.
  int closedWith = -1;
  ListenTls(listener, accepted, [&](TWSocket& s) {
    s.OnDataAvailable = [&](TWSocket* sender, std::uint16_t) { line = sender->ReceiveStr(); };
    s.OnSessionClosed = [&](TWSocket*, std::uint16_t err) { closedWith = err; };
  });
  std::thread peer(RawTlsPeer, listener.GetXPort(), [](SSL* ssl, int fd) {
    SSL_write(ssl, "hi\n", 3);
    // The end of the stream without close_notify; then what the server still sends (session
    // tickets, its close) is read, so the close that follows cannot turn into a reset.
    ::shutdown(fd, SHUT_WR);
    char rest[4096];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
  });
  // The result is kept and asserted after the join. A failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the whole program.
  bool closed = RunUntil([&] { return closedWith != -1; });
  peer.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(line, "hi\n");
  EXPECT_EQ(closedWith, 0);
}

TEST_F(TlsTest, ReadThatMustWriteFirstGoesOnOnceTheSocketDrains) {
  // The peer asks for a key update while our send direction is full: the TLS layer has to answer
  // it, and neither the answer nor the data behind the request may stall.
  const std::string payload(16 * 1024 * 1024, 'p');
  TWSocket listener;
  std::unique_ptr<TWSocket> accepted;
  std::vector<std::string> lines;
  ListenTls(listener, accepted, [&](TWSocket& s) {
    s.OnSslHandshakeDone = [&](TWSocket* sender, std::uint16_t, X509*, bool&) {
      // The peer does not read at first, so 16 MiB is meant to outgrow the kernel's buffers and
      // leave a rest queued in the socket.
      sender->Send(payload.data(), static_cast<int>(payload.size()));
    };
    s.OnDataAvailable = [&](TWSocket* sender, std::uint16_t) { lines.push_back(sender->ReceiveStr()); };
  });
  std::atomic<bool> full{false};
  std::atomic<std::size_t> drained{0};
  std::thread peer(RawTlsPeer, listener.GetXPort(), [&](SSL* ssl, int) {
    // Key updates exist only in TLS 1.3. With another version the peer leaves with nothing
    // drained, and the checks at the end fail.
    if (SSL_version(ssl) != TLS1_3_VERSION) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!full && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // This only schedules the update; it goes out with the next write, ahead of \"one\\n\". The
    // server therefore meets the request before the data.
    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
    SSL_write(ssl, "one\n", 4);
    char buffer[65536];
    int n;
    // Reading starts only now, which frees the server's send direction. A read that times out or
    // fails ends the loop, so the join below returns.
    while (drained < payload.size() && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
      drained += static_cast<std::size_t>(n);
  });
  RunUntil([&] {
    // The condition also passes news to the peer: once bytes wait in the accepted socket, its send
    // direction is full and the key update may go. The socket is null until the connection is
    // accepted.
    if (accepted && accepted->BufferedByteCount() > 0) full = true;
    return drained == payload.size() && !lines.empty();
  }, 20000);
  peer.join();
  EXPECT_EQ(drained.load(), payload.size());
  EXPECT_EQ(lines, std::vector<std::string>{"one\n"});
}

TEST_F(TlsTest, PlainTextToATlsPortFailsTheHandshakeAndCloses) {
  // The backslashes pass through two layers: C++ turns four into two, the shell's double quotes
  // turn two into one, and Python reads the remaining \\r and \\n as the line end.
  std::string output = Serve("python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', " + Port +
                             ")); s.sendall(b'GET / HTTP/1.0\\\\r\\\\n\\\\r\\\\n'); s.settimeout(10); print(len(s.recv(100)))\"");
  // The command may end before the server has handled its side of the close, so the loop runs on
  // until the socket reports it.
  ASSERT_TRUE(RunUntil([&] { return !Accepted.empty() && Accepted[0]->State() == wsClosed; }));
  EXPECT_EQ(Established, 0);
  EXPECT_EQ(Failed, 1);
}

}  // namespace
}  // namespace zv::platform
