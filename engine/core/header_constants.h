// The named texts every unit of the engine and of the administration program shares: settings
// section and key names, product texts, two messages, the default rule name, and the keys older
// products of the same family wrote (kept so the set stays whole).
//
// The values are compile-time constants; no member depends on settings. The only value that
// differs between the engine and the administration program is the title: the engine uses
// `ProductTitle`, the administration program `GuiProductTitle`.
#pragma once

// The version texts come first: the titles are built from them.
#define ZV_PRODUCT_VERSION "7.4.6R"
#define ZV_PRODUCT_SHORT_VERSION "7.4"

namespace zv {

// ---- Product texts in use ----
inline constexpr char ProductUserAgent[] = "Kestrona ZVWF/ZvProxy";
inline constexpr char ProductVersion[] = ZV_PRODUCT_VERSION;
inline constexpr char ProductShortVersion[] = ZV_PRODUCT_SHORT_VERSION;
inline constexpr char ProductTitle[] = "Kestrona ZvProxy " ZV_PRODUCT_SHORT_VERSION;
inline constexpr char GuiProductTitle[] = "Kestrona ZvProxy GUI " ZV_PRODUCT_SHORT_VERSION;

// ---- Section names ----
inline constexpr char ServerDataSection[] = "ServerData";
inline constexpr char ContentProxyDataSection[] = "CProxyServerData";

// ---- Settings keys in use ----
inline constexpr char CacheSizeKey[] = "CacheSize";
inline constexpr char ScreenLoggingEnabledKey[] = "ScreenLoggingEnabled";
inline constexpr char FileLoggingEnabledKey[] = "FileLoggingEnabled";
inline constexpr char LogFileRotationDayKey[] = "LogFileRotationDay";
inline constexpr char LogFileRotationHourKey[] = "LogFileRotationHour";
inline constexpr char LogCounterKey[] = "LogCounter";
inline constexpr char LogFieldKey[] = "LogField";
inline constexpr char HTTPLogFileKey[] = "HTTPLogFile";
inline constexpr char HTTPLogFileELFFKey[] = "HTTPLogFileELFF";
inline constexpr char HTTPLogModeKey[] = "HTTPLogMode";
inline constexpr char WebServerError401AnswerKey[] = "WebServerError401Answer";
inline constexpr char WebServerError403AnswerKey[] = "WebServerError403Answer";
inline constexpr char WebServerError404AnswerKey[] = "WebServerError404Answer";
inline constexpr char WebServerError407AnswerKey[] = "WebServerError407Answer";
inline constexpr char WebServerError501AnswerKey[] = "WebServerError501Answer";

// The engine-wide key of the old cache address list carries the version: "OldCacheURLs7.4.6R".
inline constexpr char OldCacheURLsKey[] = "OldCacheURLs" ZV_PRODUCT_VERSION;

// ---- Names ----
inline constexpr char GuestUserName[] = "guest";
inline constexpr char DefaultRuleName[] = "*://*";

// ---- Product texts and messages that no code reads ----
inline constexpr char ProductName[] = "Kestrona ZvProxy";
inline constexpr char ServiceName[] = "ZvService";
inline constexpr char SingleInstanceMessage[] =
    "Kestrona ZvProxy is already running. You cannot run more than one ZvProxy instance at any "
    "moment.\r\n\r\nNote: If you have just closed another instance, wait a 15 seconds for it to "
    "shut down properly before restarting.";
inline constexpr char ConnectionErrorMessage[] =
    " The connection error occurred either because:\n\n1) due to a problem in your Internet "
    "and/or TCP/IP connection, \n2) A server problem\n\nPlease wait for 30 seconds and retry.";
// The upgrade information lives on the maker's own server; no code of the engine fetches it.
inline constexpr char UpgradeCheckURL[] = "http://upgrade.zvproxy.invalid/upgradecheckZVWF1160.dat";
inline constexpr char OldUpgradeCheckURL[] = "http://upgrade.zvproxy.invalid/upgradecheck730.txt";
inline constexpr char ProductVersion2[] = ZV_PRODUCT_VERSION;
inline constexpr char ProductShortVersion2[] = ZV_PRODUCT_SHORT_VERSION;
inline constexpr char ZeroDigest[] = "00000000000000000000000000000000";
inline constexpr char AnonymousUserName[] = "anonymous";
inline constexpr char AnonymousUserEmail[] = "anonymous@localhost";

// ---- Keys of an earlier FTP server ----
inline constexpr char BannerKey[] = "Banner";
inline constexpr char AfterLoginMessageKey[] = "AfterLoginMessage";
inline constexpr char GoodByeMessageKey[] = "GoodByeMessage";
inline constexpr char ManualPASVPortsEnabledKey[] = "ManualPASVPortsEnabled";
inline constexpr char PASVIPKey[] = "PASVIP";
inline constexpr char PASVWANIPKey[] = "PASVWANIP";
inline constexpr char PASVPortsRangeBeginKey[] = "PASVPortsRangeBegin";
inline constexpr char PASVPortsRangeEndKey[] = "PASVPortsRangeEnd";
inline constexpr char FXPDisabledKey[] = "FXPDisabled";
inline constexpr char AntiHammeringEnabledKey[] = "AntiHammeringEnabled";
inline constexpr char FTPDirListKey[] = "FTPDirList";
inline constexpr char FTPListCommand[] = "LIST";
inline constexpr char FTPNlstCommand[] = "NLST";
inline constexpr char FTPMlsdCommand[] = "MLSD";
inline constexpr char AllOthersText[] = "All Others";
inline constexpr char HTTP401Marker[] = "HTTP401>";
inline constexpr char HTTP403Marker[] = "HTTP403>";
inline constexpr char HTTP404Marker[] = "HTTP404>";
inline constexpr char HTTPDirListKey[] = "HTTPDirList";
inline constexpr char HTTPGetMethod[] = "GET";

// ---- Keys of an earlier file server and product ----
inline constexpr char ServerDesiredButNoP2PSharingModeKey[] = "ServerDesiredButNoP2PSharingMode";
inline constexpr char LogFilePathKey[] = "LogFilePath";
inline constexpr char LogFilePathELFFKey[] = "LogFilePathELFF";
inline constexpr char LogModeKey[] = "LogMode";
inline constexpr char IdleTimeoutKey[] = "IdleTimeout";
inline constexpr char HTTPScreenLoggingEnabledKey[] = "HTTPScreenLoggingEnabled";
inline constexpr char ReverseDNSCheckEnabledKey[] = "ReverseDNSCheckEnabled";
inline constexpr char CountryResolutionEnabledKey[] = "CountryResolutionEnabled";
inline constexpr char CompressionTypeKey[] = "CompressionType";
inline constexpr char UserNameKey[] = "UserName";
inline constexpr char PasswordKey[] = "Password";
inline constexpr char HostNameKey[] = "HostName";
inline constexpr char DynamicDNSEnabledKey[] = "DynamicDNSEnabled";
inline constexpr char ServerIPAddressKey[] = "ServerIPAddress";
inline constexpr char LastSuccessfullUpdateDateKey[] = "LastSuccessfullUpdateDate";
inline constexpr char ManualDynDNSIPKey[] = "ManualDynDNSIP";
inline constexpr char ManualDynDNSIPEnabledKey[] = "ManualDynDNSIPEnabled";
inline constexpr char WebServerRootKey[] = "WebServerRoot";
inline constexpr char WebServerError500AnswerKey[] = "WebServerError500Answer";
inline constexpr char WebServerError4032AnswerKey[] = "WebServerError4032Answer";
inline constexpr char HTTPDefaultPageTitleKey[] = "HTTPDefaultPageTitle";
inline constexpr char MD5IndexingEnabledKey[] = "MD5IndexingEnabled";
inline constexpr char StartServerOnNextRunKey[] = "StartServerOnNextRun";
inline constexpr char IndexWithMD5Key[] = "IndexWithMD5";
inline constexpr char ServerFirstRunKey[] = "ServerFirstRun";
inline constexpr char DirectoryCacheEnabledKey[] = "DirectoryCacheEnabled";
inline constexpr char FileCacheEnabledKey[] = "FileCacheEnabled";
inline constexpr char FileCacheModeKey[] = "FileCacheMode";
inline constexpr char CacheAutoRefreshGUIKey[] = "CacheAutoRefreshGUI";

}  // namespace zv
