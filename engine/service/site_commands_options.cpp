// Site option commands: the listener values (address, ports, limits, socket sizes), fail-over,
// keep-alive and time-outs, translation, cache behaviour, compression, error pages, the anti
// hot-link check and the header rewrite rules. Listener values take effect when the listener is
// next started (RESTART_RPROXY_SERVER).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/admin/site_command_fields.h"
#include "engine/core/path_utils.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/site_command_call.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Highest connection limit SetOptions accepts, inclusive: 4800 is taken, 4801 leaves the stored
// limit as it was. The command still goes through and answers true, so a client learns of the
// ignored value only by reading the options back.
constexpr int32_t kMaxConnectionLimit = 4800;
// Typed as 64 bits so that sizes are multiplied in 64 bits. 3000000 kB is 3072000000 bytes, which
// is more than a 32-bit signed integer can hold.
constexpr int64_t kBytesPerKB = 1024;


// Takes 64 bits, so the 16-bit and 32-bit settings widen without loss before they are formatted.
std::string Int(int64_t value) { return platform::IntToStr(value); }
// For settings held in a signed 32-bit field but shown to clients as unsigned. The cast keeps the
// bit pattern, so a stored -1 is sent as 4294967295; going through Int instead would send "-1".
std::string Unsigned(int32_t value) { return platform::UIntToStr(static_cast<uint32_t>(value)); }

// Shorthand for reading one on/off field of the request. The setters below call it before
// registering their undo or within the setter call itself; it touches no site state.
bool Flag(const SiteCall& call, std::string_view field) { return ReadBool(call.Request, field); }

// ---- general options ----

void GetOptions(const SiteCall& call) {
  // The reply draws on two places: the listener's values come from site.Settings and the rest from
  // the permissions store. The fields that SetOptions reads by name are filled in here under the
  // same names, so a new option needs a line in both.
  ReverseProxy& site = call.NeedSite();
  ReverseProxyPermissions& store = site.Permissions();
  QBData& reply = call.Reply;
  // A reference to the live settings, not a copy. It shows what is configured, which can differ
  // from what a running listener uses until its next start.
  const ListenerSettings& s = site.Settings;
  reply.SetValue(qbw::ip, s.UserSetHTTPServerIP);
  reply.SetValue(qbw::listeningPort, Int(s.WebServerPort));
  reply.SetValue(qbw::secureServerPort, Int(s.SecureWebServerPort));
  reply.SetValue(qbw::connectionLimit, Unsigned(s.WebServerConnections65));
  // The getter reports through reference arguments, so the three values are set to zero first and
  // are never sent uninitialised.
  int32_t failTimes = 0, resetPeriod = 0, pingLimit = 0;
  store.GetServerFailoverSettings(failTimes, resetPeriod, pingLimit);
  reply.SetValue(qbw::maxFailTimes, Unsigned(failTimes));
  reply.SetValue(qbw::failureResetPeriod, Unsigned(resetPeriod));
  reply.SetValue(qbw::maxPreferredPingLimit, Unsigned(pingLimit));
  reply.SetValue(qbw::URLTranslate, BoolWord(store.GetAbsoluteURLTranslation()));
  reply.SetValue(qbw::translateContent, BoolWord(store.GetContentTranslation()));
  reply.SetValue(qbw::persistentCookie, BoolWord(store.GetPersistentCookies()));
  // Fetched once as a struct, so the seven fields below come from the same read.
  const KeepAliveSettings k = store.GetKeepAliveAndTimeoutSettings();
  reply.SetValue(qbw::keepAliveEnabled, BoolWord(k.KeepAliveEnabled));
  reply.SetValue(qbw::keepAliveTimeout, Int(k.KeepAliveTimeout));
  reply.SetValue(qbw::requestTimeout, Int(k.RequestTimeout));
  reply.SetValue(qbw::keepAliveMaxRequests, Int(k.KeepAliveMaxRequests));
  reply.SetValue(qbw::requestTotalTime, Unsigned(k.RequestTotalTime));
  reply.SetValue(qbw::clientTransferTimeout, Int(k.TransferTimeout));
  reply.SetValue(qbw::serverTransferTimeout, Int(k.ServerTransferTimeout));
  // Plain numbers from the store. The mode values go out as numbers too, not as words, and
  // SetOptions reads them back the same way.
  reply.SetValue(qbw::requestSizeLimit, Int(store.GetMaxRequestSize()));
  reply.SetValue(qbw::XClientCountryMode, Int(store.GetXClientCountryHeaderMode()));
  reply.SetValue(qbw::serverStringMode, Int(store.GetServerStringMode()));
  reply.SetValue(qbw::accept500AsError, BoolWord(store.GetAccept500AsError()));
  // Back to the listener's own values. SetOptions has no line for these by name; it hands the
  // request and the settings to ReadListenerSizes.
  reply.SetValue(qbw::clientsPerThread, Int(s.ClientsPerThread));
  reply.SetValue(qbw::maxThreadsPooled, Int(s.MaxThreadsPooled));
  reply.SetValue(qbw::TCPWindowSize, Int(s.TCPWindowSize));
  reply.SetValue(qbw::receiveBufferSize, Int(s.ReceiveBufferSize));
  reply.SetValue(qbw::sendBufferSize, Int(s.SendBufferSize));
  reply.SetValue(qbw::sendBulkSize, Int(s.SendBulkSize));
}

// What SET_RPROXY_SERVER_OPTIONS sets: the listener's values and the store's options.
struct SiteOptions {
  // The whole settings struct, including members that the command does not set. That is what lets
  // SetOptionsOf assign it back in one step without losing them.
  ListenerSettings Listener;
  // The defaults here are placeholders only: OptionsOf overwrites them from the store. An option
  // added to this struct must also be added to OptionsOf and SetOptionsOf, otherwise saving or
  // undoing would write the placeholder over the real value.
  int32_t FailTimes = 0, FailurePeriod = 0, PingLimit = 0;
  bool URLTranslate = false, TranslateContent = false, PersistentCookies = false;
  // Seven members travel together because the store reads and writes them as one struct.
  KeepAliveSettings KeepAlive;
  int32_t RequestSize = 0, CountryHeader = 0, ServerString = 0;
  bool Accept500 = false;
};

// Takes a full copy of the current options. SetOptions uses it twice over: as the state to go back
// to and as the starting point for the new values. It must run before the first setter, or the
// copy would already hold new values.
SiteOptions OptionsOf(ReverseProxy& site) {
  ReverseProxyPermissions& store = site.Permissions();
  SiteOptions o;
  // Copies the struct, so later edits to the copy do not reach the site until SetOptionsOf assigns
  // it.
  o.Listener = site.Settings;
  store.GetServerFailoverSettings(o.FailTimes, o.FailurePeriod, o.PingLimit);
  o.URLTranslate = store.GetAbsoluteURLTranslation();
  o.TranslateContent = store.GetContentTranslation();
  o.PersistentCookies = store.GetPersistentCookies();
  o.KeepAlive = store.GetKeepAliveAndTimeoutSettings();
  o.RequestSize = store.GetMaxRequestSize();
  o.CountryHeader = store.GetXClientCountryHeaderMode();
  o.ServerString = store.GetServerStringMode();
  o.Accept500 = store.GetAccept500AsError();
  return o;
}

// The exact counterpart of OptionsOf. The same function applies the new options and puts the old
// ones back, so the two directions cannot drift apart as options are added.
void SetOptionsOf(ReverseProxy& site, const SiteOptions& o) {
  ReverseProxyPermissions& store = site.Permissions();
  // Replaces the whole struct, so the caller must pass one that began as a copy of the site's
  // settings. One built from scratch would reset the administrator's mail address, which belongs
  // to SetErrorPages.
  site.Settings = o.Listener;
  store.SetServerFailoverSettings(o.FailTimes, o.FailurePeriod, o.PingLimit);
  store.SetAbsoluteURLTranslation(o.URLTranslate);
  store.SetContentTranslation(o.TranslateContent);
  store.SetPersistentCookies(o.PersistentCookies);
  store.SetKeepAliveAndTimeoutSettings(o.KeepAlive);
  store.SetMaxRequestSize(o.RequestSize);
  store.SetXClientCountryHeaderMode(o.CountryHeader);
  store.SetServerStringMode(o.ServerString);
  store.SetAccept500AsError(o.Accept500);
}

// Every field is read before anything is stored. An empty address means every address; a
// connection limit above the maximum leaves the old one. An address the system cannot listen
// on is reported when the listener next starts.
void SetOptions(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const QBData& q = call.Request;
  // Constant and taken before any change; the undo step below holds its own copy of it.
  const SiteOptions kept = OptionsOf(site);
  // Starting from the current options, not from an empty SiteOptions, keeps values that the
  // request does not replace, such as a connection limit that was out of range or the
  // administrator's mail address.
  SiteOptions o = kept;
  // An alias into o, not a copy. What is written to s reaches the site through o.Listener when
  // SetOptionsOf runs.
  ListenerSettings& s = o.Listener;
  s.UserSetHTTPServerIP = ReadAddress(q, qbw::ip);
  // The cast keeps only the low 16 bits, so ReadPort has to give a value from 0 to 65535; 65536
  // would turn into 0. The same holds for the secure port.
  s.WebServerPort = static_cast<uint16_t>(ReadPort(q, qbw::listeningPort, 80));
  s.SecureWebServerPort = static_cast<uint16_t>(ReadPort(q, qbw::secureServerPort, 443));
  const int32_t limit = ReadUnsigned32(q, qbw::connectionLimit, 1000);
  // No else branch: s.WebServerConnections65 still holds the value copied from the site, and that
  // is what is stored again.
  if (limit <= kMaxConnectionLimit) s.WebServerConnections65 = limit;
  o.FailTimes = ReadUnsigned32(q, qbw::maxFailTimes, 3);
  o.FailurePeriod = ReadUnsigned32(q, qbw::failureResetPeriod, 600);
  o.PingLimit = ReadUnsigned32(q, qbw::maxPreferredPingLimit, 10);
  o.URLTranslate = ReadBool(q, qbw::URLTranslate);
  o.TranslateContent = ReadBool(q, qbw::translateContent);
  o.PersistentCookies = ReadBool(q, qbw::persistentCookie);
  // Reset to the struct's own defaults first, so a member that ReadKeepAlive leaves alone ends up
  // at its default and not at the site's previous value.
  o.KeepAlive = KeepAliveSettings();
  ReadKeepAlive(q, o.KeepAlive);
  o.RequestSize = ReadUnsigned(q, qbw::requestSizeLimit, 32768);
  o.CountryHeader = ReadMode(q, qbw::XClientCountryMode, 0, 0, 2);
  o.ServerString = ReadInt(q, qbw::serverStringMode, 0);  // other values: none
  o.Accept500 = ReadBool(q, qbw::accept500AsError);
  // s refers to o.Listener, so the socket sizes and thread values land in the same struct as the
  // address and ports above.
  ReadListenerSizes(q, s);

  // Registered before SetOptionsOf, so the way back exists before the first change. kept is
  // captured by copy because the local is gone once this function returns; site is a reference to
  // the site object itself.
  call.OnSaveFailed([&site, kept] { SetOptionsOf(site, kept); });
  SetOptionsOf(site, o);
  call.Save(site);
  // Comes after the new options are in force. A cache emptied earlier could be refilled by
  // requests still handled under the old options.
  call.PurgeCache();
  call.Reply.SetValue(qbw::result, qbw::True);
}

// ---- cache ----

void GetCacheOptions(const SiteCall& call) {
  // Reading needs only the store, so NeedStore is enough; the setter asks for the site because
  // Save takes it.
  ReverseProxyPermissions& store = call.NeedStore();
  QBData& reply = call.Reply;
  reply.SetValue(qbw::cacheExceptionsExtensions, store.GetCacheExceptionExtensions());
  reply.SetValue(qbw::serveStaleCache, BoolWord(store.GetServeStaleCacheFile()));
  reply.SetValue(qbw::GoogleAdwordsMode, BoolWord(store.GetGoogleAdwordsMode()));
  reply.SetValue(qbw::enableRAMCache, BoolWord(store.GetRAMCacheEnabled()));
  reply.SetValue(qbw::enableDiskCache, BoolWord(store.GetDiskCacheEnabled()));
  reply.SetValue(qbw::cacheWaitTimeout, Unsigned(store.GetCacheWaitTimeout()));
  // These four values share one getter with reference arguments, and one setter, so they are
  // always read and written together. The two lists leave as comma text, the form SetCacheOptions
  // parses.
  bool override = false, preserve = false;
  std::vector<std::string> types, levels;
  store.GetVerifyFrequencySettings(override, preserve, types, levels);
  reply.SetValue(qbw::overrideServerFrequency, BoolWord(override));
  reply.SetValue(qbw::cachePreserveExpiresHeader, BoolWord(preserve));
  reply.SetValue(qbw::verifyFrequencyExtensions, platform::CommaTextOf(types));
  reply.SetValue(qbw::frequencyLevels, platform::CommaTextOf(levels));
  reply.SetValue(qbw::ignoreRequestNoCache, BoolWord(store.GetIgnoreRequestNoCache()));
}

// Works in three stages: check and read the request, register an undo holding the old values, then
// store, save and purge. A refusal happens in the first stage, where nothing has been changed yet.
void SetCacheOptions(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  ReverseProxyPermissions& store = site.Permissions();
  const std::string exceptions = call.Request.GetValue(qbw::cacheExceptionsExtensions);
  // A value takes one line in an INI file. A line break inside it would end the entry early and
  // turn the remainder into a line of its own.
  if (!platform::TMemIniFile::IsStorableValue(exceptions)) {
    call.Refuse("the extension list holds a line break");
    return;
  }
  const bool serveStale = Flag(call, qbw::serveStaleCache);
  const bool adwords = Flag(call, qbw::GoogleAdwordsMode);
  const bool ram = Flag(call, qbw::enableRAMCache);
  const bool disk = Flag(call, qbw::enableDiskCache);
  const int32_t waitTimeout = ReadUnsigned32(call.Request, qbw::cacheWaitTimeout, 2000);
  const bool override = Flag(call, qbw::overrideServerFrequency);
  const bool preserveExpires = Flag(call, qbw::cachePreserveExpiresHeader);
  const bool ignoreNoCache = Flag(call, qbw::ignoreRequestNoCache);
  // Parsed ahead of the setters, so the reading of the periods is over before the first option
  // changes.
  const std::vector<std::string> periods = ReadVerifyPeriods(call.Request);
  {
    // The block confines the kept values, so the code that stores the new ones below cannot pick
    // up an old one by mistake. Locals are needed because this getter fills reference arguments.
    bool keptOverride = false, keptPreserve = false;
    std::vector<std::string> keptTypes, keptLevels;
    store.GetVerifyFrequencySettings(keptOverride, keptPreserve, keptTypes, keptLevels);
    // The captures with an initialiser are evaluated right here, when the lambda is created, not
    // when it runs. Moving this below the setters would capture the new values and make the undo
    // do nothing. The lists are copied, as their locals end with the block.
    call.OnSaveFailed([&store, keptOverride, keptPreserve, keptTypes, keptLevels,
                       keptExceptions = store.GetCacheExceptionExtensions(),
                       stale = store.GetServeStaleCacheFile(),
                       adwordsMode = store.GetGoogleAdwordsMode(),
                       memory = store.GetRAMCacheEnabled(), onDisk = store.GetDiskCacheEnabled(),
                       wait = store.GetCacheWaitTimeout(),
                       noCache = store.GetIgnoreRequestNoCache()] {
      // Must mirror the setters below: an option stored there but absent here would keep its new
      // value after a failed save.
      store.SetCacheExceptionExtensions(keptExceptions);
      store.SetServeStaleCacheFile(stale);
      store.SetGoogleAdwordsMode(adwordsMode);
      store.SetRAMCacheEnabled(memory);
      store.SetDiskCacheEnabled(onDisk);
      store.SetCacheWaitTimeout(wait);
      store.SetVerifyFrequencySettings(keptOverride, keptPreserve, keptTypes, keptLevels);
      store.SetIgnoreRequestNoCache(noCache);
    });
  }
  store.SetCacheExceptionExtensions(exceptions);
  store.SetServeStaleCacheFile(serveStale);
  store.SetGoogleAdwordsMode(adwords);
  store.SetRAMCacheEnabled(ram);
  store.SetDiskCacheEnabled(disk);
  store.SetCacheWaitTimeout(waitTimeout);
  // One call takes both flags and both lists. The extension list is split from its comma text
  // here, while the periods were read further up.
  store.SetVerifyFrequencySettings(
      override, preserveExpires,
      platform::ParseCommaText(call.Request.GetValue(qbw::verifyFrequencyExtensions)), periods);
  store.SetIgnoreRequestNoCache(ignoreNoCache);
  call.Save(site);
  call.PurgeCache();
}

// Changes one of the options SetOptions also sets and leaves the others alone. Despite its name it
// switches translation off as well, depending on the field sent; whichever of the two commands
// came last decides.
void EnableContentTranslation(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  ReverseProxyPermissions& store = site.Permissions();
  // The initialiser reads the old value before the setter below runs, so the undo holds the state
  // from before this command.
  call.OnSaveFailed([&store, before = store.GetContentTranslation()] {
    store.SetContentTranslation(before);
  });
  store.SetContentTranslation(Flag(call, qbw::translateContent));
  call.Save(site);
  call.PurgeCache();
  // Written last, once Save and the purge have returned.
  call.Reply.SetValue(qbw::result, qbw::True);
}

// ---- compression ----

void GetCompressionTypes(const SiteCall& call) {
  ReverseProxyPermissions& store = call.NeedStore();
  std::vector<std::string> types, levels;
  store.GetCompressionTypes(types, levels);
  int64_t minimum = 0, maximum = 0;
  store.GetCompressionSizeLimits(minimum, maximum);
  call.Reply.SetValue(qbw::compressionExtensions, platform::CommaTextOf(types));
  call.Reply.SetValue(qbw::compressionLevels, platform::CommaTextOf(levels));
  // Integer division drops the remainder: 1536 bytes are shown as 1, and anything below 1024 as 0.
  // Limits stored by SetCompressionTypes are whole multiples of 1024 and come back exactly as they
  // were sent.
  call.Reply.SetValue(qbw::compressionMinSize, Int(minimum / kBytesPerKB));
  call.Reply.SetValue(qbw::compressionMaxSize, Int(maximum / kBytesPerKB));
}

// Sizes travel in kB and are stored in bytes.
void SetCompressionTypes(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  ReverseProxyPermissions& store = site.Permissions();
  // Split before the check because the store receives the single items, and it is those that have
  // to be storable.
  const std::vector<std::string> types =
      platform::ParseCommaText(call.Request.GetValue(qbw::compressionExtensions));
  const std::vector<std::string> levels = ReadCompressionLevels(call.Request);
  for (const std::string& item : types) {
    // One bad item refuses the whole command. The return comes before the undo is registered and
    // before any setter, so the old list and sizes stay in place.
    if (!platform::TMemIniFile::IsStorableValue(item)) {
      call.Refuse("a content type holds a line break");
      return;
    }
  }
  // Still in kB at this point; the conversion happens only in the setter calls below.
  const int64_t minimum = ReadUnsigned(call.Request, qbw::compressionMinSize, 1);
  const int64_t maximum = ReadUnsigned(call.Request, qbw::compressionMaxSize, 200);
  {
    std::vector<std::string> keptTypes, keptLevels;
    store.GetCompressionTypes(keptTypes, keptLevels);
    // These are bytes, as the store gives them, so the undo passes them back without multiplying.
    // Scaling them again would make the old limits 1024 times too large.
    int64_t keptMinimum = 0, keptMaximum = 0;
    store.GetCompressionSizeLimits(keptMinimum, keptMaximum);
    call.OnSaveFailed([&store, keptTypes, keptLevels, keptMinimum, keptMaximum] {
      store.SetCompressionTypes(keptTypes, keptLevels);
      store.SetCompressionMinSize(keptMinimum);
      store.SetCompressionMaxSize(keptMaximum);
    });
  }
  store.SetCompressionTypes(types, levels);
  // A maximum of 200 is stored as 204800 bytes. The product is 64 bits wide because of
  // kBytesPerKB.
  store.SetCompressionMinSize(minimum * kBytesPerKB);
  store.SetCompressionMaxSize(maximum * kBytesPerKB);
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

// ---- error pages ----

void GetErrorPages(const SiteCall& call) {
  // Needs the site as well as the store: the page paths live in the store, the mail address in the
  // site's settings.
  ReverseProxy& site = call.NeedSite();
  ReverseProxyPermissions& store = site.Permissions();
  call.Reply.SetValue(qbw::Error401Page, store.GetError401Page());
  call.Reply.SetValue(qbw::Error403Page, store.GetError403Page());
  call.Reply.SetValue(qbw::Error404Page, store.GetError404Page());
  call.Reply.SetValue(qbw::Error501Page, store.GetError501Page());
  call.Reply.SetValue(qbw::adminEmail, site.Settings.AdminEmailAddress);
}

// An empty path stands for the built-in page; a relative one is taken under the program folder.
void SetErrorPages(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  ReverseProxyPermissions& store = site.Permissions();
  // The five fields are checked in one pass before any is stored, so a bad last field cannot leave
  // the first pages already changed. The refusal names the offending field.
  for (const std::string_view field : {qbw::Error401Page, qbw::Error403Page, qbw::Error404Page,
                                       qbw::Error501Page, qbw::adminEmail}) {
    if (!platform::TMemIniFile::IsStorableValue(call.Request.GetValue(field))) {
      call.Refuse(std::string(field) + " holds a line break");
      return;
    }
  }
  // Applied to the four page fields only. The store is given the resolved path, not the text that
  // was sent.
  const auto page = [&](std::string_view field) {
    return ResolveProgramPath(call.Request.GetValue(field));
  };
  // Captures the site in addition to the store, since the mail address has to be put back in
  // site.Settings. The old values are read now, before the setters below.
  call.OnSaveFailed([&site, &store, p401 = store.GetError401Page(), p403 = store.GetError403Page(),
                     p404 = store.GetError404Page(), p501 = store.GetError501Page(),
                     mail = site.Settings.AdminEmailAddress] {
    store.SetError401Page(p401);
    store.SetError403Page(p403);
    store.SetError404Page(p404);
    store.SetError501Page(p501);
    site.Settings.AdminEmailAddress = mail;
  });
  store.SetError401Page(page(qbw::Error401Page));
  store.SetError403Page(page(qbw::Error403Page));
  store.SetError404Page(page(qbw::Error404Page));
  store.SetError501Page(page(qbw::Error501Page));
  // Stored as sent: it is an address, so it must not go through the path lambda.
  site.Settings.AdminEmailAddress = call.Request.GetValue(qbw::adminEmail);
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

// ---- anti hot-link and header rewriting (an unknown site changes nothing) ----

void GetAntiHotlink(const SiteCall& call) {
  // FindSite can give null, unlike the reference from NeedSite. For an unknown site this handler
  // adds no field to the reply, rather than sending values that would look like real settings.
  ReverseProxy* site = call.FindSite();
  if (site == nullptr) return;
  bool enabled = false;
  std::string extensions, whitelist;
  site->Permissions().GetAntiHotLinkSettings(enabled, extensions, whitelist);
  call.Reply.SetValue(qbw::antiHotlinkEnabled, BoolWord(enabled));
  call.Reply.SetValue(qbw::antiHotlinkExtensions, extensions);
  call.Reply.SetValue(qbw::hotlinkWhitelist, whitelist);
}

// Both lists are read and checked before the store is touched, and the three settings then go in
// through a single call, so the check is never switched on with a half-updated list.
void SetAntiHotlink(const SiteCall& call) {
  ReverseProxy* site = call.FindSite();
  if (site == nullptr) {
    call.Refuse("no site of that name");
    return;
  }
  const std::string extensions = call.Request.GetValue(qbw::antiHotlinkExtensions);
  const std::string whitelist = call.Request.GetValue(qbw::hotlinkWhitelist);
  // The lists are kept as plain text, one value each, so the test runs on the whole string and not
  // on single items.
  if (!platform::TMemIniFile::IsStorableValue(extensions) ||
      !platform::TMemIniFile::IsStorableValue(whitelist)) {
    call.Refuse("a list holds a line break");
    return;
  }
  ReverseProxyPermissions& store = site->Permissions();
  {
    // Old values for the undo, read before the setter below and copied into the lambda, which
    // outlives this block.
    bool keptOn = false;
    std::string keptExtensions, keptWhitelist;
    store.GetAntiHotLinkSettings(keptOn, keptExtensions, keptWhitelist);
    call.OnSaveFailed([&store, keptOn, keptExtensions, keptWhitelist] {
      store.SetAntiHotLinkSettings(keptOn, keptExtensions, keptWhitelist);
    });
  }
  store.SetAntiHotLinkSettings(Flag(call, qbw::antiHotlinkEnabled), extensions, whitelist);
  call.Save(*site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

// Sends the rule texts as the store holds them. Note the argument order of the getter: the
// line-by-line flag comes last, after both texts, and the setter follows the same order.
void GetHeaderRewriteRules(const SiteCall& call) {
  ReverseProxy* site = call.FindSite();
  if (site == nullptr) return;
  bool enabled = false, lineByLine = false;
  std::string requestRules, responseRules;
  site->Permissions().GetHeaderRewriteRules(enabled, requestRules, responseRules, lineByLine);
  call.Reply.SetValue(qbw::headerRewriteEnabled, BoolWord(enabled));
  call.Reply.SetValue(qbw::requestRewriteRules, requestRules);
  call.Reply.SetValue(qbw::responseRewriteRules, responseRules);
  call.Reply.SetValue(qbw::rewriteRulesLineByLine, BoolWord(lineByLine));
}

void SetHeaderRewriteRules(const SiteCall& call) {
  ReverseProxy* site = call.FindSite();
  // Returning the result of a call that itself returns void is allowed, so logging and leaving are
  // one statement.
  if (site == nullptr) return LogRefusal(call.Request, "no site of that name");
  const std::string requestRules = call.Request.GetValue(qbw::requestRewriteRules);
  const std::string responseRules = call.Request.GetValue(qbw::responseRewriteRules);
  // Loops over pointers so that the two texts are not copied into the list.
  for (const std::string* rules : {&requestRules, &responseRules}) {
    // The split is only for the check, which looks at one rule line at a time. The setter below
    // gets the original comma text.
    for (const std::string& line : platform::ParseCommaText(*rules)) {
      if (!platform::TMemIniFile::IsStorableValue(line)) {
        call.Refuse("a header rule holds a line break");
        return;
      }
    }
  }
  ReverseProxyPermissions& store = site->Permissions();
  {
    bool keptOn = false, keptLineByLine = false;
    std::string keptRequest, keptResponse;
    store.GetHeaderRewriteRules(keptOn, keptRequest, keptResponse, keptLineByLine);
    // Captures copies of the old texts and flags; the four are restored together because the
    // setter takes them together.
    call.OnSaveFailed([&store, keptOn, keptRequest, keptResponse, keptLineByLine] {
      store.SetHeaderRewriteRules(keptOn, keptRequest, keptResponse, keptLineByLine);
    });
  }
  store.SetHeaderRewriteRules(Flag(call, qbw::headerRewriteEnabled), requestRules, responseRules,
                              Flag(call, qbw::rewriteRulesLineByLine));
  call.Save(*site);
  // Follows the setter and Save, so entries made under the old header rules are dropped once the
  // new rules apply.
  call.PurgeCache();
}

// Ties the protocol's command words to the handlers above. A handler is offered to the outside
// only through its row here, and its signature must be void with one SiteCall reference to fit the
// table.
constexpr SiteCommandEntry kCommands[] = {
    {qbw::GET_RPROXY_OPTIONS, GetOptions},
    {qbw::SET_RPROXY_SERVER_OPTIONS, SetOptions},
    {qbw::GET_RPROXY_CACHE_OPTIONS, GetCacheOptions},
    {qbw::SET_RPROXY_CACHE_OPTIONS, SetCacheOptions},
    {qbw::ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION, EnableContentTranslation},
    {qbw::GET_RPROXY_COMPRESSION_TYPES, GetCompressionTypes},
    {qbw::SET_RPROXY_COMPRESSION_TYPES, SetCompressionTypes},
    {qbw::GET_RPROXY_ERROR_PAGES, GetErrorPages},
    {qbw::SET_RPROXY_ERROR_PAGES, SetErrorPages},
    {qbw::GET_ANTI_HOTLINK_SETTINGS, GetAntiHotlink},
    {qbw::SET_ANTI_HOTLINK_SETTINGS, SetAntiHotlink},
    {qbw::GET_HEADER_REWRITE_RULES, GetHeaderRewriteRules},
    {qbw::SET_HEADER_REWRITE_RULES, SetHeaderRewriteRules},
};

}  // namespace

// The one name visible outside the unnamed namespace. The span only points at kCommands, which has
// static storage, so it stays valid for the life of the program.
std::span<const SiteCommandEntry> SiteOptionCommands() { return kCommands; }

}  // namespace zv
