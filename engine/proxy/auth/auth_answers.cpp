/*
 * Composes the header and page texts of authentication answers from an AuthAnswerContext, keeping
 * no state between calls. Where an answer has a built-in page, the body is built first, because
 * the header states its length. The 401 header takes its challenge lines from AuthChallengeLines,
 * and every complete header ends through CommonTrailer. The login form and its configuration-error
 * page share one 200 header.
 */
#include "engine/proxy/auth/auth_answers.h"

#include "engine/mtserver/http_util.h"

namespace zv {

namespace {

// The product's web site, linked from the server part of built-in pages.
constexpr std::string_view ProductWebSite = "https://zvproxy.example/";

// This must come last in a header: the final CR LF is the empty line that ends it. ServerLine
// brings its own CR LF or nothing at all, so an empty server string does not end the header early.
std::string CommonTrailer(const AuthAnswerContext& ctx) {
  return "Connection: " + ctx.RequestConnection + "\r\nCache-Control: private\r\nPragma: no-cache\r\n" +
         ServerLine(ctx.ServerString) + "\r\n";
}

// The server part of a built-in page: nothing when the server string is empty.
std::string ServerPart(std::string_view serverString) {
  if (serverString.empty()) return std::string();
  // The escaped text serves both as the link's quoted address and as its visible text.
  const std::string site = TextToHtmlText(ProductWebSite);
  return "<I><B>" + TextToHtmlText(serverString) + "</B><BR><A HREF=\"" + site + "\">" + site +
         "</A></I><HR>";
}

}  // namespace

std::string ServerLine(std::string_view serverString) {
  if (serverString.empty()) return std::string();
  return "Server: " + std::string(serverString) + "\r\n";
}

std::string AuthChallengeLines(const AuthAnswerContext& ctx) {
  const std::string field = ctx.ForProxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
  const std::string basic = field + "Basic realm=" + QuoteString(ctx.Realm) + "\r\n";
  switch (ctx.AuthType) {
    case 1:
      return basic;
    case 2:
    // Types 2 and 3 share the Digest line; type 3 adds Basic, and which of the two comes first
    // depends on ForProxy.
    case 3: {
      if (ctx.ForProxy) {
        const std::string digest = field + "Digest " + ctx.DigestChallenge + "\r\n";
        return ctx.AuthType == 3 ? basic + digest : digest;
      }
      const std::string domain =
          (ctx.Https ? "https://" : "http://") + ctx.Realm + ":" + ctx.LocalPort;
      std::string line = field + "Digest " + ctx.DigestChallenge +
                         ", domain=" + QuoteString(domain) + ", uri=" + QuoteString(ctx.Path) +
                         "\r\n";
      if (ctx.AuthType == 3) line += basic;
      return line;
    }
    case 4:
      // Without a challenge in progress the bare scheme name goes out, which invites the client to
      // begin the NTLM exchange.
      if (!ctx.NtlmChallenge.empty()) return field + "NTLM " + ctx.NtlmChallenge + "\r\n";
      return field + "NTLM\r\n";
    default:
      return std::string();
  }
}

AuthAnswer Answer401WithBuiltinPage(const AuthAnswerContext& ctx) {
  AuthAnswer answer;
  const std::string email = TextToHtmlText(ctx.AdminEmailAddress);
  answer.Body =
      "<HTML><HEAD><TITLE>401 Authorization Required</TITLE></HEAD><BODY><FONT FACE=\"Tahoma\">"
      "<H1>Authorization Required</H1><BR>This server could not verify that you are authorized "
      "to access the document requested. Either you supplied the wrong credentials (e.g. bad "
      "password), or your browser doesn't understand how to supply the credentials required. "
      "You may want to contact the server administrator here: <A HREF=\"mailto:" +
      email + "\">" + email + "</A>.<HR>" + ServerPart(ctx.ServerString) +
      "</FONT></BODY></HTML>\r\n";
  // The length is taken from the finished body, so nothing may be added to Body after this line.
  answer.Header = Answer401HeaderForPage(ctx, answer.Body.size(), "text/html");
  answer.LogStatus = "401";
  return answer;
}

// bodySize must equal the number of bytes sent after the header, since the client finds the end of
// the body by it.
std::string Answer401HeaderForPage(const AuthAnswerContext& ctx, std::size_t bodySize,
                                   std::string_view contentType) {
  return ctx.Version + " 401 Authorization Required\r\n" + AuthChallengeLines(ctx) +
         "Content-Length: " + std::to_string(bodySize) + "\r\nContent-Type: " +
         std::string(contentType) + "\r\n" + CommonTrailer(ctx);
}

std::string LoginFormHeader(const AuthAnswerContext& ctx, std::size_t bodySize) {
  return ctx.Version + " 200 Ok\r\nContent-Length: " + std::to_string(bodySize) +
         "\r\nContent-Type: text/html\r\n" + CommonTrailer(ctx);
}

AuthAnswer LoginFormConfigurationError(const AuthAnswerContext& ctx, std::string_view formPath) {
  AuthAnswer answer;
  answer.Body =
      "<html>\r\n<head><title>Zv Reverse Proxy Configuration Error</title>\r\n"
      "<style type=\"text/css\">\r\n"
      ".ZVFontClass {font-family: Tahoma, Geneva, sans-serif;font-size: 12px; color:#FF0000;}\r\n"
      "</style>\r\n</head>\r\n"
      "<body><p align=\"center\">Zv Reverse Proxy could not read the HTML file " +
      TextToHtmlText(formPath) +
      " as authentication form. Please contact proxy server administrator at " +
      TextToHtmlText(ctx.AdminEmailAddress) + ".</p></body>\r\n</html>";
  answer.Header = LoginFormHeader(ctx, answer.Body.size());
  answer.LogStatus = "200";
  return answer;
}

// Location and setCookie go into the header as they stand, so they must hold no line breaks.
AuthAnswer LoginPostRedirect(const AuthAnswerContext& ctx, std::string_view location,
                             std::string_view setCookie) {
  AuthAnswer answer;
  answer.Header = ctx.Version + " 302 Redirecting...\r\nLocation: " + std::string(location) + "\r\n";
  if (!setCookie.empty()) answer.Header += "Set-Cookie: " + std::string(setCookie) + "\r\n";
  // The answer has no body, and the zero length tells the client so on a connection that stays
  // open.
  answer.Header += "Content-Length: 0\r\n" + CommonTrailer(ctx);
  answer.LogStatus = "302";
  return answer;
}

}  // namespace zv
