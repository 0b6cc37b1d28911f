// The page hand-off: an HTML or CSS page of a rule with link and content translation, buffered
// whole by the relay, has its links to the back end rewritten to the public site before it is
// compressed and sent. In web-proxy mode the page goes to the web-proxy rewriter instead.
//
// Place on the road: at the end of the back end's body, between the relay's buffer and the
// compression (relay.cpp). In: the buffered body. Out: the rewritten body in the same buffer.
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/rewrite/page.h"

namespace zv {

std::string ReverseProxyClientClass::PublicSiteAddress() const {
  const std::string& publicPort = FSite.Secure == 1 ? FSite.HTTPSPortText : FSite.HTTPPortText;
  const bool defaultPort = (FSite.Secure == 1 && publicPort == "443") ||
                           (FSite.Secure != 1 && publicPort == "80");
  return FRequest->PublicHost + (defaultPort ? "" : ":" + publicPort);
}

void ReverseProxyClientClass::RewriteBufferedPage() {
  if (FWebProxy->Mode) {
    RunWebProxyPageRewriter();  // web_proxy_mode.cpp
    return;
  }
  ReverseProxyPageSettings settings;
  const std::string backEndPort = !FBackend.Port.empty()
                                      ? FBackend.Port.str()
                                      : std::string(FBackend.Scheme == "https" ? "443" : "80");
  // A back end named by its address may write its links with the host name the client asked
  // for and its own port (it is sent that name when the rule preserves it), or with its
  // address: both lead back to the public site.
  settings.backEndAddress = FBackend.Host + ":" + backEndPort;
  if (FBackend.HostIsIP && !FRequestHost.empty()) {
    settings.backEndAddress = FRequestHost + ":" + backEndPort;
    settings.otherBackEndAddress = FBackend.Host + ":" + backEndPort;
  }
  settings.publicAddress = PublicSiteAddress();
  settings.backEndPath = FBackend.Path.empty() ? "/" : FBackend.Path.str();
  const std::size_t slash = FPath.rfind('/');
  settings.folder = slash == std::string::npos ? "/" : FPath.substr(0, slash + 1);
  settings.rulePath = FRequest->RuleCookiePath.empty() ? "/" : FRequest->RuleCookiePath;
  settings.clientUsesHTTPS = FSite.Secure == 1;
  settings.preservePath = FRuleSnapshot.PreservePath;
  settings.isFilePath = FRuleSnapshot.IsFilePath;
  // The charset the back end's Content-Type names; empty lets the page's own declaration count.
  std::string charset = FAnswer->Charset;
  Page::RewriteForReverseProxy(FAnswer->Buffer, settings, charset);
}

}  // namespace zv
