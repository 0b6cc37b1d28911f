// The administration commands of a content proxy's general options, cache options, compression
// rules and error pages: GET_CPROXY_OPTIONS, SET_CPROXY_SERVER_OPTIONS,
// GET/SET_CPROXY_CACHE_OPTIONS, GET/SET_CPROXY_COMPRESSION_TYPES, GET/SET_CPROXY_ERROR_PAGES.
//
// SET_CPROXY_CACHE_OPTIONS also removes every stored object of the proxy (its copies may have been
// stored under other rules). A list that holds a line break is refused whole.
//
// SET_CPROXY_SERVER_OPTIONS refuses the whole command (`result` "false", nothing stored, the
// reason logged) when a field it uses cannot be taken (site_command_fields.h): the address is
// neither "" nor a dotted IPv4 address, a port or the transparent port lies outside 1..65535,
// the network or mask is neither "" nor a dotted address, or the connection limit
// is above 4800; so is transparent mode (proxyMode 1) on a loopback address, which the client
// network cannot reach. The transparent port, network and mask are stored as sent, an empty one
// standing for its default (port 80, the machine's first address, mask 255.255.255.0) where
// the redirection rule is made. It does not use the two cache fields its request carries. The
// transparent-mode values change the packet redirector's rule at once (the old rule out, the new
// one in); a rule the driver refuses answers "false" and puts the old values and rule back. The
// listener's values take effect at its next start. Every SET saves at once; a failed save puts
// the old values back, logs why and answers "false" (SET_CPROXY_CACHE_OPTIONS then removes no
// stored object either).
//
// Threads: the service thread.
#include <limits>

#include "engine/admin/site_command_fields.h"
#include "engine/content_proxy/content_proxy.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/content_proxy/content_proxy_thread.h"
#include "engine/service/proxy_cache_part.h"
#include "engine/service/server_container.h"
#include "engine/service/content_proxy_commands.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

constexpr int32_t kMaxConnectionLimit = 4800;

// proxyMode: a forward proxy, or a transparent one the packet redirector sends traffic to.
constexpr int32_t kForwardProxy = 0;
constexpr int32_t kTransparentProxy = 1;

void GetOptions(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  const ContentProxySettings& p = proxy.Settings;
  const ContentProxyGeneralValues g = proxy.Permissions().GetGeneralValues();
  QBData& r = call.Reply;
  const auto num = [&r](std::string_view field, int64_t value) {
    r.SetValue(field, platform::IntToStr(value));
  };
  r.SetValue(qbw::ip, p.UserSetHTTPServerIP);
  r.SetValue(qbw::listeningPort, platform::UIntToStr(p.WebServerPort));
  r.SetValue(qbw::connectionLimit,
             platform::UIntToStr(static_cast<uint32_t>(p.WebServerConnections65)));
  r.SetValue(qbw::keepAliveEnabled, BoolWord(g.KeepAlive.KeepAliveEnabled));
  num(qbw::keepAliveTimeout, g.KeepAlive.KeepAliveTimeout);
  num(qbw::keepAliveMaxRequests, g.KeepAlive.KeepAliveMaxRequests);
  num(qbw::clientsPerThread, p.ClientsPerThread);
  num(qbw::maxThreadsPooled, p.MaxThreadsPooled);
  num(qbw::requestTimeout, g.KeepAlive.RequestTimeout);
  num(qbw::bandwidthLimit, g.Bandwidth);
  num(qbw::ulbwLimit, g.ULBWLimit);
  num(qbw::dlbwLimit, g.DLBWLimit);
  num(qbw::connectionsPerIP, g.ConnectionsPerIP);
  num(qbw::requestSizeLimit, g.MaxRequestSize);
  num(qbw::serverStringMode, g.ServerStringMode);
  r.SetValue(qbw::requestTotalTime,
             platform::UIntToStr(static_cast<uint32_t>(g.KeepAlive.RequestTotalTime)));
  num(qbw::clientTransferTimeout, g.KeepAlive.TransferTimeout);
  num(qbw::serverTransferTimeout, g.KeepAlive.ServerTransferTimeout);
  const TransparentProxySettings t = proxy.Permissions().GetTransparentProxySettings();
  num(qbw::proxyMode, t.ProxyMode);
  r.SetValue(qbw::transparentRedirectionPort, t.RedirectionPort);
  r.SetValue(qbw::transparentNetworkIP, t.NetworkIP);
  r.SetValue(qbw::transparentNetworkMask, t.NetworkMask);
  num(qbw::TCPWindowSize, p.TCPWindowSize);
  num(qbw::sendBufferSize, p.SendBufferSize);
  num(qbw::receiveBufferSize, p.ReceiveBufferSize);
  num(qbw::sendBulkSize, p.SendBulkSize);
}

void SetServerOptions(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  const QBData& q = call.Request;
  ContentProxySettings p = proxy.Settings;
  ContentProxyGeneralValues g = proxy.Permissions().GetGeneralValues();
  const std::string ip = ReadAddress(q, qbw::ip);
  const int32_t port = ReadPort(q, qbw::listeningPort, 8080);
  const int32_t limit = ReadUnsigned32(q, qbw::connectionLimit, 1000);
  if (limit > kMaxConnectionLimit) {
    throw FieldRefused(qbw::connectionLimit, q.GetValue(qbw::connectionLimit), "above 4800");
  }
  TransparentProxySettings t;
  t.ProxyMode = ReadMode(q, qbw::proxyMode, 0, kForwardProxy, kTransparentProxy);
  // Stored as sent; empty stands for the default where the redirection rule is made.
  ReadPort(q, qbw::transparentRedirectionPort, 0);
  t.RedirectionPort = q.GetValue(qbw::transparentRedirectionPort);
  t.NetworkIP = ReadAddress(q, qbw::transparentNetworkIP);
  t.NetworkMask = ReadAddress(q, qbw::transparentNetworkMask);
  if (t.ProxyMode == kTransparentProxy && IsLoopbackListenAddress(ip)) {
    call.Refuse("transparent mode needs a listening address the client network reaches, not " + ip);
    return;
  }
  p.UserSetHTTPServerIP = ip;
  p.WebServerPort = static_cast<uint16_t>(port);
  p.WebServerConnections65 = limit;
  ReadListenerSizes(q, p);
  ReadKeepAlive(q, g.KeepAlive);
  g.Bandwidth = ReadUnsigned64(q, qbw::bandwidthLimit, 0);
  g.ULBWLimit = ReadUnsigned64(q, qbw::ulbwLimit, 0);
  g.DLBWLimit = ReadUnsigned64(q, qbw::dlbwLimit, 0);
  g.ConnectionsPerIP = ReadUnsigned(q, qbw::connectionsPerIP, 0);
  g.MaxRequestSize = ReadUnsigned(q, qbw::requestSizeLimit, 32768);
  g.ServerStringMode = ReadInt(q, qbw::serverStringMode, 0);  // other values: none

  ContentProxyPermissions& store = proxy.Permissions();
  const ContentProxySettings oldProxy = proxy.Settings;
  const ContentProxyGeneralValues oldGeneral = store.GetGeneralValues();
  const TransparentProxySettings oldTransparent = store.GetTransparentProxySettings();
  const auto restore = [&] {
    proxy.Settings = oldProxy;
    store.SetGeneralValues(oldGeneral);
    store.SetListenEndpoint(oldProxy.UserSetHTTPServerIP, oldProxy.WebServerPort);
    store.SetTransparentProxySettings(oldTransparent);  // the old rule back in
  };
  proxy.Settings = p;
  store.SetGeneralValues(g);
  store.SetListenEndpoint(p.UserSetHTTPServerIP, p.WebServerPort);
  if (!store.SetTransparentProxySettings(t)) {
    restore();
    call.Refuse("the packet redirector did not take the transparent-proxy rule");
    return;
  }
  if (!call.Save(proxy)) {
    restore();
    call.Refuse(NotSavedReason(call.Request));
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetCacheOptions(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  ContentProxyPermissions& store = proxy.Permissions();
  CacheBehaviourSettings& cache = store.GetCacheSettings();
  QBData& r = call.Reply;
  r.SetValue(qbw::cacheExceptionsExtensions, store.GetCompressionSettings().GetCacheExceptionExtensions());
  r.SetValue(qbw::serveStaleCache, BoolWord(store.GetGeneralValues().ServeStaleCacheFile));
  r.SetValue(qbw::enableRAMCache, BoolWord(cache.GetRAMCacheEnabled()));
  r.SetValue(qbw::enableDiskCache, BoolWord(cache.GetDiskCacheEnabled()));
  r.SetValue(qbw::cacheWaitTimeout,
             platform::UIntToStr(static_cast<uint32_t>(cache.GetCacheWaitTimeout())));
  bool override = false, preserve = false;
  std::vector<std::string> types, seconds;
  cache.GetVerifyFrequencySettings(override, preserve, types, seconds);
  r.SetValue(qbw::overrideServerFrequency, BoolWord(override));
  r.SetValue(qbw::cachePreserveExpiresHeader, BoolWord(preserve));
  r.SetValue(qbw::verifyFrequencyExtensions, platform::CommaTextOf(types));
  r.SetValue(qbw::frequencyLevels, platform::CommaTextOf(seconds));
}

void SetCacheOptions(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  ContentProxyPermissions& store = proxy.Permissions();
  CacheBehaviourSettings& cache = store.GetCacheSettings();
  const QBData& q = call.Request;
  const std::vector<std::string> types = platform::ParseCommaText(q.GetValue(qbw::verifyFrequencyExtensions));
  const std::vector<std::string> seconds = ReadVerifyPeriods(q);
  std::vector<std::string> texts = {q.GetValue(qbw::cacheExceptionsExtensions)};
  texts.insert(texts.end(), types.begin(), types.end());
  texts.insert(texts.end(), seconds.begin(), seconds.end());
  for (const std::string& text : texts) {
    if (!platform::TMemIniFile::IsStorableValue(text)) {
      call.Refuse("a list holds a line break or control character");
      return;
    }
  }
  const bool serveStale = ReadBool(q, qbw::serveStaleCache);
  const bool ram = ReadBool(q, qbw::enableRAMCache);
  const bool disk = ReadBool(q, qbw::enableDiskCache);
  const int32_t waitTimeout = ReadUnsigned32(q, qbw::cacheWaitTimeout, 2000);
  const bool override = ReadBool(q, qbw::overrideServerFrequency);
  const bool preserveExpires = ReadBool(q, qbw::cachePreserveExpiresHeader);
  CompressionSettings& compression = store.GetCompressionSettings();
  const std::string exceptionsBefore = compression.GetCacheExceptionExtensions();
  const ContentProxyGeneralValues generalBefore = store.GetGeneralValues();
  const bool ramBefore = cache.GetRAMCacheEnabled();
  const bool diskBefore = cache.GetDiskCacheEnabled();
  const int32_t waitBefore = cache.GetCacheWaitTimeout();
  bool overrideBefore = false, preserveBefore = false;
  std::vector<std::string> typesBefore, secondsBefore;
  cache.GetVerifyFrequencySettings(overrideBefore, preserveBefore, typesBefore, secondsBefore);
  compression.SetCacheExceptionExtensions(texts.front());
  ContentProxyGeneralValues general = generalBefore;
  general.ServeStaleCacheFile = serveStale;
  store.SetGeneralValues(general);
  cache.SetRAMCacheEnabled(ram);
  cache.SetDiskCacheEnabled(disk);
  cache.SetCacheWaitTimeout(waitTimeout);
  cache.SetVerifyFrequencySettings(override, preserveExpires, types, seconds);
  if (!call.Save(proxy)) {
    compression.SetCacheExceptionExtensions(exceptionsBefore);
    store.SetGeneralValues(generalBefore);
    cache.SetRAMCacheEnabled(ramBefore);
    cache.SetDiskCacheEnabled(diskBefore);
    cache.SetCacheWaitTimeout(waitBefore);
    cache.SetVerifyFrequencySettings(overrideBefore, preserveBefore, typesBefore, secondsBefore);
    call.Refuse(NotSavedReason(call.Request));
    return;
  }
  if (ProxyCache* objects = ProxyCacheOf(call.Container.Cache())) {
    objects->PurgeContentProxySite(q.GetValue(qbw::serverName));
  }
}

// Sizes travel in kilobytes and are stored in bytes.
void GetCompressionTypes(const ContentProxyCall& call) {
  CompressionSettings& compression = call.NeedProxy().Permissions().GetCompressionSettings();
  std::vector<std::string> types, levels;
  compression.GetCompressionTypes(types, levels);
  int64_t minimum = 0, maximum = 0;
  compression.GetCompressionSizeLimits(minimum, maximum);
  call.Reply.SetValue(qbw::compressionExtensions, platform::CommaTextOf(types));
  call.Reply.SetValue(qbw::compressionLevels, platform::CommaTextOf(levels));
  call.Reply.SetValue(qbw::compressionMinSize, platform::IntToStr(minimum / 1024));
  call.Reply.SetValue(qbw::compressionMaxSize, platform::IntToStr(maximum / 1024));
}

void SetCompressionTypes(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  CompressionSettings& compression = proxy.Permissions().GetCompressionSettings();
  const QBData& q = call.Request;
  const std::vector<std::string> types = platform::ParseCommaText(q.GetValue(qbw::compressionExtensions));
  const std::vector<std::string> levels = ReadCompressionLevels(q);
  for (const std::vector<std::string>* list : {&types, &levels}) {
    for (const std::string& item : *list) {
      if (!platform::TMemIniFile::IsStorableValue(item)) {
        call.Refuse("a list holds a line break or control character");
        return;
      }
    }
  }
  // The limits travel in kilobytes and are kept in bytes, 64-bit both ways.
  constexpr int64_t largestKB = std::numeric_limits<int64_t>::max() / 1024;
  const int64_t minimum = ReadUnsigned64(q, qbw::compressionMinSize, 1, largestKB);
  const int64_t maximum = ReadUnsigned64(q, qbw::compressionMaxSize, 2, largestKB);
  std::vector<std::string> typesBefore, levelsBefore;
  compression.GetCompressionTypes(typesBefore, levelsBefore);
  int64_t minimumBefore = 0, maximumBefore = 0;
  compression.GetCompressionSizeLimits(minimumBefore, maximumBefore);
  compression.SetCompressionTypes(types, levels);
  compression.SetCompressionMinSize(minimum * 1024);
  compression.SetCompressionMaxSize(maximum * 1024);
  if (!call.Save(proxy)) {
    compression.SetCompressionTypes(typesBefore, levelsBefore);
    compression.SetCompressionMinSize(minimumBefore);
    compression.SetCompressionMaxSize(maximumBefore);
    call.Refuse(NotSavedReason(call.Request));
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetErrorPages(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  const ContentProxyErrorPages pages = proxy.Permissions().GetErrorPages();
  call.Reply.SetValue(qbw::Error403Page, pages.Page403);
  call.Reply.SetValue(qbw::Error404Page, pages.Page404);
  call.Reply.SetValue(qbw::Error407Page, pages.Page407);
  call.Reply.SetValue(qbw::adminEmail, proxy.Settings.AdminEmailAddress);
}

void SetErrorPages(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  ContentProxyErrorPages pages;
  pages.Page403 = call.Request.GetValue(qbw::Error403Page);
  pages.Page404 = call.Request.GetValue(qbw::Error404Page);
  pages.Page407 = call.Request.GetValue(qbw::Error407Page);
  const std::string mail = call.Request.GetValue(qbw::adminEmail);
  for (const std::string* text :
       std::initializer_list<const std::string*>{&pages.Page403, &pages.Page404, &pages.Page407, &mail}) {
    if (!platform::TMemIniFile::IsStorableValue(*text)) {
      call.Refuse("a value holds a line break or control character");
      return;
    }
  }
  const ContentProxyErrorPages before = proxy.Permissions().GetErrorPages();
  const std::string mailBefore = proxy.Settings.AdminEmailAddress;
  proxy.Permissions().SetErrorPages(pages);
  proxy.Settings.AdminEmailAddress = mail;
  if (!call.Save(proxy)) {
    proxy.Permissions().SetErrorPages(before);
    proxy.Settings.AdminEmailAddress = mailBefore;
    call.Refuse(NotSavedReason(call.Request));
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

}  // namespace

const std::vector<ContentProxyCommandEntry>& ContentProxyOptionCommands() {
  static const std::vector<ContentProxyCommandEntry> commands = {
      {qbw::GET_CPROXY_OPTIONS, GetOptions},
      {qbw::SET_CPROXY_SERVER_OPTIONS, SetServerOptions},
      {qbw::GET_CPROXY_CACHE_OPTIONS, GetCacheOptions},
      {qbw::SET_CPROXY_CACHE_OPTIONS, SetCacheOptions},
      {qbw::GET_CPROXY_COMPRESSION_TYPES, GetCompressionTypes},
      {qbw::SET_CPROXY_COMPRESSION_TYPES, SetCompressionTypes},
      {qbw::GET_CPROXY_ERROR_PAGES, GetErrorPages},
      {qbw::SET_CPROXY_ERROR_PAGES, SetErrorPages},
  };
  return commands;
}

}  // namespace zv
