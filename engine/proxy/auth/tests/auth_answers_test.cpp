/*
 * Pins the wording of the proxy's authentication answers: challenge lines, the 401 page, the login
 * form header and its error page, and the redirect after a login post. Context() supplies one
 * fixed request, each test changes the fields it is about, and the result is compared whole or
 * searched for the part that matters. For the bodies built by the code under test, the expected
 * Content-Length is taken from the returned body, which ties header and body together. The
 * functions get values only, so no connection is needed and the tests share no state.
 */
#include "engine/proxy/auth/auth_answers.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// The type picks the challenge: 1 gives Basic, 2 Digest, 3 both, 4 NTLM, while 0 and 5 give no
// challenge line.
AuthAnswerContext Context(int type) {
  AuthAnswerContext ctx;
  ctx.Version = "HTTP/1.1";
  ctx.AuthType = type;
  ctx.Realm = "www.example.com";
  ctx.LocalPort = "8080";
  ctx.Path = "/docs/a";
  // Ends at opaque: the code under test puts the scheme name in front and appends domain and uri,
  // made from Realm, LocalPort and Path.
  ctx.DigestChallenge = "realm=\"www.example.com\", qop=\"auth\", nonce=\"n\", opaque=\"o\"";
  ctx.RequestConnection = "keep-alive";
  ctx.ServerString = "ZvProxy";
  ctx.AdminEmailAddress = "admin@example.com";
  return ctx;
}

TEST(AuthAnswers, ChallengeLinesPerType) {
  const std::string basic = "WWW-Authenticate: Basic realm=\"www.example.com\"\r\n";
  const std::string digest =
      "WWW-Authenticate: Digest realm=\"www.example.com\", qop=\"auth\", nonce=\"n\", "
      "opaque=\"o\", domain=\"http://www.example.com:8080\", uri=\"/docs/a\"\r\n";
  AuthAnswerContext ntlm = Context(4);
  AuthAnswerContext ntlmInProgress = Context(4);
  // The only difference from the case before: without a token the line is the bare scheme name,
  // with one the token follows after a blank.
  ntlmInProgress.NtlmChallenge = "TlRMTVNTUAACAAAA";
  AuthAnswerContext https = Context(2);
  https.Https = true;
  const struct {
    const char* Name;
    AuthAnswerContext Ctx;
    std::string Lines;
  } cases[] = {
      {"basic", Context(1), basic},
      {"digest", Context(2), digest},
      {"digest then basic", Context(3), digest + basic},
      {"digest on https", https,
       "WWW-Authenticate: Digest realm=\"www.example.com\", qop=\"auth\", nonce=\"n\", "
       "opaque=\"o\", domain=\"https://www.example.com:8080\", uri=\"/docs/a\"\r\n"},
      {"ntlm start", ntlm, "WWW-Authenticate: NTLM\r\n"},
      {"ntlm challenge", ntlmInProgress, "WWW-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n"},
      {"form", Context(5), ""},
      {"none", Context(0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(AuthChallengeLines(c.Ctx), c.Lines);
  }
}

// Realm and path end up inside quoted strings, so a quote or backslash gets a backslash in front,
// and CR and LF are dropped. The text after the line break thus stays part of the quoted realm.
TEST(AuthAnswers, RequestValuesAreQuotedWithEscapes) {
  // Type 3 puts the Basic realm and the Digest domain and uri into one text, so one call covers
  // all three places.
  AuthAnswerContext ctx = Context(3);
  ctx.Realm = "evil\"host\\x\r\nSet-Cookie: a=b";
  ctx.Path = "/p\"q";
  const std::string lines = AuthChallengeLines(ctx);
  EXPECT_NE(lines.find("Basic realm=\"evil\\\"host\\\\xSet-Cookie: a=b\"\r\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("uri=\"/p\\\"q\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("domain=\"http://evil\\\"host\\\\xSet-Cookie: a=b:8080\""),
            std::string::npos)
      << lines;
  // No header line can be started by a request value.
  EXPECT_EQ(lines.find("\r\nSet-Cookie"), std::string::npos);
}

TEST(AuthAnswers, BuiltinPageAnswer) {
  AuthAnswerContext ctx = Context(1);
  // The angle brackets must come out escaped twice, in the mailto link and in the visible text.
  ctx.AdminEmailAddress = "a<b>@example.com";
  const AuthAnswer answer = Answer401WithBuiltinPage(ctx);
  EXPECT_EQ(answer.LogStatus, "401");
  EXPECT_EQ(answer.Header,
            "HTTP/1.1 401 Authorization Required\r\n"
            "WWW-Authenticate: Basic realm=\"www.example.com\"\r\n"
            "Content-Length: " + std::to_string(answer.Body.size()) + "\r\n"
            "Content-Type: text/html\r\nConnection: keep-alive\r\n"
            "Cache-Control: private\r\nPragma: no-cache\r\nServer: ZvProxy\r\n\r\n");
  EXPECT_EQ(answer.Body.rfind("<HTML><HEAD><TITLE>401 Authorization Required</TITLE>", 0), 0u);
  EXPECT_NE(answer.Body.find("here: <A HREF=\"mailto:a&lt;b&gt;@example.com\">a&lt;b&gt;@example.com"
                             "</A>.<HR><I><B>ZvProxy</B><BR>"),
            std::string::npos)
      << answer.Body;
  const std::string end = "</I><HR></FONT></BODY></HTML>\r\n";
  EXPECT_EQ(answer.Body.substr(answer.Body.size() - end.size()), end);

  // Without a server string: no server line and no server part.
  ctx.ServerString.clear();
  const AuthAnswer plain = Answer401WithBuiltinPage(ctx);
  EXPECT_EQ(plain.Header.find("Server:"), std::string::npos);
  EXPECT_NE(plain.Body.find("</A>.<HR></FONT></BODY></HTML>\r\n"), std::string::npos);

  // The caller brings its own page here, so only a header is returned, with the given length and
  // type copied into it.
  EXPECT_EQ(Answer401HeaderForPage(Context(4), 123, "text/plain"),
            "HTTP/1.1 401 Authorization Required\r\nWWW-Authenticate: NTLM\r\n"
            "Content-Length: 123\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
            "Cache-Control: private\r\nPragma: no-cache\r\nServer: ZvProxy\r\n\r\n");
}

TEST(AuthAnswers, LoginFormAndConfigurationError) {
  AuthAnswerContext ctx = Context(5);
  ctx.Version = "HTTP/1.0";
  ctx.RequestConnection = "close";
  EXPECT_EQ(LoginFormHeader(ctx, 77),
            "HTTP/1.0 200 Ok\r\nContent-Length: 77\r\nContent-Type: text/html\r\n"
            "Connection: close\r\nCache-Control: private\r\nPragma: no-cache\r\n"
            "Server: ZvProxy\r\n\r\n");

  ctx.AdminEmailAddress = "<script>@x";
  const AuthAnswer error = LoginFormConfigurationError(ctx, "/etc/zv/<form>&.htm");
  EXPECT_EQ(error.LogStatus, "200");
  // The length must be counted after escaping: the 7 characters of "<form>&" in the path take 17
  // in the body.
  EXPECT_EQ(error.Header, LoginFormHeader(ctx, error.Body.size()));
  EXPECT_EQ(error.Body,
            "<html>\r\n<head><title>Zv Reverse Proxy Configuration Error</title>\r\n"
            "<style type=\"text/css\">\r\n"
            ".ZVFontClass {font-family: Tahoma, Geneva, sans-serif;font-size: 12px; "
            "color:#FF0000;}\r\n</style>\r\n</head>\r\n"
            "<body><p align=\"center\">Zv Reverse Proxy could not read the HTML file "
            "/etc/zv/&lt;form&gt;&amp;.htm as authentication form. Please contact proxy server "
            "administrator at &lt;script&gt;@x.</p></body>\r\n</html>");
}

TEST(AuthAnswers, LoginPostRedirect) {
  const AuthAnswer answer =
      LoginPostRedirect(Context(5), "/app/", "ZVRPAuthLogin=t; PATH=/; HttpOnly");
  EXPECT_EQ(answer.LogStatus, "302");
  EXPECT_TRUE(answer.Body.empty());
  EXPECT_EQ(answer.Header,
            "HTTP/1.1 302 Redirecting...\r\nLocation: /app/\r\n"
            "Set-Cookie: ZVRPAuthLogin=t; PATH=/; HttpOnly\r\nContent-Length: 0\r\n"
            "Connection: keep-alive\r\nCache-Control: private\r\nPragma: no-cache\r\n"
            "Server: ZvProxy\r\n\r\n");
  // An empty cookie text drops the whole line instead of sending an empty Set-Cookie.
  EXPECT_EQ(LoginPostRedirect(Context(5), "/", "").Header.find("Set-Cookie"), std::string::npos);
}

}  // namespace
}  // namespace zv
