// The answer's lines the reverse proxy passes on, written in runs straight from the client's
// text, against the line-by-line copy they replaced (kept here as the reference).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/proxy/connection/header_rewriting.h"
#include "engine/proxy/connection/proxy_connection.h"
#include "platform/net/http_cli_parser.h"
#include "platform/net/http_header_lines.h"

namespace zv {
namespace {

using platform::HttpHeaderLines;

// Keeps an answer's lines as the HTTP client does.
struct KeepingSink : platform::HttpResponseSink {
  const platform::HttpResponseParser* Parser = nullptr;
  HttpHeaderLines Lines;
  void OnResponseLine(std::string_view line, bool statusLine) override {
    if (statusLine) Lines.Clear();
    Lines.Add(line, statusLine ? HttpHeaderLines::npos : line.find(':'), Parser->LineEndFollows());
  }
  void OnResponseHeaderLine(std::string_view line, size_t colon) override {
    Lines.Add(line, colon, Parser->LineEndFollows());
  }
  void OnResponseHeaderEnd() override {}
  bool OnResponseBody(const char*, size_t) override { return true; }
  void OnResponseComplete() override {}
};

// The copy before the runs: each line named and classed on its own, compared with the joined
// Connection lists, and copied (a Set-Cookie rewritten) with its own line end.
std::string LineByLineCopy(const HttpHeaderLines& rcvd, const CookieRewriteInput& cookies) {
  std::string connection;
  for (size_t i = 1; i < rcvd.size(); ++i) {
    if (BackendLineKindOf(rcvd.Name(i)) != BackendLineKind::Connection) continue;
    if (!connection.empty()) connection += ", ";
    connection.append(rcvd.Value(i));
  }
  std::string block;
  for (size_t i = 1; i < rcvd.size(); ++i) {
    const std::string_view name = rcvd.Name(i);
    const BackendLineKind kind = BackendLineKindOf(name);
    if (name.empty() || IsHopByHopKind(kind) || kind == BackendLineKind::Replaced ||
        IsNamedByConnection(name, connection)) {
      continue;
    }
    std::string line(rcvd[i]);
    if (kind == BackendLineKind::SetCookie) RewriteSetCookie(line, cookies);
    block += line;
    block += "\r\n";
  }
  return block;
}

TEST(AnswerLinesTest, RunsFromTheClientsTextAreTheLineByLineCopy) {
  const std::string manyLines = [] {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 200; ++i) {
      s += i % 9 == 0 ? "Set-Cookie: c" + std::to_string(i) + "=v; Path=/; Domain=backend.local\r\n"
           : i % 5 == 0 ? "Keep-Alive: timeout=" + std::to_string(i) + "\r\n"
           : i % 7 == 0 ? "X-Hop: " + std::to_string(i) + "\n"
                        : "X-Line-" + std::to_string(i) + ": " + std::string(i, 'v') + "\r\n";
    }
    return s + "Connection: x-hop\r\n" + "X-Long: " + std::string(6000, 'l') + "\r\n\r\n";
  }();
  const std::string answers[] = {
      // As a web server answers a file.
      "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Wed, 16 Dec 2026 03:00:00 GMT\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: 1024\r\n"
      "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\nConnection: keep-alive\r\n"
      "ETag: \"abc-400\"\r\nAccept-Ranges: bytes\r\n\r\n",
      // Every line dropped.
      "HTTP/1.1 200 OK\r\nConnection: close\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: "
      "chunked\r\n"
      "SERVER: x\r\ncontent-length: 3\r\nTE: trailers\r\nTrailer: X\r\nUpgrade: h2c\r\n"
      "Proxy-Authenticate: Basic\r\nProxy-Connection: close\r\nProxy-Authorization: x\r\n\r\n",
      // Names the Connection lists give, before and after them, in any case; "close" names a
      // line too; empty tokens.
      "HTTP/1.1 302 Found\r\nX-Hop: 1\r\nx-hop: 2\r\nClose: 3\r\nX-Hop-Not: 4\r\nX-Ho: 5\r\n"
      "Connection: X-Hop , close\r\nLocation: /a\r\nConnection:  , ,keep-alive, X-Late\r\n"
      "X-LATE: 6\r\nX-Kept: 7\r\n\r\n",
      // Set-Cookie first, side by side, last, and among relayed lines; one named by Connection
      // in the next answer.
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/; Domain=backend.local\r\n"
      "set-cookie: b=2; path=/app; secure\r\nX-A: 1\r\nContent-Type: text/html\r\n"
      "Set-Cookie: c=3\r\nContent-Encoding: gzip\r\nX-B: 2\r\nSet-Cookie: d=4; "
      "Domain=.backend.local\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-A: 1\r\nSet-Cookie: a=1\r\nConnection: Set-Cookie\r\nX-B: 2\r\n\r\n",
      // Lines without a name or a colon, blanks around names and values, bare LF line ends.
      "HTTP/1.1 200 OK\r\nNoColon\r\n: empty name\r\nX-A \t:\t v \t\r\nX-B:\nX-C: c\n"
      "Content-Type :text/plain\r\n\r\n",
      // No lines at all; one line.
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.0 200 OK\nX-Only: 1\n\n",
      manyLines,
      // Status lines written otherwise than the proxy writes them (a blank without a reason,
      // none, two blanks, a bare LF), and an interim answer before the final one.
      "HTTP/1.1 200 \r\nX-A: 1\r\n\r\n",
      "HTTP/1.1 404\r\nX-A: 1\r\n\r\n",
      "HTTP/1.1 200  Two  Blanks \r\nServer: s\r\nX-A: 1\r\n\r\n",
      "HTTP/1.1 599 R\nX-A: 1\r\n\r\n",
      "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-A: 1\r\n\r\n",
  };
  const CookieRewriteInput cookies{.RuleCookiePath = "/app/",
                                   .BackendRewritePath = "/",
                                   .DomainTarget = "backend.local",
                                   .BackendHost = "backend.local",
                                   .PublicHost = "www.example.com",
                                   .Secure = true};
  // The text held a longer answer: nothing of it may show through.
  KeepingSink sink;
  sink.Lines.Add("HTTP/1.1 500 " + std::string(9000, 'o'), HttpHeaderLines::npos);
  std::vector<ClassedHeaderLine> classed;
  OutgoingHeaderFacts facts;
  for (const std::string& answer : answers) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(answer.substr(0, 60) + " step " + std::to_string(step));
      platform::HttpResponseParser parser(sink);
      sink.Parser = &parser;
      parser.Reset(true);
      const size_t size = step == 0 ? answer.size() : step;
      for (size_t at = 0; at < answer.size() && !parser.Failed(); at += size) {
        parser.Feed(answer.data() + at, std::min(size, answer.size() - at));
      }
      ASSERT_TRUE(parser.Complete());
      const HttpHeaderLines& rcvd = sink.Lines;
      ClassAnswerLines(rcvd, classed, facts);
      const std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: ZVDomain=s1;\r\n";
      std::string block = head;
      size_t rewrites = 0;
      AppendRelayedAnswerLines(rcvd, classed, false, block, [&](std::string& line) {
        ++rewrites;
        RewriteSetCookie(line, cookies);
      });
      EXPECT_EQ(block, head + LineByLineCopy(rcvd, cookies));
      // The walk that classes and copies at once (the redo included, where the Connection value
      // names lines already copied): the same text, names, kinds and facts, whatever the facts
      // held before.
      std::vector<ClassedHeaderLine> walked(3, ClassedHeaderLine{"x", BackendLineKind::HopByHop});
      OutgoingHeaderFacts walkedFacts{"x-old", true, "text/old", "old"};
      std::string oneWalk = head;
      ClassAndAppendAnswerLines(rcvd, walked, walkedFacts, false, oneWalk,
                                [&](std::string& line) { RewriteSetCookie(line, cookies); });
      EXPECT_EQ(oneWalk, block);
      EXPECT_EQ(walkedFacts.Connection, facts.Connection);
      EXPECT_EQ(walkedFacts.Chunked, facts.Chunked);
      EXPECT_EQ(walkedFacts.ContentType, facts.ContentType);
      EXPECT_EQ(walkedFacts.ContentEncoding, facts.ContentEncoding);
      ASSERT_EQ(walked.size(), classed.size());
      for (size_t i = 0; i < walked.size(); ++i) {
        EXPECT_EQ(walked[i].Name, classed[i].Name) << i;
        EXPECT_EQ(static_cast<int>(walked[i].Kind), static_cast<int>(classed[i].Kind)) << i;
      }
      // The status line written from its pieces for the client's version, or the back end's
      // passed on with the lines after it where the two are the same.
      for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
        std::string statusLine = version + " " + std::to_string(parser.StatusCode());
        if (!parser.ReasonPhrase().empty()) statusLine += " " + parser.ReasonPhrase();
        statusLine += "\r\n";
        const bool asCame = IsStatusLineAsWritten(rcvd.front(), version, parser.StatusCode(),
                                                  parser.ReasonPhrase());
        EXPECT_EQ(asCame, statusLine.substr(0, statusLine.size() - 2) == rcvd.front()) << version;
        std::string written = asCame ? std::string() : statusLine;
        AppendRelayedAnswerLines(rcvd, classed, asCame, written,
                                 [&](std::string& line) { RewriteSetCookie(line, cookies); });
        EXPECT_EQ(written, statusLine + LineByLineCopy(rcvd, cookies)) << version;
        std::string walkedWritten = asCame ? std::string() : statusLine;
        ClassAndAppendAnswerLines(rcvd, walked, walkedFacts, asCame, walkedWritten,
                                  [&](std::string& line) { RewriteSetCookie(line, cookies); });
        EXPECT_EQ(walkedWritten, written) << version;
      }
      size_t cookieLines = 0;
      for (size_t at = block.find("\r\n"); at != std::string::npos;
           at = block.find("\r\n", at + 1)) {
        if (block.compare(at + 2, 11, "Set-Cookie:") == 0 ||
            block.compare(at + 2, 11, "set-cookie:") == 0) {
          ++cookieLines;
        }
      }
      EXPECT_EQ(rewrites + 1, cookieLines);  // the head's own cookie is not the server's
    }
  }
}

}  // namespace
}  // namespace zv
