// NTLM and Digest against a real client: curl talks to a small loopback server in this test that
// answers with the module's challenges and judges curl's answers with the module's checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/mtserver/http_auth.h"
#include "engine/mtserver/http_util.h"
#include "platform/vcl/ascii.h"
#include "engine/proxy/auth/auth_answers.h"
#include "engine/proxy/auth/ntlm_server.h"
#include "engine/reverse_proxy/auth/rule_credentials.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"

extern char** environ;

namespace zv {
namespace {

constexpr int IoTimeoutMs = 10000;

// What the server keeps per client connection.
struct ClientState {
  NtlmServerSession Ntlm;
};

// Answers one request head (without the body; curl sends none here) of a connection.
using Handler = std::function<std::string(const std::string& head, ClientState& state)>;

// A one-thread HTTP/1.1 server on 127.0.0.1 (port chosen by the system), serving kept-alive
// connections one after another until stopped.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler) : FHandler(std::move(handler)) {
    FListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(FListener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(FListener, 4), 0);
    getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &size);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    FStop = true;
    shutdown(FListener, SHUT_RDWR);
    FThread.join();
    close(FListener);
  }
  int Port() const { return FPort; }

 private:
  void Serve() {
    while (!FStop) {
      pollfd p{FListener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int client = accept(FListener, nullptr, nullptr);
      if (client < 0) continue;
      ClientState state;
      std::string buffer;
      while (!FStop) {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::string head = buffer.substr(0, end + 2);
          buffer.erase(0, end + 4);
          const std::string answer = FHandler(head, state);
          if (send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, IoTimeoutMs) <= 0) break;
        char chunk[4096];
        const ssize_t got = recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      close(client);
    }
  }

  Handler FHandler;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The value of header name (any case) in head, or empty.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() && platform::AsciiStartsWithNoCase(head.substr(at), name + ":")) {
      std::size_t start = at + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return std::string();
}

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs curl with args against the server; returns its output (the body, then the status code).
std::string RunCurl(const std::vector<std::string>& args) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> all = {"curl", "-s", "--max-time", "10", "-w", "|%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string output;
  char chunk[4096];
  ssize_t got;
  while (rc == 0 && (got = read(pipeFds[0], chunk, sizeof chunk)) > 0) {
    output.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  return output;
}

std::string Url(const LoopbackServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + "/private/page";
}

AuthAnswerContext ContextFor(int type) {
  AuthAnswerContext ctx;
  ctx.AuthType = type;
  ctx.Realm = "127.0.0.1";
  ctx.LocalPort = "80";
  ctx.Path = "/private/page";
  ctx.RequestConnection = "keep-alive";
  ctx.AdminEmailAddress = "admin@example.com";
  return ctx;
}

// A 401 answer with a Digest challenge whose nonce was issued at issued; its challenge lines
// are kept in lines when given.
std::string DigestChallengeAnswer(const std::string& secret, bool stale, std::time_t issued,
                                  std::string* lines, DigestNonceTable& nonces) {
  AuthAnswerContext ctx = ContextFor(2);
  std::string nonce, opaque;
  ctx.DigestChallenge = DigestChallengeParams(TAuthDigestMethod::daAuth, secret, ctx.Realm, stale,
                                              issued, nonce, opaque);
  nonces.Issue(nonce);
  if (lines != nullptr) *lines = AuthChallengeLines(ctx);
  const AuthAnswer answer = Answer401WithBuiltinPage(ctx);
  return answer.Header + answer.Body;
}

class CurlAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rule = std::make_unique<ReverseProxyURLPermissions>("Site", "*://*");
    ASSERT_TRUE(rule->AddAuthUser("alice", "s3cret"));
  }
  NtlmPasswordLookup Lookup() {
    return [this](const std::string& user) { return RuleUserPassword(*rule, user); };
  }
  // Answers with the module's NTLM challenge and judges the handshake with its session.
  Handler NtlmHandler() {
    return [this](const std::string& head, ClientState& state) {
      const std::string auth = HeaderValue(head, "Authorization");
      if (platform::AsciiStartsWithNoCase(auth, "NTLM ")) {
        const auto type3 = ParseNtlmAuthenticate(Base64Decode(auth.substr(5)).value_or(""));
        if (type3) ntResponseSize = type3->NtResponse.size();
        state.Ntlm.ProcessMessage(auth.substr(5), "*://*", Lookup());
      }
      if (state.Ntlm.IsAuthenticated("*://*", Lookup())) {
        seenUser = state.Ntlm.UserName();
        return Ok("welcome " + seenUser);
      }
      AuthAnswerContext ctx = ContextFor(4);
      if (state.Ntlm.State() == NtlmState::InProgress) {
        ctx.NtlmChallenge = state.Ntlm.ChallengeMessage();
      }
      const AuthAnswer answer = Answer401WithBuiltinPage(ctx);
      return answer.Header + answer.Body;
    };
  }

  std::unique_ptr<ReverseProxyURLPermissions> rule;
  std::string seenUser;
  std::size_t ntResponseSize = 0;  // of the last authenticate message
};

TEST_F(CurlAuthTest, NtlmV2HandshakeWithCurl) {
  LoopbackServer server(NtlmHandler());
  EXPECT_EQ(RunCurl({"--ntlm", "-u", "alice:s3cret", Url(server)}), "welcome alice|200");
  EXPECT_EQ(seenUser, "alice");
  EXPECT_GT(ntResponseSize, 24u);  // NTLMv2 (this curl answers every challenge with it)
  // The user name is matched without regard to case; the password is not.
  EXPECT_EQ(RunCurl({"--ntlm", "-u", "ALICE:s3cret", Url(server)}), "welcome ALICE|200");
  const std::string wrongCase = RunCurl({"--ntlm", "-u", "alice:S3cret", Url(server)});
  EXPECT_NE(wrongCase.find("|401"), std::string::npos) << wrongCase;
  const std::string refused = RunCurl({"--ntlm", "-u", "alice:wrong", Url(server)});
  EXPECT_NE(refused.find("|401"), std::string::npos) << refused;
  const std::string unknown = RunCurl({"--ntlm", "-u", "bob:s3cret", Url(server)});
  EXPECT_NE(unknown.find("|401"), std::string::npos) << unknown;
}

// The request target of a request head ("GET /x HTTP/1.1" -> "/x").
std::string RequestTarget(const std::string& head) {
  const size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

TEST_F(CurlAuthTest, DigestWithCurlAndStaleNonces) {
  const std::string secret = RandomBytes(HttpDigestSecretSize);
  DigestNonceTable nonces;
  std::time_t issueTime = 1'800'000'000;  // the clock of the nonces given out
  std::time_t checkTime = issueTime;      // the clock of the check
  bool lastStale = false;
  LoopbackServer server([&](const std::string& head, ClientState&) {
    const std::string auth = HeaderValue(head, "Authorization");
    bool stale = false;
    if (!auth.empty()) {
      const DigestCheckResult result =
          CheckRuleDigest(auth, "GET", RequestTarget(head), secret, *rule, &nonces, checkTime);
      if (result.Verdict == TDigestVerdict::dvAccepted) return Ok("welcome " + result.UserName);
      stale = result.Verdict == TDigestVerdict::dvStale;
    }
    lastStale = stale;
    return DigestChallengeAnswer(secret, stale, issueTime, nullptr, nonces);
  });
  EXPECT_EQ(RunCurl({"--digest", "-u", "alice:s3cret", Url(server)}), "welcome alice|200");
  const std::string refused = RunCurl({"--digest", "-u", "alice:nope", Url(server)});
  EXPECT_NE(refused.find("|401"), std::string::npos) << refused;
  EXPECT_FALSE(lastStale);

  // Nonces issued long ago: the right password is answered with stale=true, and curl's retry
  // with the fresh nonce of that challenge passes.
  checkTime = issueTime + HttpDigestNonceLifetime + 1;
  int answered = 0;
  std::string first;
  LoopbackServer staleServer([&](const std::string& head, ClientState&) {
    const std::string auth = HeaderValue(head, "Authorization");
    ++answered;
    if (!auth.empty()) {
      const DigestCheckResult result =
          CheckRuleDigest(auth, "GET", RequestTarget(head), secret, *rule, &nonces, checkTime);
      if (result.Verdict == TDigestVerdict::dvAccepted) return Ok("fresh");
      if (result.Verdict == TDigestVerdict::dvStale) {
        return DigestChallengeAnswer(secret, true, checkTime, &first, nonces);
      }
    }
    return DigestChallengeAnswer(secret, false, issueTime, nullptr, nonces);
  });
  EXPECT_EQ(RunCurl({"--digest", "-u", "alice:s3cret", Url(staleServer)}), "fresh|200");
  EXPECT_NE(first.find("stale=\"true\""), std::string::npos) << first;
  EXPECT_EQ(answered, 3);
}

}  // namespace
}  // namespace zv
