// Published-site mode of the page rewriter, and what both modes share: link kinds, script
// blocks, line breaks and the "url=" and "url(" passes.
#include "engine/rewrite/page.h"

#include <algorithm>

#include "engine/core/path_utils.h"
#include "engine/core/text_utils.h"
#include "engine/rewrite/charset_codec.h"
#include "engine/rewrite/forward_finder.h"
#include "engine/rewrite/html_parser.h"
#include "engine/rewrite/html_tag.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// The scan stops at the first character a scheme cannot hold, so "mailto:x" has a scheme while
// "a/b:c" stops at "/" and has none.
bool LinkHasScheme(std::string_view link) {
  if (link.empty() || !IsAsciiLetter(link.front())) return false;
  size_t i = 1;
  while (i < link.size() && IsSchemeChar(link[i])) ++i;
  return i < link.size() && link[i] == ':';
}

namespace {

// Where the scheme prefix of a kind 2 or 3 link begins (0 or 1).
size_t SchemePrefixStart(std::string_view link) {
  return HasPrefixNoCase(link, "http") ? 0 : 1;
}

// A CSS name character: one before "url(" makes it part of a longer name.
bool IsCssNameChar(char c) {
  // Bytes from 0x80 up belong to non-ASCII UTF-8 characters, which CSS allows in names.
  return IsSchemeChar(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The authority of "//authority/path...": up to the first "/", "?" or "#".
size_t AuthorityEnd(std::string_view text, size_t from) {
  const size_t end = text.find_first_of("/?#", from);
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

int32_t GetLinkKind(std::string_view link) {
  static constexpr struct {
    std::string_view Prefix;
    int32_t Kind;
  } Prefixes[] = {
      {"http://", LinkKindHttp},   {"https://", LinkKindHttps},   {"ftp://", LinkKindFtp},
      {"gopher://", LinkKindGopher}, {"mail://", LinkKindMail}, {"file://", LinkKindFile},
  };
  // A second-character match is for one leading character such as "=", never a longer scheme.
  const bool mayStartSecond = !link.empty() && !IsSchemeChar(link.front());
  for (const auto& p : Prefixes) {
    if (HasPrefixNoCase(link, p.Prefix)) return p.Kind;
    if (mayStartSecond && HasPrefixNoCase(link.substr(1), p.Prefix)) return p.Kind;
  }
  return LinkKindPath;
}

// ---- script blocks ----

ScriptBlocks::ScriptBlocks(std::string_view lowerText) {
  std::vector<std::pair<size_t, size_t>> blocks;
  ForwardFinder closes(lowerText, "</script>");
  ForwardFinder tagEnds(lowerText, ">");
  ForwardFinder sources(lowerText, "src=");
  for (size_t at = lowerText.find("<script"); at != std::string_view::npos;
       at = lowerText.find("<script", at + 1)) {
    const size_t gt = tagEnds.Next(at);
    if (gt != std::string_view::npos && gt > at && lowerText[gt - 1] == '/') {
      // This entry matters when no "</script>" follows; otherwise the block added below has the
      // same start and covers it.
      if (sources.Next(at) < gt) blocks.emplace_back(at, gt);
    }
    const size_t close = closes.Next(at);
    // "</script>" has nine characters, so close + 8 is the position of its ">". Both ends of a
    // block are inclusive.
    if (close != std::string_view::npos) blocks.emplace_back(at, close + 8);
  }
  // Merging compares each block with the last span only, which works when the starts are in rising
  // order.
  std::sort(blocks.begin(), blocks.end());
  for (const auto& [start, end] : blocks) {
    // Touching blocks are joined as well: [0,20] and [21,40] become [0,40]. The interior spans
    // [1,20] and [22,40] stay apart, because 21 is the "<" of the second block and must not count
    // as inside.
    if (!FSpans.empty() && start <= FSpans.back().second + 1)
      FSpans.back().second = std::max(FSpans.back().second, end);
    else
      FSpans.emplace_back(start, end);
    if (end <= start) continue;
    if (!FInteriorSpans.empty() && start + 1 <= FInteriorSpans.back().second + 1)
      FInteriorSpans.back().second = std::max(FInteriorSpans.back().second, end);
    else
      FInteriorSpans.emplace_back(start + 1, end);
  }
}

// Needs sorted spans that do not overlap. The search finds the first span that starts after the
// position, so the one before it is the only span that can hold the position.
bool ScriptBlocks::InUnion(const std::vector<std::pair<size_t, size_t>>& spans, size_t position) {
  auto it = std::upper_bound(spans.begin(), spans.end(), position,
                             [](size_t p, const std::pair<size_t, size_t>& s) { return p < s.first; });
  if (it == spans.begin()) return false;
  --it;
  return position >= it->first && position <= it->second;
}

bool ScriptBlocks::Contains(size_t position) const {
  return InUnion(FSpans, position);
}

bool ScriptBlocks::ContainsAfterStart(size_t position) const {
  return InUnion(FInteriorSpans, position);
}

// ---- construction ----

Page::Page() : parser(std::make_unique<THTMLParserForReverseProxy>()) {}

Page::~Page() = default;

Page::Page(std::string& document, const ReverseProxyPageSettings& settings, std::string& charset)
    : Page() {
  webProxyMode = false;
  backEndAddress = settings.backEndAddress;
  otherBackEndAddress = settings.otherBackEndAddress;
  publicAddress = settings.publicAddress;
  backEndPath = settings.backEndPath;
  folder = settings.folder;
  rulePath = settings.rulePath;
  clientUsesHTTPS = settings.clientUsesHTTPS;
  preservePath = settings.preservePath;
  isFilePath = settings.isFilePath;

  if (charset.empty()) {
    // The markup is ASCII in every charset the rewriter edits, so the raw bytes will do.
    parser->text.swap(document);
    // The body is lent to the parser by swapping, which avoids a copy. FindMetaCharset leaves the
    // text unchanged, so the second swap hands back the same bytes.
    parser->FindMetaCharset();
    parser->text.swap(document);
    charset = parser->charset;
  }
  const CharsetCodec codec(charset);
  // Nothing has been written to the document yet, so leaving here keeps the body byte for byte.
  if (!codec.IsAsciiCompatible()) return;

  std::string& text = parser->text;
  text = NormaliseLineBreaks(codec.Decode(document));
  // These positions refer to the text after its line breaks are normalised and before the tag pass
  // changes lengths. The two passes after the tag pass therefore work out script blocks of their
  // own from the text they receive.
  scriptBlocks = ScriptBlocks(AsciiLower(text));
  RewriteTags(text);
  RewriteUrlAssignments(text);
  RewriteCssUrlFunctions(text);
  document = codec.Encode(text);
  text.clear();
}

void Page::RewriteForReverseProxy(std::string& document, const ReverseProxyPageSettings& settings,
                                  std::string& charset) {
  const Page page(document, settings, charset);
}

std::string Page::NormaliseLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  size_t lineStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    out.append(text, lineStart, i - lineStart);
    out += "\r\n";
    // CR LF is one break: the LF is skipped here, or it would add an empty line. "a\rb\n" becomes
    // "a\r\nb\r\n".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lineStart = i + 1;
  }
  // Only a last line without a break gets one added; a text that already ends in a break gains
  // nothing, and an empty text stays empty.
  if (lineStart < text.size()) {
    out.append(text, lineStart, std::string_view::npos);
    out += "\r\n";
  }
  return out;
}

// ---- link translation ----

bool Page::TranslateLink(std::string& link, std::string_view unquotedLink) const {
  // TranslateForReverseProxy reads the first character of a path link, so empty links must end
  // here.
  if (unquotedLink.empty()) return false;
  // The kind comes from the unquoted link, while the text handed on may still carry its quotes;
  // the published-site translator removes them itself.
  const Linka linka(link, GetLinkKind(unquotedLink), std::string());
  return webProxyMode ? TranslateForWebProxy(link, linka) : TranslateForReverseProxy(link, linka);
}

// Takes the back end's base path off the front of a path, ignoring letter case. A path outside the
// base path comes back unchanged.
std::string Page::StripBackEndPath(std::string_view path) const {
  // The base path itself is the top of the public path.
  if (backEndPath.size() > 1 && backEndPath.back() == '/' && platform::SameText(path, backEndPath))
    return "/";
  // The length test also guarantees that the character after the prefix, read below, exists.
  if (backEndPath.empty() || backEndPath == "/" || backEndPath.size() >= path.size() ||
      !HasPrefixNoCase(path, backEndPath))
    return std::string(path);
  // Only whole path segments: "/app" is not the beginning of "/application".
  const char next = path[backEndPath.size()];
  if (backEndPath.back() != '/' && next != '/' && next != '?' && next != '#')
    return std::string(path);
  // The slash goes with the prefix when the base path ends in one: from "/app/x", base "/app"
  // leaves "/x" and base "/app/" leaves "x".
  return std::string(path.substr(backEndPath.size()));
}

// Absolute links are translated only when they name the back end, path links by the rule's
// switches. On false, `link` is left as it was.
bool Page::TranslateForReverseProxy(std::string& link, const Linka& linka) const {
  std::string unquoted = linka.GetText();
  UnquoteText(unquoted);
  const std::string_view u = unquoted;
  const int32_t kind = linka.GetKind();

  if (kind == LinkKindHttp || kind == LinkKindHttps) {
    if (u.size() <= 7) return false;
    const size_t authorityStart = SchemePrefixStart(u) + (kind == LinkKindHttp ? 7 : 8);
    const size_t authorityEnd = AuthorityEnd(u, authorityStart);
    std::string authority(u.substr(authorityStart, authorityEnd - authorityStart));
    // The back-end address is "host:port", so a link without a port gets its scheme's default
    // before the comparison.
    if (authority.find(':') == std::string::npos)
      authority += kind == LinkKindHttp ? ":80" : ":443";
    if (!IsBackEndAuthority(authority)) return false;
    link = (clientUsesHTTPS ? "https://" : "http://") +
           JoinURLPath(publicAddress, PublicPathOf(u.substr(authorityEnd)));
    return true;
  }
  if (kind != LinkKindPath) return false;
  // Must come before the path tests below, which would take the leading "/" for a path on the same
  // host.
  if (u.starts_with("//")) return TranslateSchemeRelative(link, u);
  // Other schemes (mailto:, data:, tel:, javascript:), and links that stay on the same page.
  if (LinkHasScheme(u) || u.front() == '#' || u.front() == '?') return false;
  if (u.starts_with("./") || u.starts_with("../") || preservePath) return false;
  // A relative link is placed under the page's public folder; without a folder there is nothing to
  // join it to.
  if (u.front() != '/' && folder.empty()) return false;
  const std::string stripped = StripBackEndPath(u);
  std::string result;
  if (isFilePath) result = stripped;
  else if (u.front() == '/') result = JoinURLPath(rulePath, stripped);
  else result = JoinURLPath(folder, stripped);
  // An unchanged link answers false, so the callers keep the text they found.
  if (result == u) return false;
  link = result;
  return true;
}

// "//host:port/path" of the back end becomes "//public/path"; other hosts stay.
bool Page::TranslateSchemeRelative(std::string& link, std::string_view u) const {
  const size_t authorityEnd = AuthorityEnd(u, 2);
  const std::string authority(u.substr(2, authorityEnd - 2));
  // A scheme-relative link does not tell which default port applies, so without a port both are
  // tried: "//host/a" matches a back end at "host:80" or "host:443".
  const bool backEnd = authority.find(':') != std::string::npos
                           ? IsBackEndAuthority(authority)
                           : IsBackEndAuthority(authority + ":80") ||
                                 IsBackEndAuthority(authority + ":443");
  if (!backEnd) return false;
  link = "//" + JoinURLPath(publicAddress, PublicPathOf(u.substr(authorityEnd)));
  return true;
}

// "host:port" of a link against the back end's; "127.0.0.1" stands for "localhost".
bool Page::IsBackEndAuthority(std::string_view authority) const {
  return platform::SameText(authority, backEndAddress) ||
         (HasPrefixNoCase(backEndAddress, "localhost:") &&
          authority == "127.0.0.1" + backEndAddress.substr(9)) ||
         (!otherBackEndAddress.empty() && platform::SameText(authority, otherBackEndAddress));
}

// The public path of a back-end link's path, by the rule's path switches.
std::string Page::PublicPathOf(std::string_view path) const {
  if (preservePath) return std::string(path);
  if (isFilePath) return StripBackEndPath(path);
  return JoinURLPath(rulePath, StripBackEndPath(path));
}

// ---- the "url=" and "url(" passes ----

void Page::RewriteUrlAssignments(std::string& text) const {
  const std::string lower = AsciiLower(text);
  const ScriptBlocks blocks(lower);
  // The value ends before the nearest quote, apostrophe, blank, line break or ">".
  static constexpr std::string_view Terminators = "'\" \t\r\n\f<>";
  std::string out;
  size_t copied = 0;
  size_t at = lower.find("url=");
  size_t tokenLength = 4;
  while (at != std::string::npos) {
    const size_t start = at + tokenLength;
    const size_t end = lower.find_first_of(Terminators, start);
    // No terminator ahead also means no blank, so no later " url=" can exist and the pass may
    // stop.
    if (end == std::string::npos) break;
    if (end > start && !blocks.Contains(start) && !LeadsToWebProxy(text, at)) {
      const std::string value = platform::Trim(std::string_view(text).substr(start, end - start));
      std::string link = value;
      if (TranslateLink(link, value)) {
        out.append(text, copied, start - copied);
        out += link;
        copied = end;
      }
    }
    // The first search takes "url=" anywhere; the later ones want a blank before it, hence the
    // token length of 5. A value cannot contain a blank, so the next match never begins before the
    // end of this one.
    at = lower.find(" url=", start);
    tokenLength = 5;
  }
  // A replacement sets `copied` past at least "url=", so zero means that nothing was replaced.
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void Page::RewriteCssUrlFunctions(std::string& text) const {
  const std::string lower = AsciiLower(text);
  const ScriptBlocks blocks(lower);
  ForwardFinder closes(lower, ")");
  std::string out;
  size_t copied = 0;
  bool changed = false;
  // The search resumes no earlier than the ")" of the value just written, so a "url(" inside that
  // value is not handled a second time.
  for (size_t at = lower.find("url("); at != std::string::npos;
       at = lower.find("url(", std::max(at + 4, copied))) {
    // "url(" as a name of its own, not the end of a longer one such as "myurl(".
    if (at > 0 && IsCssNameChar(lower[at - 1])) continue;
    const size_t start = at + 4;
    const size_t close = closes.Next(start);
    // With no ")" after this point, no later "url(" can be closed either.
    if (close == std::string::npos) break;
    if (blocks.Contains(at + 3)) continue;
    const std::string value = platform::Trim(std::string_view(text).substr(start, close - start));
    std::string unquoted = value;
    UnquoteText(unquoted);
    std::string link = value;
    const bool translated = TranslateLink(link, unquoted);
    out.append(text, copied, start - copied);
    // A translation is written without quotes. An untranslated value keeps its quotes but loses
    // the blanks around it: url( "b.png" ) becomes url("b.png"). That is why `changed` is set in
    // both cases.
    out += translated ? link : value;
    // Copying goes on from the ")" itself, so it comes out with the next piece of text.
    copied = close;
    changed = true;
  }
  if (!changed) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

}  // namespace zv
