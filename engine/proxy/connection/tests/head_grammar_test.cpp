// One grammar for a request head: the same lines go through the framework's own connection (a
// real server on loopback, read by a raw socket) and through the proxies' head reader in both
// its modes, and every reader gives the same verdict: refused with the same status, or accepted
// and read as the same version.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/mtserver/http_server.h"
#include "engine/mtserver/tests/http_test_host.h"
#include "engine/proxy/connection/request_head.h"

namespace zv {
namespace {

using namespace std::string_literals;

// The framework's verdict: the status line of its answer, without its text ("HTTP/1.1 400"),
// or what went wrong.
std::string FrameworkVerdict(int port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection to the framework's server";
  }
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return "the head could not be sent";
  }
  char buf[1024];
  while (in.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed, or 10 s without the status line
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (in.size() < 12) return "no status line from the framework within 10 s: '" + in + "'";
  return in.substr(0, 12);
}

// The proxies' reader's verdict in the same form: the status of a refusal, or the version the
// head was read as with the 200 the framework's test server answers.
std::string ReaderVerdict(bool forwardProxy, const std::string& head) {
  RequestHeadReader reader;
  reader.SetForwardProxyMode(forwardProxy);
  reader.Reset(32768);
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    end = end == std::string::npos ? head.size() : end + 1;
    switch (reader.Feed(std::string_view(head).substr(start, end - start), false)) {
      case HeadStep::Refused: return "HTTP/1.1 " + std::string(reader.Status()).substr(0, 3);
      case HeadStep::Complete: return reader.Head().Version + " 200";
      case HeadStep::More: break;
    }
    start = end;
  }
  return "the head did not end";
}

TEST(HeadGrammarTest, TheFrameworkAndBothProxyModesReadEveryLineAlike) {
  testing::THttpTestHost host;
  host.Configure = [](THttpMTServer& s) {
    s.OnGetDocument = [](THttpMTServer*, THttpMTConnection* c, THttpGetFlag& flags) {
      c->AnswerString(flags, "", "text/plain", "", "ok");
    };
  };
  const int port = host.Start(1);
  ASSERT_GT(port, 0);

  const std::string ok11 = "HTTP/1.1 200", ok10 = "HTTP/1.0 200", bad = "HTTP/1.1 400",
                    version = "HTTP/1.1 505";
  // Request lines, each followed by a Host line and the end of the head.
  struct Case {
    std::string Line;
    std::string Verdict;
  };
  const Case RequestLines[] = {
      {"GET /x HTTP/1.1", ok11},
      {"GET /x HTTP/1.0", ok10},
      {"get /x?q=1 HTTP/1.1", ok11},
      {"GET /x http/1.1", ok11},  // the version upper-cased
      {"GET /x Http/1.0", ok10},
      {"GET /x HTTP/1.2", ok10},  // every other 1.x, 0.x and a missing version: HTTP/1.0
      {"GET /x HTTP/1.9", ok10},
      {"GET /x HTTP/0.9", ok10},
      {"GET /x", ok10},
      {"GET /x HTTP/2.0", version},
      {"GET /x http/3.1", version},
      {"GET /x HTTP/9.9", version},
      {"GET /x HTTP/1.10", bad},
      {"GET /x HTTP/1.x", bad},
      {"GET /x HTTPS/1.1", bad},
      {"GET /x HTTP/1.1 extra", bad},
      {"GET /x ", bad},
      {"GET  /x HTTP/1.1", bad},
      {"G(T /x HTTP/1.1", bad},
      {"GET /a\x01" "b HTTP/1.1", bad},
      {"GET /a\x7f HTTP/1.1", bad},
      // An absolute-form target names its host, and nothing else before it.
      {"GET http://a.example/x HTTP/1.1", ok11},
      {"GET HTTPS://a.example:8443?q=1 HTTP/1.1", ok11},
      {"GET http://:80/x HTTP/1.1", bad},
      {"GET http:///x HTTP/1.1", bad},
      {"GET http://user@a.example/ HTTP/1.1", bad},
      {"GET http://user:pw@a.example:80/x HTTP/1.1", bad},
      {"GET http://a.example:0/x HTTP/1.1", bad},
  };
  // Header lines after "GET /x HTTP/1.1" and a Host line.
  const Case HeaderLines[] = {
      {"X-A: v", ok11},
      {"X-Tab:\tv\t", ok11},
      {"X-Empty:", ok11},
      {"X-Utf8: caf\xc3\xa9", ok11},
      {"X-Ctl: a\x01" "b", bad},
      {"X-Del: a\x7f", bad},
      {"X-Esc: \x1b[0m", bad},
      {"X-Bell: \x07", bad},
      {"X-Nul: a\0b"s, bad},
      {"X-Cr: a\rb", bad},
      {"X-A : v", bad},
      {" folded", bad},
      {"no colon", bad},
      {": no name", bad},
      {"X(A: v", bad},
  };
  std::vector<std::pair<std::string, std::string>> heads;
  for (const auto& c : RequestLines) heads.emplace_back(c.Line + "\r\nHost: a\r\n\r\n", c.Verdict);
  for (const auto& c : HeaderLines) {
    heads.emplace_back("GET /x HTTP/1.1\r\nHost: a\r\n" + c.Line + "\r\n\r\n", c.Verdict);
  }
  for (const auto& [head, verdict] : heads) {
    SCOPED_TRACE(head);
    EXPECT_EQ(FrameworkVerdict(port, head), verdict) << "the framework";
    EXPECT_EQ(ReaderVerdict(false, head), verdict) << "the reverse proxy's reader";
    EXPECT_EQ(ReaderVerdict(true, head), verdict) << "the content proxy's reader";
  }
  host.Stop();
}

}  // namespace
}  // namespace zv
