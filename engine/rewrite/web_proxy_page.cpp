// Web-proxy mode of the page rewriter: every link leads back through the web-proxy page with
// the address it stood for in its "?url=" parameter; HTML pages get the browse toolbar, may
// lose their scripts, and their GET forms post.
#include <algorithm>
#include <vector>

#include "engine/core/path_utils.h"
#include "engine/core/text_utils.h"
#include "engine/mtserver/http_util.h"
#include "engine/rewrite/charset_codec.h"
#include "engine/rewrite/forward_finder.h"
#include "engine/rewrite/html_parser.h"
#include "engine/rewrite/html_tag.h"
#include "engine/rewrite/page.h"

namespace zv {

namespace {

// The body as UTF-8: a byte-order mark decides, otherwise the bytes are taken as they are.
std::string DecodeByByteOrderMark(const std::string& document) {
  const std::string_view d = document;
  if (d.starts_with("\xEF\xBB\xBF")) return std::string(d.substr(3));
  if (d.starts_with("\xFF\xFE")) return CharsetCodec("UTF-16LE").Decode(d.substr(2));
  if (d.starts_with("\xFE\xFF")) return CharsetCodec("UTF-16BE").Decode(d.substr(2));
  return document;
}

// An absolute address with its path's dot segments resolved.
std::string ResolveDotSegments(std::string_view address) {
  const size_t scheme = address.find("://");
  const size_t pathStart =
      scheme == std::string_view::npos ? 0 : address.find_first_of("/?#", scheme + 3);
  if (pathStart == std::string_view::npos || address[pathStart] != '/') return std::string(address);
  size_t pathEnd = address.find_first_of("?#", pathStart);
  if (pathEnd == std::string_view::npos) pathEnd = address.size();
  return std::string(address.substr(0, pathStart)) +
         RemoveDotSegments(address.substr(pathStart, pathEnd - pathStart)) +
         std::string(address.substr(pathEnd));
}

bool IsWholeTagNameAt(std::string_view lower, size_t at, size_t nameLength) {
  const size_t next = at + nameLength;
  return next >= lower.size() || lower[next] == ' ' || lower[next] == '\t' ||
         lower[next] == '\r' || lower[next] == '\n' || lower[next] == '\f' ||
         lower[next] == '>' || lower[next] == '/';
}

// The next "<script" tag (a whole name) at or after `from`.
size_t NextScriptOpen(std::string_view lower, ForwardFinder& opens, size_t from) {
  for (size_t at = opens.Next(from); at != std::string_view::npos; at = opens.Next(at + 1))
    if (IsWholeTagNameAt(lower, at, 7)) return at;
  return std::string_view::npos;
}

}  // namespace

std::string WebProxyURLEncode(std::string_view text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  return out;
}

std::string BrowsedPageFolder(std::string_view browsedAddress) {
  const size_t scheme = browsedAddress.find("://");
  const size_t pathStart = scheme == std::string_view::npos
                               ? 0
                               : browsedAddress.find_first_of("/?#", scheme + 3);
  if (pathStart == std::string_view::npos) return std::string(browsedAddress) + "/";
  if (browsedAddress[pathStart] != '/' && scheme != std::string_view::npos)
    return std::string(browsedAddress.substr(0, pathStart)) + "/";
  size_t pathEnd = browsedAddress.find_first_of("?#", pathStart);
  if (pathEnd == std::string_view::npos) pathEnd = browsedAddress.size();
  const size_t lastSlash = browsedAddress.substr(0, pathEnd).rfind('/');
  if (lastSlash == std::string_view::npos || lastSlash < pathStart) return std::string();
  return std::string(browsedAddress.substr(0, lastSlash + 1));
}

std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  size_t i = path.starts_with('/') ? 1 : 0;
  while (true) {
    size_t slash = path.find('/', i);
    const bool last = slash == std::string_view::npos;
    if (last) slash = path.size();
    const std::string_view segment = path.substr(i, slash - i);
    if (segment == "..") {
      const size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
      if (last) out += '/';
    } else if (segment == ".") {
      if (last) out += '/';
    } else {
      out += '/';
      out += segment;
    }
    if (last) break;
    i = slash + 1;
  }
  return out.empty() ? std::string("/") : out;
}

Page::Page(std::string& document, const WebProxyPageSettings& settings) : Page() {
  webProxyMode = true;
  backEndAddress = settings.backEndAddress;
  publicAddress = settings.publicAddress;
  browsedScheme = settings.browsedScheme;
  folder = settings.folder;
  clientUsesHTTPS = settings.clientUsesHTTPS;

  std::string& text = parser->text;
  text = NormaliseLineBreaks(DecodeByByteOrderMark(document));
  scriptBlocks = ScriptBlocks(AsciiLower(text));
  RewriteTags(text);
  if (!settings.isCSS) {
    InsertBrowseToolbar(text, settings.RemoveScripts, settings.RemoveCookies,
                        settings.RemoveUserAgent, settings.RemoveReferer, settings.toolbarHTML,
                        folder);
    if (settings.RemoveScripts) RemoveScriptElements(text);
  }
  ConvertGetFormsToPost(text);
  RewriteUrlAssignments(text);
  RewriteCssUrlFunctions(text);
  document.swap(text);
  text.clear();
}

std::string Page::WrapForWebProxy(std::string_view address) const {
  return (clientUsesHTTPS ? "https://" : "http://") + publicAddress + "?url=" +
         WebProxyURLEncode(address);
}

// Whether the text just before `end` is the start of a link to the web-proxy page itself:
// "http://" or "https://", the page's address and "?".
bool Page::LeadsToWebProxy(std::string_view text, size_t end) const {
  if (!webProxyMode) return false;
  for (const std::string_view scheme : {"http://", "https://"}) {
    const size_t length = scheme.size() + publicAddress.size() + 1;
    if (end < length) continue;
    const std::string_view before = text.substr(end - length, length);
    if (HasPrefixNoCase(before, scheme) &&
        HasPrefixNoCase(before.substr(scheme.size()), publicAddress) && before.back() == '?')
      return true;
  }
  return false;
}

bool Page::TranslateForWebProxy(std::string& link, const Linka& linka) const {
  std::string unquoted = linka.GetText();
  UnquoteText(unquoted);
  const std::string_view u = unquoted;
  const int32_t kind = linka.GetKind();
  // A link that already leads through the proxy is not wrapped again.
  if (const size_t query = u.find("?url="); query != std::string_view::npos &&
                                            LeadsToWebProxy(u, query + 1))
    return false;
  if (kind == LinkKindHttp || kind == LinkKindHttps) {
    if (u.size() < 8) return false;
    link = WrapForWebProxy(u);
    return true;
  }
  if (kind != LinkKindPath) return false;
  if (u.starts_with("//")) {
    link = WrapForWebProxy(browsedScheme + ":" + unquoted);
    return true;
  }
  if (LinkHasScheme(u) || u.front() == '#') return false;
  std::string address;
  if (u.front() == '/') {
    address = browsedScheme + "://" + JoinURLPath(backEndAddress, u);
  } else if (folder.find("://") != std::string::npos) {
    address = JoinURLPath(folder, u);
  } else {
    address = browsedScheme + "://" + JoinURLPath(backEndAddress, JoinURLPath(folder, u));
  }
  link = WrapForWebProxy(ResolveDotSegments(address));
  return true;
}

void Page::InsertBrowseToolbar(std::string& text, bool removeScripts, bool removeCookies,
                               bool removeUserAgent, bool removeReferer,
                               std::string_view toolbarHTML, std::string_view addressBoxText) {
  const std::string lower = AsciiLower(text);
  size_t headEnd = lower.find("<head>");
  if (headEnd != std::string::npos) headEnd += 6;
  size_t bodyEnd = std::string::npos;
  for (size_t at = lower.find("<body"); at != std::string::npos; at = lower.find("<body", at + 1)) {
    if (!IsWholeTagNameAt(lower, at, 5)) continue;
    HtmlTagScanner scanner(std::string_view(text).substr(at));
    HtmlTag tag;
    if (scanner.Next(tag) && tag.Start == 0) bodyEnd = at + tag.End + 1;
    break;
  }

  static constexpr std::string_view StyleBlock =
      "\r\n<style type=\"text/css\">\r\n"
      ".ZVFontClass {font-family: Verdana, Geneva, sans-serif;font-size: 12px;}\r\n"
      "</style>\r\n";
  const auto checkBox = [](std::string_view name, bool on, std::string_view label) {
    return std::string("<td class=\"ZVFontClass\"><input name=\"") + std::string(name) +
           "\" type=\"checkbox\" " + (on ? "checked" : "") + "> " + std::string(label) +
           "</td>\r\n";
  };
  std::string toolbar = "\r\n\r\n";
  toolbar += "<table align=\"center\">\r\n";
  toolbar += "<tr>\r\n";
  toolbar += "<td><form name=\"RERizAvuvoZevi\" method=\"GET\" action=\"\">\r\n";
  toolbar += "<table align=\"center\">\r\n";
  toolbar += "<tr>\r\n";
  toolbar += "<td width=\"40\" class=\"ZVFontClass\">URL: </td>\r\n";
  toolbar += "<td width=\"400\"><input name=\"url\" value=\"" + TextToHtmlText(addressBoxText) +
             "\" type=\"text\" size=\"60\"></td>\r\n";
  toolbar += "<td width=\"50\"><input type=\"submit\" value=\"Browse\"></td>\r\n";
  toolbar += "</tr>\r\n";
  toolbar += "</table>\r\n";
  toolbar += "<table align=\"center\">\r\n";
  toolbar += "<tr>\r\n";
  toolbar += "<td class=\"ZVFontClass\">Remove: </td>\r\n";
  toolbar += checkBox("RemoveCookies", removeCookies, "Cookies");
  toolbar += checkBox("RemoveReferer", removeReferer, "Referer");
  toolbar += checkBox("RemoveUserAgent", removeUserAgent, "User Agent");
  toolbar += checkBox("RemoveScripts", removeScripts, "Scripts");
  toolbar += "</tr>\r\n";
  toolbar += "</table>\r\n";
  toolbar += "</form>\r\n";
  toolbar += "<tr><td>" + std::string(toolbarHTML) + "</td></tr>\r\n";
  toolbar += "</table>\r\n";

  std::vector<std::pair<size_t, std::string_view>> inserts;
  if (headEnd != std::string::npos) inserts.emplace_back(headEnd, StyleBlock);
  if (bodyEnd != std::string::npos) inserts.emplace_back(bodyEnd, toolbar);
  std::sort(inserts.begin(), inserts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) text.insert(it->first, it->second);
}

void Page::RemoveScriptElements(std::string& text) {
  std::string out;
  // Scripts written as one tag with a source: <script src="..." />.
  {
    HtmlTagScanner scanner(text);
    HtmlTag tag;
    HtmlAttribute a;
    size_t copied = 0;
    while (scanner.Next(tag)) {
      if (!EqualsNoCase(std::string_view(text).substr(tag.Start + 1, tag.NameEnd - tag.Start - 1),
                        "script") ||
          text[tag.End - 1] != '/' || !FindHtmlAttribute(text, tag, "src", a) || !a.HasValue)
        continue;
      out.append(text, copied, tag.Start - copied);
      copied = tag.End + 1;
    }
    if (copied != 0) {
      out.append(text, copied, std::string::npos);
      text.swap(out);
      out.clear();
    }
  }
  // Script elements, through the first "</script>" that is not inside an apostrophe string.
  {
    const std::string lower = AsciiLower(text);
    ForwardFinder opens(lower, "<script");
    ForwardFinder laterOpens(lower, "<script");
    ForwardFinder closes(lower, "</script>");
    ForwardFinder firstCloses(lower, "</script>");
    ForwardFinder apostrophes(lower, "'");
    ForwardFinder lineEnds(lower, "\n");
    size_t copied = 0;
    size_t from = 0;
    for (size_t start = NextScriptOpen(lower, opens, from); start != std::string::npos;
         start = NextScriptOpen(lower, opens, from)) {
      const size_t firstClose = firstCloses.Next(start);
      if (firstClose == std::string::npos) break;
      size_t end = firstClose;
      const size_t nextOpen = NextScriptOpen(lower, laterOpens, start + 7);
      if (nextOpen == std::string::npos || firstClose < nextOpen) {
        // A "</script>" written inside a string does not end the element.
        size_t i = start + 7;
        while (true) {
          const size_t close = closes.Next(i);
          const size_t quote = apostrophes.Next(i);
          if (close == std::string::npos) break;
          if (quote == std::string::npos || close < quote) {
            end = close;
            break;
          }
          // A string ends on its own line; an apostrophe without a partner there (as in a
          // comment's "don't") opens none.
          const size_t quoteEnd = apostrophes.Next(quote + 1);
          if (quoteEnd == std::string::npos || quoteEnd > lineEnds.Next(quote)) {
            i = quote + 1;
            continue;
          }
          i = quoteEnd + 1;
        }
      }
      out.append(text, copied, start - copied);
      copied = end + 9;
      from = copied;
    }
    if (copied != 0) {
      out.append(text, copied, std::string::npos);
      text.swap(out);
      out.clear();
    }
  }
  // Noscript content becomes page content.
  {
    const std::string lower = AsciiLower(text);
    size_t copied = 0;
    for (size_t at = lower.find("noscript>"); at != std::string::npos;
         at = lower.find("noscript>", at + 9)) {
      size_t tagStart;
      if (at >= 1 && lower[at - 1] == '<') tagStart = at - 1;
      else if (at >= 2 && lower[at - 1] == '/' && lower[at - 2] == '<') tagStart = at - 2;
      else continue;
      if (tagStart < copied) continue;
      out.append(text, copied, tagStart - copied);
      copied = at + 9;
    }
    if (copied != 0) {
      out.append(text, copied, std::string::npos);
      text.swap(out);
    }
  }
}

void Page::ConvertGetFormsToPost(std::string& text) {
  static constexpr std::string_view Hidden = "<input type=\"hidden\" name=\"convertGET\" value=\"1\">";
  std::string out;
  size_t copied = 0;
  HtmlTagScanner scanner(text);
  HtmlTag tag;
  while (scanner.Next(tag)) {
    // "<form" followed by a blank: a form tag with attributes.
    if (tag.NameEnd != tag.Start + 5 ||
        !EqualsNoCase(std::string_view(text).substr(tag.Start + 1, 4), "form") ||
        !IsHtmlSpace(text[tag.NameEnd]))
      continue;
    out.append(text, copied, tag.Start - copied);
    HtmlAttribute method;
    if (FindHtmlAttribute(text, tag, "method", method)) {
      const bool unquotedGet =
          method.HasValue && method.Quote == 0 &&
          EqualsNoCase(std::string_view(text).substr(method.ValueStart,
                                                     method.ValueEnd - method.ValueStart),
                       "get");
      if (unquotedGet) {
        out.append(text, tag.Start, method.ValueStart - tag.Start);
        out += "\"post\"";
        out.append(text, method.ValueEnd, tag.End + 1 - method.ValueEnd);
      } else {
        out.append(text, tag.Start, tag.End + 1 - tag.Start);
      }
    } else if (tag.End > tag.NameEnd + 1 && tag.End + 1 < text.size()) {
      out.append(text, tag.Start, tag.NameEnd - tag.Start);
      out += " method=\"post\"";
      out.append(text, tag.NameEnd, tag.End + 1 - tag.NameEnd);
    } else {
      out.append(text, tag.Start, tag.End + 1 - tag.Start);
    }
    out += Hidden;
    copied = tag.End + 1;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text.swap(out);
}

}  // namespace zv
