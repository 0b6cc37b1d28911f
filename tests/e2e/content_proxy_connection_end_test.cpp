// How a content proxy's client connection ends, through the real engine: a client that
// half-closes right behind its requests (its FIN read with them) gets every answer, in order,
// then the close; a client refused when it connects (its address listed or filtered by command,
// the DDoS guard's 404 and 4xx limits) gets an orderly close without an answer (no reset) and
// leaves a refusal line in the plain log and a 403 line in the W3C log.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/content_proxy_fixture.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

class ContentProxyConnectionEndTest : public ContentProxyFixture {
 protected:
  // The `n` of each "/echo?n=" answer read from `in` (answers with a Content-Length, one after
  // the other), in the order they came; what is left after the last whole answer goes to `rest`.
  static std::vector<std::string> EchoedNumbers(const std::string& in, std::string& rest) {
    std::vector<std::string> numbers;
    size_t at = 0;
    for (;;) {
      const size_t end = in.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      const std::string head = in.substr(at, end - at);
      const size_t length = head.find("Content-Length: ");
      if (head.rfind("HTTP/1.1 200 ", 0) != 0 || length == std::string::npos) break;
      const size_t size = std::stoul(head.substr(length + 16));
      if (in.size() < end + 4 + size) break;
      const std::string body = in.substr(end + 4, size);
      const size_t n = body.find("/echo?n=");
      numbers.push_back(n == std::string::npos ? "?" : body.substr(n + 8, body.find(' ', n) - n - 8));
      at = end + 4 + size;
    }
    rest = in.substr(at);
    return numbers;
  }
  std::string ScreenLog() {
    return Field(Command("GET_CPROXY_LOG_TEXT", "<lastReadTime>0</lastReadTime>"), "logLines");
  }
  // A screen-log line holding `text` comes within 20 s.
  bool ScreenLogShows(const std::string& text) {
    return Within(20s, [&] { return ScreenLog().find(text) != std::string::npos; });
  }
};

// N pipelined requests, all in one write with the FIN, or each in a write of its own with the
// FIN behind the last: N answers in their order, then the close.
TEST_F(ContentProxyConnectionEndTest, RequestsReadWithTheFinAreAllAnsweredInOrder) {
  StartProxy();
  const std::string origin = Origin();
  for (const bool oneWrite : {true, false}) {
    for (int count = 1; count <= 4; ++count) {
      SCOPED_TRACE((oneWrite ? "one write, " : "separate writes, ") + std::to_string(count) +
                   " requests");
      const int fd = ConnectTo(ProxyPort);
      ASSERT_GE(fd, 0);
      const timeval limit{20, 0};  // a lost answer fails the test instead of hanging it
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::vector<std::string> requests;
      std::string expected;
      for (int i = 1; i <= count; ++i) {
        requests.push_back("GET " + origin + "/echo?n=" + std::to_string(i) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        expected += std::to_string(i) + " ";
      }
      // Held back (corked) text leaves in one segment, the FIN riding on it.
      const auto sendWithFin = [fd](const std::string& text) {
        int cork = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        const bool sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(text.size()) &&
                          shutdown(fd, SHUT_WR) == 0;
        cork = 0;
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        return sent;
      };
      if (oneWrite) {
        std::string all;
        for (const std::string& r : requests) all += r;
        ASSERT_TRUE(sendWithFin(all));
      } else {
        for (size_t i = 0; i + 1 < requests.size(); ++i) {
          ASSERT_EQ(send(fd, requests[i].data(), requests[i].size(), MSG_NOSIGNAL),
                    static_cast<ssize_t>(requests[i].size()));
        }
        ASSERT_TRUE(sendWithFin(requests.back()));
      }
      std::string in;
      char buffer[4096];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) in.append(buffer, static_cast<size_t>(n));
      const bool closed = n == 0;
      const int readError = closed ? 0 : errno;
      close(fd);
      std::string rest;
      std::string numbers;
      for (const std::string& number : EchoedNumbers(in, rest)) numbers += number + " ";
      // On a failure: what the client got, how its connection ended, and the proxy's account of
      // each request (an answer cut short is logged "500").
      EXPECT_EQ(numbers, expected)
          << "the client got " << in.size() << " bytes, then "
          << (closed ? "the close" : "no close (errno " + std::to_string(readError) + ")") << ":\n"
          << in << "\nthe proxy's screen log:\n" << ScreenLog();
      EXPECT_EQ(rest, "") << "nothing but the answers";
      EXPECT_TRUE(closed) << "the proxy closes after the last answer (errno " << readError << ")";
    }
  }
}

// A client refused when it connects sees the connection end in order (curl: "empty reply",
// exit 52; a reset would be exit 56) and each refusal is logged: the plain log's refusal
// sentence, and the W3C line with 403 and no request.
TEST_F(ContentProxyConnectionEndTest, AClientRefusedAtItsConnectIsClosedInOrderAndLogged) {
  // The W3C line: c-ip, cs-method, cs-uri-stem and sc-status.
  std::string fields;
  for (int i = 0; i < 22; ++i) {
    fields += "LogField " + std::to_string(i) + "=" +
              (i == 2 || i == 9 || i == 10 || i == 12 ? "1" : "0") + "\n";
  }
  StartProxy("IPListMode=1\nIPListCount=1\nIPListData0=127.0.0.2\nDDoSFirewallEnabled=1\n"
             "DDoSFirewall404Times=2\nDDoSFirewall4xxTimes=2\n" + fields);
  const auto curlFrom = [this](const std::string& from, const std::string& path) {
    const ProcessResult r = RunClient({"curl", "-s", "--max-time", "20", "--interface", from, "-x",
                                       Proxy(), "-o", "/dev/null", "-w", "%{http_code}",
                                       Origin() + path},
                                      25s);
    return r.Output + " exit " + std::to_string(r.ExitCode);
  };
  const struct {
    const char* Name;
    const char* From;
    std::string Command;  // sent first ("" none)
    const char* Path;     // asked twice first ("" none): its answer counts against a limit
    const char* Status;   // of those two answers
  } cases[] = {
      {"listed address", "127.0.0.2", "", "", ""},
      {"address filtered by command", "127.0.0.3", "FILTER_CPROXY_CLIENT_IP", "", ""},
      {"DDoS 404 limit", "127.0.0.4", "", "/status?code=404", "404"},
      {"DDoS 4xx limit", "127.0.0.5", "", "/status?code=410", "410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Command.empty()) {
      ASSERT_EQ(Field(Command(c.Command, std::string("<ip>") + c.From + "</ip>"), "result"), "true");
    }
    if (*c.Path != '\0') {
      for (int i = 0; i < 2; ++i) EXPECT_EQ(curlFrom(c.From, c.Path), std::string(c.Status) + " exit 0");
    }
    const struct {
      int Format;
      std::string Line;
    } logs[] = {
        {1, std::string("&lt; 403 returned for ") + c.From +
                " since it is refused due to IP/domain/country/DDoS firewall rules at "},
        {2, std::string(c.From) + " - - 403 "},
    };
    for (const auto& log : logs) {
      SCOPED_TRACE(log.Format);
      ASSERT_EQ(SetLogFormat(log.Format, false), "true");
      ASSERT_EQ(Field(Command("CLEAR_CPROXY_SCREEN_LOGS"), "result"), "true");
      EXPECT_EQ(curlFrom(c.From, "/echo"), "000 exit 52");
      EXPECT_TRUE(ScreenLogShows(log.Line)) << "waited for: " << log.Line << "\n" << ScreenLog();
    }
  }
  // Other clients are served.
  EXPECT_EQ(curlFrom("127.0.0.6", "/echo"), "200 exit 0");
}

}  // namespace
}  // namespace zv::e2e
