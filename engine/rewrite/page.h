// The page rewriter: one proxied HTML or CSS body rewritten in place so that its links lead
// to the public site (published-site mode) or back through the web-proxy form (web-proxy mode).
//
// The whole job happens in the constructor; the caller destroys the Page right after. Every
// call works on its own data, so any thread may rewrite pages; nothing is shared, no locks.
// Positions in this unit are 0-based byte offsets into the page text, which is UTF-8 while
// it is worked on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

class THTMLParserForReverseProxy;
struct HtmlAttribute;

// Link kinds, by the scheme a link starts with (at its first or, after one leading character
// that cannot begin a scheme, its second character; letter case ignored).
enum LinkKind : int32_t {
  LinkKindPath = 1,    // none of the schemes below: a path, "//host" or another scheme
  LinkKindHttp = 2,    // "http://"
  LinkKindHttps = 3,   // "https://"
  LinkKindFtp = 4,     // "ftp://"
  LinkKindMail = 5,    // "mail://"
  LinkKindGopher = 6,  // "gopher://"
  LinkKindFile = 7,    // "file://"
};
int32_t GetLinkKind(std::string_view link);

// One link handed to a mode's translator.
class Linka {
 public:
  Linka(std::string text, int32_t kind, std::string extraText)
      : linkText(std::move(text)), extra(std::move(extraText)), linkKind(kind) {}
  int32_t GetKind() const { return linkKind; }
  const std::string& GetText() const { return linkText; }

 private:
  std::string linkText;  // the link as found, possibly still quoted
  std::string extra;     // always empty
  int32_t linkKind;
};

// The script blocks of a page text: each "<script" through the ">" of the first "</script>"
// after it, and each one-tag "<script ... src=... />". Blocks may overlap.
class ScriptBlocks {
 public:
  // `lowerText` is the page text with ASCII letters lower-cased.
  explicit ScriptBlocks(std::string_view lowerText);
  ScriptBlocks() = default;
  // A block's start is at or before the position and its end at or after it.
  bool Contains(size_t position) const;
  // As Contains, but a block's first character (its "<") is not inside.
  bool ContainsAfterStart(size_t position) const;

 private:
  static bool InUnion(const std::vector<std::pair<size_t, size_t>>& spans, size_t position);
  std::vector<std::pair<size_t, size_t>> FSpans;          // merged [start, end]
  std::vector<std::pair<size_t, size_t>> FInteriorSpans;  // merged [start + 1, end]
};

// What the connection knows of a published-site request.
struct ReverseProxyPageSettings {
  std::string backEndAddress;  // "host:port" of the back-end server, as its links name it
  std::string otherBackEndAddress;  // another "host:port" its links may name; empty for none
  std::string publicAddress;   // "host:port" under which the client reached the site
  std::string backEndPath;     // the back-end server's base path
  std::string folder;          // public folder of the requested page
  std::string rulePath;        // public path of the URL rule
  bool clientUsesHTTPS = false;
  bool preservePath = false;   // the rule's "PreservePath"
  bool isFilePath = false;     // the rule's "IsFilePath"
};

// What the connection knows of a web-proxy request.
struct WebProxyPageSettings {
  std::string backEndAddress;  // "host:port" of the browsed site
  std::string publicAddress;   // host, port and path of the web-proxy page: "host:port/path"
  std::string browsedScheme;   // "http" or "https": the browsed site's scheme
  std::string toolbarHTML;     // the rule's "WebProxyThroughURLRuleHTML", inserted as it is
  std::string folder;          // folder of the browsed page (see BrowsedPageFolder)
  bool clientUsesHTTPS = false;
  bool RemoveScripts = false;
  bool RemoveCookies = false;
  bool RemoveUserAgent = false;
  bool RemoveReferer = false;
  bool isCSS = false;          // the body is "text/css": no toolbar, no script removal
};

class Page {
 public:
  // Published-site mode. `document` holds the body bytes and receives the rewritten body.
  // An empty `charset` is filled with the one the page declares (possibly still empty); the
  // body is decoded and encoded back with that charset ("windows-1252" when unknown). A body
  // in a charset that does not write ASCII as ASCII (UTF-16, UTF-32, UTF-7) stays unchanged.
  Page(std::string& document, const ReverseProxyPageSettings& settings, std::string& charset);
  // Web-proxy mode. The body is read as UTF-8 unless it starts with a byte-order mark, and is
  // written as UTF-8 without one.
  Page(std::string& document, const WebProxyPageSettings& settings);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Published-site rewriting in one call (the form the connection's response relay uses).
  static void RewriteForReverseProxy(std::string& document,
                                     const ReverseProxyPageSettings& settings,
                                     std::string& charset);

  // Translates one link for this page's mode. `link` is the link as found and receives the
  // translation, without quotes, when there is one; the answer says whether it changed.
  bool TranslateLink(std::string& link, std::string_view unquotedLink) const;
  bool IsWebProxyMode() const { return webProxyMode; }
  // Tests against the script blocks taken before the tag pass.
  bool IsInScriptBlock(size_t position) const { return scriptBlocks.ContainsAfterStart(position); }

  // ---- the steps, public for their tests ----
  // Every line break (CR LF, LF or CR) becomes CR LF and the text ends with one.
  static std::string NormaliseLineBreaks(std::string_view text);
  // The "url=" pass and the "url(" pass over the whole text.
  void RewriteUrlAssignments(std::string& text) const;
  void RewriteCssUrlFunctions(std::string& text) const;
  bool TranslateForReverseProxy(std::string& link, const Linka& linka) const;
  bool TranslateForWebProxy(std::string& link, const Linka& linka) const;
  // Web-proxy mode: the style block after "<head>" and the toolbar after the "<body ...>" tag;
  // nothing where the page has no such tag. Values from the request are HTML-escaped.
  static void InsertBrowseToolbar(std::string& text, bool removeScripts, bool removeCookies,
                                  bool removeUserAgent, bool removeReferer,
                                  std::string_view toolbarHTML, std::string_view addressBoxText);
  static void RemoveScriptElements(std::string& text);
  static void ConvertGetFormsToPost(std::string& text);

 private:
  Page();
  bool TranslateSchemeRelative(std::string& link, std::string_view unquoted) const;
  std::string StripBackEndPath(std::string_view path) const;
  bool IsBackEndAuthority(std::string_view authority) const;
  std::string PublicPathOf(std::string_view path) const;
  std::string WrapForWebProxy(std::string_view address) const;
  bool LeadsToWebProxy(std::string_view text, size_t end) const;
  // The tag pass (page_tags.cpp): the URL-bearing attributes of the tags outside script
  // blocks rewritten through TranslateLink.
  void RewriteTags(std::string& text) const;
  // One tag, "<" through ">", rewritten in place.
  void RewriteTagAttributes(std::string& tag) const;
  // Replaces the attribute's value by its translation in quotation marks. Empty links, links
  // that begin with "#", "javascript:" or "about:" (with more after it) stay as they are.
  void RewriteAttributeValue(std::string& tag, const HtmlAttribute& attribute) const;
  // META refresh: the address after "url=" translated, no quotes added.
  void RewriteRefreshURL(std::string& tag) const;

  bool webProxyMode = false;
  std::unique_ptr<THTMLParserForReverseProxy> parser;
  std::string backEndAddress;
  std::string otherBackEndAddress;
  std::string publicAddress;
  std::string backEndPath;
  std::string browsedScheme;
  std::string folder;
  std::string rulePath;
  bool clientUsesHTTPS = false;
  bool preservePath = false;
  bool isFilePath = false;
  ScriptBlocks scriptBlocks;
};

// A link that names a scheme ("mailto:", "data:", "HTTP:") before any "/", "?" or "#".
bool LinkHasScheme(std::string_view link);
// Web-proxy address encoding: ASCII letters and digits stay, every other byte becomes "%"
// and two upper-case hexadecimal digits.
std::string WebProxyURLEncode(std::string_view text);
// The folder of a browsed address, ending in "/": "http://s/a/b.htm" -> "http://s/a/",
// "http://s" -> "http://s/". A text without "://" is cut after its last "/".
std::string BrowsedPageFolder(std::string_view browsedAddress);
// "/a/./b/../c" -> "/a/c": the dot segments of a path resolved; ".." never climbs above "/".
std::string RemoveDotSegments(std::string_view path);

}  // namespace zv
