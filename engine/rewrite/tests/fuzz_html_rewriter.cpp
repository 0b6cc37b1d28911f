// Proxied pages are outside input: rewrite arbitrary bytes in both modes, as HTML and as CSS,
// with and without a charset.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/rewrite/page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool flag = size > 0 && (data[0] & 1);

  zv::ReverseProxyPageSettings site;
  site.backEndAddress = "h:80";
  site.publicAddress = "w:8080";
  site.backEndPath = "/app/";
  site.folder = flag ? "/pub/d" : "";
  site.rulePath = "/pub/";
  site.preservePath = size > 1 && (data[1] & 1);
  site.isFilePath = size > 1 && (data[1] & 2);
  std::string body = input;
  std::string charset = flag ? "" : "windows-1252";
  zv::Page::RewriteForReverseProxy(body, site, charset);

  zv::WebProxyPageSettings proxy;
  proxy.backEndAddress = "h:80";
  proxy.publicAddress = "p:8000/browse";
  proxy.browsedScheme = "http";
  proxy.toolbarHTML = "<b>t</b>";
  proxy.folder = "http://h/d/";
  proxy.RemoveScripts = flag;
  proxy.isCSS = size > 2 && (data[2] & 1);
  body = input;
  const zv::Page page(body, proxy);
  return 0;
}
