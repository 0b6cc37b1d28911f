// Filters of a request and its answer: the request header rules, the URL keywords (on the
// normalised target, so "/c%61sino" is "/casino", and on its path and query decoded), the
// target-site lists (domain before the lookup, country on the very address that will be
// connected to), and the response header rules and content keywords of the target's answer.
//
// Place on the road: the dispatch calls the request's checks before anything is fetched; the
// response relay calls RefuseUpstreamResponse when the target's header is in.
// In: ProcessRequest, JudgeTargetAddress (dispatch.cpp), UpstreamHeaderEnd (response_relay.cpp).
// Out: true/false only; the callers answer 403.
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/path_utils.h"
#include "engine/core/text_utils.h"
#include "engine/mtserver/http_util.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr uint64_t FilterRefreshMs = 1000;

}  // namespace

void ContentProxyClientClass::RefreshFilterCopy() {
  ContentProxyFilters& filters = FPermissions.GetFilters();
  const uint64_t generation = filters.Generation();
  const uint64_t now = Now();
  if (generation == FFilterCopy.Generation && now - FFilterCopy.RefreshTick <= FilterRefreshMs) {
    return;
  }
  FFilterCopy.Values = filters.GetFilterSnapshot();
  FFilterCopy.Generation = generation;
  FFilterCopy.RefreshTick = now;
  const bool inside = IsInsideFilterSchedule(FFilterCopy.Values.Schedule);
  FFilterCopy.URLFilterActive = FFilterCopy.Values.URLFilterOn && inside;
  FFilterCopy.ContentFilterActive = FFilterCopy.Values.ContentFilterOn && inside;
}

bool ContentProxyClientClass::RequestHeaderFiltered() const {
  const RequestHead& head = Head();
  for (size_t i = 0; i < head.LineCount; ++i) {
    if (RequestHeaderLineMatches(head.Lines[i], FSettings.RequestHeaderRules)) return true;
  }
  return false;
}

bool ContentProxyClientClass::URLKeywordFound() const {
  if (!FFilterCopy.URLFilterActive) return false;
  // The "?" is there even without a query: a keyword "?" matches every request.
  const std::string& keywords = FFilterCopy.Values.URLKeywords;
  if (ContainsAnyKeyword(JoinURLPath(FRequest.TargetHost, FPath + "?" + FParams), keywords)) {
    return true;
  }
  // The path is read with its unreserved characters decoded; the target decodes the rest of
  // it, and the query, too: "/free%20money" and "q=c%61sino" are searched as "/free money" and
  // "q=casino" as well.
  if (FPath.find('%') == std::string::npos && FParams.find('%') == std::string::npos) return false;
  return ContainsAnyKeyword(
      JoinURLPath(FRequest.TargetHost, UrlDecode(FPath) + "?" + UrlDecode(FParams)), keywords);
}

bool ContentProxyClientClass::CheckTargetFilters() {
  if (!FFilterCopy.Values.TargetDomainOn) return true;
  ContentProxyFilters& filters = FPermissions.GetFilters();
  if (FRequest.HostCounts) return filters.CheckTargetDomain(FRequest.TargetHost);
  // A diverted request whose Host name is not its destination's: an allow list cannot know what
  // is reached; a deny list refuses the name and the address alike.
  if (filters.GetFilterDomainListMode() == 0) return false;
  return filters.CheckTargetDomain(FRequest.TargetHost) &&
         filters.CheckTargetDomain(FRequest.Destination);
}

bool ContentProxyClientClass::TargetCountryAllowed(const std::string& address) {
  // Looked up on the address itself, also for a name not yet in the DNS cache.
  if (!FFilterCopy.Values.TargetCountryOn) return true;
  return FPermissions.GetFilters().CheckTargetCountry(FPermissions.LookupTargetCountryName(address),
                                                      address);
}

bool ContentProxyClientClass::RefuseUpstreamResponse() {
  const platform::HttpHeaderLines& rcvd = FUpstreamClient->RcvdHeader();
  for (size_t i = 1; i < rcvd.size(); ++i) {
    if (ResponseHeaderLineMatches(rcvd[i], FSettings.ResponseHeaderRules)) return true;
  }
  return false;
}

bool ContentProxyClientClass::RefusesStoredHeader(const std::string& header) const {
  if (FSettings.ResponseHeaderRules.empty()) return false;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find("\r\n", start);
    if (end == std::string::npos) end = header.size();
    if (ResponseHeaderLineMatches(std::string_view(header).substr(start, end - start),
                                  FSettings.ResponseHeaderRules)) {
      return true;
    }
    start = end + 2;
  }
  return false;
}

}  // namespace zv
