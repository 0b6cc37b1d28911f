/*
 * Exercises the header rewriting between a client, the proxy and a back end. Requests go through
 * BuildBackendHeaderLines, which fills a vector of lines, and AppendBackendHeaderText, which
 * appends the same head to a string; the vector form is checked against literal lines, then serves
 * as the reference for the text form. Answers are covered by RewriteSetCookie, which edits a line
 * in place, and RewriteLocation, which returns the new value. The name classifiers are checked
 * last, against the simpler rules they must agree with. The tests share no state beyond the two
 * lookup helpers, so each fills its own input structure.
 */
#include "engine/proxy/connection/header_rewriting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/vcl/sys_utils.h"

namespace zv {
namespace {

// Compares the whole line exactly, so letter case, the blank after the colon and the value all
// count. A changed spelling in the builder's output fails here even where HasName would still find
// the header.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Looks for a header by name alone, in any letter case, which makes it the right check for
// absence: a line that slipped through with another value or case is still found.
bool HasName(const std::vector<std::string>& lines, std::string_view name) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    const std::string_view n = HeaderName(l);
    // The sizes must be compared first: this form of std::equal takes its length from n alone and
    // would read past the end of a shorter name.
    return n.size() == name.size() &&
           std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  });
}

// Builds one request twice from the same client lines, with the switches set one way and then the
// other, so each optional line is seen both written and left out.
TEST(HeaderRewritingTest, BackendRequestDropsHopByHopAndTheProxysOwnLines) {
  const std::vector<std::string> client = {
      "Host: front.example",          "User-Agent: curl",
      "Connection: keep-alive, X-Secret-Hop", "X-Secret-Hop: 1",
      "Keep-Alive: timeout=5",        "Proxy-Authorization: Basic abc",
      "TE: trailers",                 "Upgrade: h2c",
      "Front-End-Https: on",          "X-Client-Country: XX",
      "X-Forwarded-For: 10.0.0.1",    "Accept-Encoding: br, gzip",
      "Cookie: ZVDomain=abc; a=1",    "Authorization: Basic dXNlcjpwdw==",
      "Expect: 100-continue",         "Content-Length: 3",
      "Range: bytes=0-1",
  };
  BackendHeaderInput in;
  in.Method = "PROPFIND";
  // The request line handed in carries a placeholder method. The builder puts Method in place of
  // the first word and keeps the rest, so "CUSTOM /dav/x HTTP/1.1" goes out as "PROPFIND /dav/x
  // HTTP/1.1".
  in.LibraryRequestLine = "CUSTOM /dav/x HTTP/1.1";
  in.ClientLines = &client;
  in.ClientLineCount = client.size();
  // This is the value of the client's Connection line, passed apart from the lines. It names
  // X-Secret-Hop, which makes that otherwise ordinary header hop-by-hop for this request; without
  // it the line would be relayed.
  in.ClientConnection = "keep-alive, X-Secret-Hop";
  in.HostValue = "backend:8080";
  // The cookie to send is given by the caller and replaces the client's line: the client sent
  // "ZVDomain=abc; a=1", and only "a=1" may reach the back end.
  in.Cookie = "a=1";
  in.ConnectionValue = "keep-alive";
  in.ClientIP = "127.0.0.5";
  in.Secure = true;
  in.ClientAcceptsGzip = true;
  in.ForwardAuthorization = false;
  // "-" stands for no known country: the client's own X-Client-Country line is dropped and none is
  // written in its place.
  in.ClientCountry = "-";
  // Starts with an entry already in the vector to show that the builder replaces the contents
  // instead of appending; the request line must come out first.
  std::vector<std::string> out = {"ignored"};
  BuildBackendHeaderLines(in, out);
  EXPECT_EQ(out.front(), "PROPFIND /dav/x HTTP/1.1");
  for (const char* gone : {"X-Secret-Hop", "Keep-Alive", "Proxy-Authorization", "TE", "Upgrade",
                           "Expect", "Authorization", "X-Client-Country"}) {
    EXPECT_FALSE(HasName(out, gone)) << gone;
  }
  EXPECT_TRUE(Has(out, "Host: backend:8080"));
  EXPECT_TRUE(Has(out, "User-Agent: curl"));
  EXPECT_TRUE(Has(out, "Content-Length: 3"));
  EXPECT_TRUE(Has(out, "Range: bytes=0-1"));
  EXPECT_TRUE(Has(out, "Cookie: a=1"));
  EXPECT_TRUE(Has(out, "Accept-Encoding: gzip"));
  EXPECT_TRUE(Has(out, "Connection: keep-alive"));
  // The client's list is extended, not replaced: the address it sent stays in front and the peer's
  // address from ClientIP is added at the end.
  EXPECT_TRUE(Has(out, "X-Forwarded-For: 10.0.0.1, 127.0.0.5"));
  EXPECT_TRUE(Has(out, "Front-End-Https: on"));
  // The client sent the very same "Front-End-Https: on", so finding the line does not show who
  // wrote it. A count of one shows that the client's copy was not passed on beside the proxy's.
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return HeaderName(l) == "Front-End-Https"; }), 1);

  // The second build reuses both the input and the filled vector. Lines left over from the first
  // build, such as Front-End-Https, would make the absence checks fail.
  in.Secure = false;
  in.ClientAcceptsGzip = false;
  in.ForwardAuthorization = true;
  in.ClientCountry = "DE";
  BuildBackendHeaderLines(in, out);
  EXPECT_FALSE(HasName(out, "Front-End-Https"));
  EXPECT_FALSE(HasName(out, "Accept-Encoding"));
  EXPECT_TRUE(Has(out, "Authorization: Basic dXNlcjpwdw=="));
  EXPECT_TRUE(Has(out, "X-Client-Country: DE"));

  // A port given apart is written after the host; without a host only the port is left.
  in.HostValue = "backend";
  in.HostPort = "8080";
  BuildBackendHeaderLines(in, out);
  EXPECT_TRUE(Has(out, "Host: backend:8080"));
  in.HostValue = "";
  BuildBackendHeaderLines(in, out);
  EXPECT_TRUE(Has(out, "Host: :8080"));
}

// Back ends that read headers by CGI-style names (HTTP_FRONT_END_HTTPS and the like) take "_"
// for "-": the lines only the proxy writes are not passed on from the client in that spelling
// either, so a client on plain HTTP cannot claim HTTPS, a country or another address.
TEST(HeaderRewritingTest, TheProxysOwnLinesAreNotTakenFromTheClientUnderAnotherSpelling) {
  // Mixes hyphens, underscores and letter case in the three protected names. The last two entries
  // are controls: an unrelated name with an underscore, and one a single letter short of
  // Front-End-Https, must both pass through unchanged.
  const std::vector<std::string> client = {
      "Front_End_Https: on",        "FRONT-END_HTTPS: on",      "X_Client_Country: XX",
      "x-client_country: XX",       "X_Forwarded_For: 6.6.6.6", "x_forwarded-for: 7.7.7.7",
      "X-Forwarded-For: 10.0.0.1",  "X_Other: kept",           "Front-End-Http: kept",
  };
  BackendHeaderInput in;
  in.Method = "GET";
  in.LibraryRequestLine = "GET / HTTP/1.1";
  in.ClientLines = &client;
  in.ClientLineCount = client.size();
  in.HostValue = "backend";
  in.ConnectionValue = "keep-alive";
  in.ClientIP = "127.0.0.5";
  in.ClientCountry = "-";
  // Both writers are run over the same input, because a filter applied in only one of them would
  // leave the other open to these spellings.
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "head text" : "head lines");
    std::vector<std::string> out;
    if (text) {
      std::string head = "GET / HTTP/1.1\r\n";
      AppendBackendHeaderText(in, head);
      // Cuts the text back into lines at each CRLF. The empty line that closes the head gives end
      // == start, which stops the loop before an empty entry is added.
      for (size_t start = 0, end; (end = head.find("\r\n", start)) != std::string::npos && end > start;
           start = end + 2) {
        out.emplace_back(head, start, end - start);
      }
    } else {
      BuildBackendHeaderLines(in, out);
    }
    for (const std::string& line : out) {
      std::string name(HeaderName(line));
      // Folding "_" to "-" gives the name as a CGI-style back end would see it, so one comparison
      // covers every mixed spelling.
      std::replace(name.begin(), name.end(), '_', '-');
      EXPECT_FALSE(platform::SameText(name, "front-end-https") ||
                   platform::SameText(name, "x-client-country"))
          << line;
      if (platform::SameText(name, "x-forwarded-for")) {
        EXPECT_EQ(line, "X-Forwarded-For: 10.0.0.1, 127.0.0.5");
      }
    }
    EXPECT_TRUE(Has(out, "X_Other: kept"));
    EXPECT_TRUE(Has(out, "Front-End-Http: kept"));
  }
}

// Holds the two writers to one output, byte for byte, over varied inputs. It does not say which
// lines are right, so a change made to both writers alike passes here and has to be covered by the
// literal checks of the other tests.
TEST(HeaderRewritingTest, TheHeadWrittenAsSentIsTheBuiltLinesJoined) {
  const std::vector<std::string> many = {
      "Host: front.example",
      "User-Agent: curl",
      "Connection: Keep-Alive, X-Hop",
      "X-Hop: 1",
      "X-Forwarded-For: 10.0.0.1",
      "x-forwarded-for: 10.0.0.2",
      "Cookie: a=1",
      "Authorization: Basic dXNlcjpwdw==",
      "If-Modified-Since: never",
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
      "Accept: */*",
      "Range: bytes=0-1",
      "Expect: 100-continue",
      "X-Client-Country: XX",
  };
  const std::vector<std::string> plain = {"Host: front.example"};
  // Long lines, and lines around 256 bytes.
  const std::vector<std::string> longLines = {
      "Host: front.example", "X-Long: " + std::string(300, 'a'), "X-Short: b",
      "X-Mid: " + std::string(240, 'c'), "X-Edge: " + std::string(256, 'd')};
  struct Case {
    const char* Name;
    const std::vector<std::string>* Lines;
    size_t Count;  // lines of this request (the rest belong to an earlier one)
    std::string_view Host, HostPort, Cookie, Connection, KeepAlive, ClientIP, Country;
    bool Secure, Gzip, Authorization;
  };
  // Covers the edges of the input: an empty host, a port given apart, no client address, a count
  // smaller than the vector, and a null line pointer, which goes with a count of 0.
  const Case cases[] = {
      {"many lines", &many, many.size(), "backend:8080", "", "a=1", "keep-alive", "timeout=5",
       "127.0.0.5", "DE", true, true, false},
      {"close, no host", &many, many.size(), "", "", "", "close", "timeout=5", "127.0.0.5", "-",
       false, false, true},
      {"no client address", &many, many.size(), "b", "", "", "keep-alive", "", "", "-", false, true,
       true},
      {"plain", &plain, plain.size(), "backend", "", "", "keep-alive", "", "127.0.0.1", "-", false,
       false, true},
      {"port apart", &plain, plain.size(), "backend", "8080", "", "Keep-Alive, close", "", "", "-",
       false, false, true},
      {"long lines", &longLines, longLines.size(), "backend", "8080", "a=1", "keep-alive", "",
       "127.0.0.1", "DE", true, true, true},
      {"fewer lines than kept", &many, 1, "backend", "", "", "keep-alive", "", "127.0.0.1", "",
       false, false, true},
      {"no lines", nullptr, 0, "backend", "", "x=2", "", "", "", "-", true, false, true},
  };
  // Declared outside the loop so that one string serves every case and is overwritten each time,
  // with shorter heads following longer ones.
  std::string text = "stale text of a longer head, written over";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BackendHeaderInput in;
    in.Method = "GET";
    in.LibraryRequestLine = "GET /a?b=1 HTTP/1.1";
    in.ClientLines = c.Lines;
    in.ClientLineCount = c.Count;
    // ClientConnection has to match the Connection line inside the chosen set. Only the "many" set
    // has such a line, so the set's address decides.
    in.ClientConnection = c.Lines == &many ? "Keep-Alive, X-Hop" : "";
    in.HostValue = c.Host;
    in.HostPort = c.HostPort;
    in.Cookie = c.Cookie;
    in.ConnectionValue = c.Connection;
    in.KeepAliveValue = c.KeepAlive;
    in.ClientIP = c.ClientIP;
    in.Secure = c.Secure;
    in.ClientAcceptsGzip = c.Gzip;
    in.ForwardAuthorization = c.Authorization;
    in.ClientCountry = c.Country;
    std::vector<std::string> lines;
    BuildBackendHeaderLines(in, lines);
    std::string joined;
    for (const std::string& line : lines) joined += line + "\r\n";
    joined += "\r\n";
    // The text writer adds header lines only, so the request line is put in first. It must equal
    // the one the builder derives from Method and LibraryRequestLine, or the comparison below
    // fails at its first line.
    text.assign("GET /a?b=1 HTTP/1.1\r\n");
    const bool saysClose = AppendBackendHeaderText(in, text);
    EXPECT_EQ(text, joined);
    // The return value reports whether the connection value asks for closing. "Keep-Alive, close"
    // must give true as well as a plain "close"; an empty value gives false.
    EXPECT_EQ(saysClose, c.Connection.find("close") != std::string_view::npos);
  }
}

// The written head is the same text as the joined lines whatever its length, where it starts in
// the text and however many of its lines fit in the writer's buffer: a padding line of every
// length up to longer than that buffer, after an empty text and after a request line.
TEST(HeaderRewritingTest, HeadTextOfEveryLength) {
  const std::string_view starts[] = {"", "GET /a?b=1 HTTP/1.1\r\n"};
  for (const std::string_view start : starts) {
    for (size_t pad = 0; pad <= 2200; ++pad) {
      SCOPED_TRACE(testing::Message() << "start " << start.size() << ", pad " << pad);
      // The second padded line grows at half the rate of the first (pad 2200 gives 1100), so the
      // line boundaries shift against each other and different lines meet the end of the buffer.
      const std::vector<std::string> lines = {"Host: front.example",
                                              "X-Pad: " + std::string(pad, 'p'),
                                              "X-Half: " + std::string(pad / 2, 'h')};
      BackendHeaderInput in;
      in.Method = "GET";
      in.ClientLines = &lines;
      in.ClientLineCount = lines.size();
      in.HostValue = "backend";
      in.HostPort = "8080";
      in.ConnectionValue = "keep-alive";
      in.ClientIP = "127.0.0.1";
      in.ClientCountry = "-";
      std::vector<std::string> built;
      BuildBackendHeaderLines(in, built);
      std::string joined(start);
      // Skips built[0], the request line, which the text writer never adds; start stands in its
      // place, or nothing does.
      for (size_t i = 1; i < built.size(); ++i) joined += built[i] + "\r\n";
      joined += "\r\n";
      std::string text(start);
      EXPECT_FALSE(AppendBackendHeaderText(in, text));
      // ASSERT rather than EXPECT: the loops make 4402 heads, and one broken boundary could
      // otherwise report a failure for thousands of them.
      ASSERT_EQ(text, joined);
    }
  }
}

TEST(HeaderRewritingTest, SetCookiePathDomainAndSecure) {
  CookieRewriteInput in;
  in.RuleCookiePath = "/app/";
  in.BackendRewritePath = "/base/";
  in.DomainTarget = "backend.local/app/";
  in.PublicHost = "www.example";
  in.Secure = false;
  // "/base/x" lies under the back end's path, so that prefix becomes "/app/"; "/" and "/other" do
  // not, and are placed below "/app/" whole. A domain changes only when it is the back end's own.
  // "xpath=1" guards against finding "path=" inside another name.
  const struct { const char* In; const char* Out; } cases[] = {
      {"Set-Cookie: a=1; Path=/base/x; Domain=backend.local; Secure; HttpOnly",
       "Set-Cookie: a=1; Path=/app/x; domain=www.example; HttpOnly"},
      {"Set-Cookie: a=1; path=/", "Set-Cookie: a=1; path=/app/"},
      {"Set-Cookie: a=1; path=/other; domain=elsewhere.org", "Set-Cookie: a=1; path=/app/other; domain=elsewhere.org"},
      {"Set-Cookie: xpath=1; secure", "Set-Cookie: xpath=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    std::string line = c.In;
    RewriteSetCookie(line, in);
    EXPECT_EQ(line, c.Out);
  }
  // On a secure public side the Secure attribute must survive while the path is still rewritten;
  // the first case above loses it because Secure was false.
  in.Secure = true;
  std::string kept = "Set-Cookie: a=1; Secure; Path=/base/";
  RewriteSetCookie(kept, in);
  EXPECT_EQ(kept, "Set-Cookie: a=1; Secure; Path=/app/");
}

TEST(HeaderRewritingTest, LocationTowardThePublicSite) {
  LocationRewriteInput in;
  in.RequestPath = "/app/dir/page";
  in.RuleCookiePath = "/app/";
  in.BackendPath = "/";
  in.RequestHost = "www.example";
  in.BackendHost = "localhost";
  in.PublicHost = "www.example";
  in.PublicPort = "8080";
  // An absolute address is rewritten when it points at the back end, and the loopback address
  // counts although BackendHost is "localhost"; a foreign host stays as it is. A rooted path moves
  // below "/app/". A bare relative one is resolved against the directory of RequestPath, giving
  // "/app/dir/relative", while one starting with "./" is left alone.
  const struct { const char* In; const char* Out; } cases[] = {
      {"http://127.0.0.1:9000/login", "http://www.example:8080/app/login"},
      {"http://localhost/x?y=1", "http://www.example:8080/app/x?y=1"},
      {"https://other.org/x", "https://other.org/x"},
      {"/rooted", "/app/rooted"},
      {"relative", "/app/dir/relative"},
      {"./kept", "./kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(RewriteLocation(c.In, in), c.Out);
  }
}

// Each name's kind agrees with the rules it stands for: the fixed hop-by-hop names, the names
// the proxy replaces, and the names whose values it reads; near misses of each length are none.
TEST(HeaderRewritingTest, BackendLineKindsAgreeWithTheNameRules) {
  using K = BackendLineKind;
  // Known names appear in several letter cases beside near misses: a changed last letter, one
  // character too few or too many, an underscore for the hyphen, a trailing blank, and the empty
  // name.
  const char* const names[] = {"Connection",
                               "connection",
                               "CONNECTION",
                               "Connectiom",
                               "Keep-Alive",
                               "keep-alivE",
                               "Keep_Alive",
                               "Proxy-Connection",
                               "proxy-connection",
                               "Proxy-Connectio",
                               "TE",
                               "te",
                               "Te ",
                               "TF",
                               "Trailer",
                               "trailers",
                               "Transfer-Encoding",
                               "transfer-encoding",
                               "Transfer-Encodinh",
                               "Upgrade",
                               "UPGRADE",
                               "Upgradx",
                               "Proxy-Authenticate",
                               "proxy-authenticatE",
                               "Proxy-Authorization",
                               "Proxy-Authorizatio",
                               "Content-Length",
                               "content-length",
                               "Content-Lengtx",
                               "Server",
                               "SERVER",
                               "Serves",
                               "X-Server",
                               "Set-Cookie",
                               "set-cookie",
                               "Set-Cookie2",
                               "Content-Type",
                               "content-TYPE",
                               "Content-Typo",
                               "Content-Encoding",
                               "CONTENT-ENCODING",
                               "Content-Encodinx",
                               "Date",
                               "ETag",
                               "",
                               "X",
                               "Location",
                               "Accept-Ranges",
                               "Last-Modified",
                               "Transfer-Encoding-X"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    const std::string_view name = n;
    auto same = [name](std::string_view known) { return platform::SameText(name, known); };
    K expected = K::Relayed;
    // The order of this chain matters. IsHopByHopHeader is also true for Transfer-Encoding, so the
    // names with a kind of their own are tested before it; otherwise the expected kind would be
    // HopByHop.
    if (same("connection"))
      expected = K::Connection;
    else if (same("transfer-encoding"))
      expected = K::TransferEncoding;
    else if (IsHopByHopHeader(name, ""))
      expected = K::HopByHop;
    else if (same("content-length") || same("server"))
      expected = K::Replaced;
    else if (same("set-cookie"))
      expected = K::SetCookie;
    else if (same("content-type"))
      expected = K::ContentType;
    else if (same("content-encoding"))
      expected = K::ContentEncoding;
    EXPECT_EQ(BackendLineKindOf(name), expected);
  }
  // List entries are compared whole, without regard to case or surrounding blanks: "X-Fo" must not
  // match as the beginning of "X-Foo", and an empty list names nothing.
  EXPECT_TRUE(IsNamedByConnection("X-Foo", "close,  x-foo "));
  EXPECT_FALSE(IsNamedByConnection("X-Fo", "close, X-Foo"));
  EXPECT_FALSE(IsNamedByConnection("X-Foo", ""));
}

TEST(HeaderRewritingTest, HopByHopNamesAndHtmlEscape) {
  EXPECT_TRUE(IsHopByHopHeader("Transfer-Encoding", ""));
  EXPECT_TRUE(IsHopByHopHeader("x-foo", "close, X-Foo"));
  // Content-Length is not hop-by-hop even though the proxy replaces it; the kind table above
  // relies on that to class it as Replaced.
  EXPECT_FALSE(IsHopByHopHeader("Content-Length", "close"));
  // The ampersands that the escapes themselves bring in must not be escaped again: "<" gives
  // "&lt;", not "&amp;lt;".
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

}  // namespace
}  // namespace zv
