/*
 * Holds the message vocabulary of the administration protocol as two literal tables and checks
 * QBTypeList against them row by row, so a changed, moved or dropped type or field shows up as a
 * failure. The other tests check what lookups and records rest on: names unique without regard to
 * case, one shared empty type for unknown names, and QBData values laid out by field. Fixture
 * tests each get a fresh QBTypeList, which the global QBTypes points at while records are built by
 * name. The decimal-point test has no fixture, because it must change the locale before the list
 * is built.
 */
#include "protocol/qb_type_list.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "protocol/protocol_words.h"

namespace zv {
namespace {

// Reply types and their fields in wire order, as the administration program expects them.
const struct {
  // The name in the exact case the catalogue must store. The nine rows from ERROR to the end are
  // replies with no request of the same name, while RESET_ADMIN_PASSWORD and SET_NPAT_LOG_SETTINGS
  // are requests with no reply. That is how the 201 request rows and 208 reply rows fit together:
  // 201 - 2 + 9 = 208.
  const char* Type;
  // Field names joined by commas without spaces, the form Joined produces; "" stands for a reply
  // without fields, as for SET_PAT_RULES. Order counts: the CPROXY and RPROXY forms of
  // GET_..._DDOS_FIREWALL_SETTINGS carry the same names, but the first has ddos404ResetPeriod
  // before ddos4xxTimes and the second has it after, so one row cannot be copied over the other.
  const char* Fields;
} kReplyTable[] = {
    {"INITIALIZE", "rproxyServerNameList,cproxyServerNameList,engineVersion,adminServerIP,adminServerPort,adminServerSecurePort,IPStatusString"},
    {"CHECK_CONNECTION", "result"},
    {"ADD_NEW_CPROXY_SERVER", "result"},
    {"ADD_NEW_RPROXY_SERVER", "result"},
    {"GET_CPROXY_STATUS", "serverRunning,clientCount,serverStartTime,downloadBytes,uploadBytes,httpHitsCount,sslHitsCount"},
    {"GET_RPROXY_STATUS", "serverRunning,secureServerRunning,clientCount,downloadBytes,uploadBytes,serverStartTime,secureServerStartTime,httpHitsCount,sslHitsCount"},
    {"GET_CPROXY_USER_COUNT", "userCount"},
    {"GET_RPROXY_USER_COUNT", "userCount"},
    {"STOP_CPROXY_SERVER", "result"},
    {"STOP_RPROXY_SERVER", "result"},
    {"RESTART_CPROXY_SERVER", "result"},
    {"RESTART_RPROXY_SERVER", "result"},
    {"DELETE_CPROXY_SERVER", "result"},
    {"DELETE_RPROXY_SERVER", "result"},
    {"CPROXY_SERVER_ACTIVE", "serverRunning"},
    {"RPROXY_SERVER_ACTIVE", "secureServerRunning,serverRunning"},
    {"GET_RPROXY_PERMISSION_VALUES", "maxAccountConnections,maxIPConnections,idleTimout,userRation,usageQuota,maximumQuota"},
    {"ADD_NEW_CPROXY_USER", "result"},
    {"ADD_NEW_RPROXY_USER", "result"},
    {"SET_CPROXY_PASSWORD", "result"},
    {"SET_RPROXY_PASSWORD", "result"},
    {"SET_RPROXY_PERMISSION_VALUES", "result"},
    {"GET_CPROXY_OPTIONS", "ip,connectionLimit,listeningPort,cacheExceptionsExtensions,keepAliveEnabled,keepAliveTimeout,keepAliveMaxRequests,clientsPerThread,maxThreadsPooled,requestTimeout,bandwidthLimit,ulbwLimit,dlbwLimit,connectionsPerIP,requestSizeLimit,serverStringMode,serveStaleCache,requestTotalTime,clientTransferTimeout,serverTransferTimeout,proxyMode,transparentRedirectionPort,transparentNetworkIP,transparentNetworkMask,TCPWindowSize,sendBufferSize,receiveBufferSize,sendBulkSize"},
    {"GET_RPROXY_OPTIONS", "ip,connectionLimit,listeningPort,maxPreferredPingLimit,maxFailTimes,failureResetPeriod,URLTranslate,translateContent,persistentCookie,secureServerPort,cacheExceptionsExtensions,keepAliveEnabled,keepAliveTimeout,keepAliveMaxRequests,clientsPerThread,maxThreadsPooled,requestTimeout,requestSizeLimit,XClientCountryMode,serverStringMode,serveStaleCache,requestTotalTime,clientTransferTimeout,serverTransferTimeout,accept500AsError,TCPWindowSize,sendBufferSize,receiveBufferSize,sendBulkSize"},
    {"SET_RPROXY_SERVER_OPTIONS", "result"},
    {"SET_RPROXY_CACHE_OPTIONS", "result"},
    {"GET_RPROXY_CACHE_OPTIONS", "serveStaleCache,GoogleAdwordsMode,cacheExceptionsExtensions,overrideServerFrequency,verifyFrequencyExtensions,frequencyLevels,cachePreserveExpiresHeader,enableRAMCache,enableDiskCache,cacheWaitTimeout,ignoreRequestNoCache"},
    {"SET_CPROXY_SERVER_OPTIONS", "result"},
    {"SET_CPROXY_CACHE_OPTIONS", "result"},
    {"GET_CPROXY_CACHE_OPTIONS", "serveStaleCache,cacheExceptionsExtensions,overrideServerFrequency,verifyFrequencyExtensions,frequencyLevels,cachePreserveExpiresHeader,cacheWaitTimeout,enableRAMCache,enableDiskCache"},
    {"GET_CPROXY_IP_FIREWALL_MODE_DATA", "filterMode,filterData"},
    {"GET_RPROXY_IP_FIREWALL_MODE_DATA", "filterMode,filterData"},
    {"SET_CPROXY_IP_FIREWALL_MODE_DATA", "result"},
    {"SET_RPROXY_IP_FIREWALL_MODE_DATA", "result"},
    {"SET_CPROXY_COUNTRY_FIREWALL_MODE_DATA", "result"},
    {"SET_CPROXY_COUNTRY_FILTER_MODE_DATA", "result"},
    {"SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", "result"},
    {"GET_CPROXY_COUNTRY_FIREWALL_MODE_DATA", "filterMode,filterData"},
    {"GET_CPROXY_COUNTRY_FILTER_MODE_DATA", "filterMode,filterData"},
    {"GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", "filterMode,filterData"},
    {"SET_CPROXY_DOMAIN_FIREWALL_MODE_DATA", "result"},
    {"SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "result"},
    {"SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", "result"},
    {"GET_CPROXY_DOMAIN_FILTER_MODE_DATA", "filterMode,filterData"},
    {"GET_CPROXY_DOMAIN_FIREWALL_MODE_DATA", "filterMode,filterData"},
    {"GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", "filterMode,filterData"},
    {"GET_CPROXY_LOG_SETTINGS", "logRotationHour,logRotationDay,logFormat,logFile,fileLogsEnabled,screenLogsEnabled"},
    {"GET_RPROXY_LOG_SETTINGS", "logFormat,logFile,logRotationHour,logRotationDay,fileLogsEnabled,screenLogsEnabled,errorFileLogsEnabled,errorScreenLogsEnabled,errorLogFile,errorLogRotationHour,errorLogRotationDay"},
    {"SET_CPROXY_LOG_SETTINGS", "result"},
    {"SET_RPROXY_LOG_SETTINGS", "result"},
    {"GET_CPROXY_LOG_FILE_LOC", "logFile"},
    {"GET_RPROXY_LOG_FILE_LOC", "logFile"},
    {"GET_DYNAMIC_DNS_STATUS", "dynDNSStatus,lastReadTime"},
    {"GET_CPROXY_LOG_TEXT", "logLines,lastReadTime"},
    {"GET_RPROXY_LOG_TEXT", "logLines,lastReadTime"},
    {"DELETE_CPROXY_USER", "result"},
    {"DELETE_RPROXY_USER", "result"},
    {"SET_GROUP_OF_RPROXY_USER", "result"},
    {"ASSIGN_USER_GROUP_TO_RPROXY_FOLDER", "result"},
    {"REMOVE_USER_GROUP_FROM_RPROXY_FOLDER", "result"},
    {"GET_RPROXY_FOLDER_OPTIONS", "result,homeFolderChecked,requireAuthorization,userNameList,groupNameList"},
    {"SET_RPROXY_AUTHORIZATION", "result"},
    {"ADD_RPROXY_DOMAIN", "result"},
    {"DELETE_RPROXY_DOMAIN", "result"},
    {"GET_RPROXY_COMPRESSION_TYPES", "compressionExtensions,compressionLevels,compressionMaxSize,compressionMinSize"},
    {"SET_RPROXY_COMPRESSION_TYPES", "result"},
    {"GET_CPROXY_COMPRESSION_TYPES", "compressionExtensions,compressionLevels,compressionMaxSize,compressionMinSize"},
    {"SET_CPROXY_COMPRESSION_TYPES", "result"},
    {"GET_RPROXY_DOMAIN_LIST", "domainList"},
    {"CHANGE_ADMIN_SETTINGS", "result"},
    {"CHANGE_ADMIN_PASSWORD", "result"},
    {"GET_FOLDER_LIST", "result,pathList,fileList"},
    {"GET_FOLDER_LIST_NO_DEFAULT", "result"},
    {"CLEAR_CPROXY_SCREEN_LOGS", "result"},
    {"CLEAR_RPROXY_SCREEN_LOGS", "result"},
    {"GET_DYNAMIC_DNS_DOMAINS", "dynamicDNSDomainList"},
    {"GET_DYNAMIC_DNS_PARAMETERS", "userName,password,dynamicDNSType,autoDetectWANIP,manualDYNDNSEnabled,dynDNSStatus"},
    {"SET_DYNAMIC_DNS_PARAMETERS", "dynDNSStatus,lastReadTime"},
    {"ADD_DYN_DNS_DOMAIN", "result"},
    {"DELETE_DYN_DNS_DOMAIN", "result"},
    {"SET_RPROXY_LOG_FIELDS", "result"},
    {"SET_CPROXY_LOG_FIELDS", "result"},
    {"GET_RPROXY_LOG_FIELDS", "logFieldsString"},
    {"GET_CPROXY_LOG_FIELDS", "logFieldsString"},
    {"ADD_ADMIN_USER", "result"},
    {"GET_SERVERS_DATA", "serversData"},
    {"SET_SERVERS_DATA", "result"},
    {"GET_URL_LIST", "URLList"},
    {"SET_URL_LIST", "result"},
    {"ADD_URL_DATA", "result"},
    {"REMOVE_URL_DATA", "result"},
    {"GET_URL_DATA", "serversAssignmentData,authMode,authHTMLForm,webProxyThroughURLRuleEnabled,webProxyThroughURLRuleHTML,bandwidthLimit,connectionsPerIP,ulbwLimit,dlbwLimit,preservePath,preserveTargetPath,filePath,exactMatch,countryRestrictionEnabled,preserveRequestHost,URLTranslate,translateContent"},
    {"SET_URL_DATA", "result"},
    {"GET_AUTH_USER_LIST", "authUsernameList"},
    {"SET_AUTH_MODE", "result"},
    {"ADD_AUTH_USER", "result"},
    {"REMOVE_AUTH_USER", "result"},
    {"SET_AUTH_USER_PASSWORD", "result"},
    {"GET_CPROXY_AUTH_DATA", "authMode"},
    {"SET_CPROXY_AUTH_DATA", "result"},
    {"GET_CPROXY_AUTH_USER_LIST", "authUsernameList"},
    {"SET_CPROXY_AUTH_MODE", "result"},
    {"ADD_CPROXY_AUTH_USER", "result"},
    {"REMOVE_CPROXY_AUTH_USER", "result"},
    {"SET_CPROXY_AUTH_USER_PASSWORD", "result"},
    {"SET_RPROXY_ERROR_PAGES", "result"},
    {"SET_CPROXY_ERROR_PAGES", "result"},
    {"GET_RPROXY_ERROR_PAGES", "Error401Page,Error403Page,Error404Page,Error501Page,adminEmail"},
    {"GET_CPROXY_ERROR_PAGES", "Error403Page,Error404Page,Error407Page,adminEmail"},
    {"SET_BANDWIDTH_LIMIT", "result"},
    {"GET_ADMIN_ENCRYPTION_SETTINGS", "certFile,privateKey,caFile,caPath,acceptedHosts"},
    {"CREATE_ADMIN_CERTIFICATE", "result,errorMessage"},
    {"CREATE_CERTIFICATE", "result,errorMessage"},
    {"EXPORT_USER_DATA", "userDataList"},
    {"IMPORT_USER_DATA", "result,errorMessage"},
    {"SET_CACHE_OPTIONS", "result"},
    {"GET_CACHE_OPTIONS", "cacheMaxObjectSize,cacheSize,diskCacheMaxObjectSize,diskCacheSize,diskCacheFolder"},
    {"GET_CACHE_DATA", "cacheData,ramCacheHitRate,diskCacheHitRate,totalCacheSize,totalRAMFileCount,totalDiskFileCount,ramCacheCurrentSize,diskCacheCurrentSize"},
    {"CLEAR_CACHE", "result"},
    {"AUTH_HTML_FORM", "result"},
    {"GET_AUTH_DOMAINS", "authDomainList"},
    {"SET_AUTH_DOMAINS", "result"},
    {"GET_RPROXY_STATS", "lastReadTime,httpStats,sslStats"},
    {"GET_CPROXY_STATS", "lastReadTime,httpStats"},
    {"TEST_REG_EX", "regExTestOutput"},
    {"SET_REG_EX_RULES", "result"},
    {"GET_REG_EX_RULES", "urlRewriteEnabled,regExRules,regExIncludesDomain"},
    {"GET_ANTI_HOTLINK_SETTINGS", "antiHotlinkEnabled,antiHotlinkExtensions,hotlinkWhitelist"},
    {"SET_ANTI_HOTLINK_SETTINGS", "result"},
    {"SET_SERVER_SETTINGS", "result"},
    {"GET_SERVER_SETTINGS", "serverSettings"},
    {"SET_HEADER_REWRITE_RULES", "result,errorMessage"},
    {"GET_HEADER_REWRITE_RULES", "requestRewriteRules,responseRewriteRules,rewriteRulesLineByLine,headerRewriteEnabled"},
    {"GET_REDIRECT_SERVERS_DATA", "redirectServersData"},
    {"SET_REDIRECT_SERVERS_DATA", "result"},
    {"EDIT_URL_DATA", "result"},
    {"CREATE_CSR", "result,errorMessage"},
    {"SET_URL_RULE_OPTIONS", "result"},
    {"EXPORT_CPROXY_USER_DATA", "userDataList"},
    {"IMPORT_CPROXY_USER_DATA", "result,errorMessage"},
    {"SET_CPROXY_CONTENT_FILTER_SETTINGS", "result"},
    {"GET_CPROXY_CONTENT_FILTER_SETTINGS", "urlFilterEnabled,contentFilterEnabled,urlFilterData,contentFilterData"},
    {"GET_HTTP_CLIENT_PROXY_DATA", "proxyEnabled,ip,port,username,password"},
    {"SET_HTTP_CLIENT_PROXY_DATA", "result"},
    {"SET_WEBPROXY_THROUGH_URL_RULE_ENABLED", "result"},
    {"SET_WEBPROXY_THROUGH_URL_RULE_HTML_FORM", "result"},
    {"RPROXY_ADD_SNI_DOMAIN", "result"},
    {"RPROXY_REMOVE_SNI_DOMAIN", "result"},
    {"RPROXY_EDIT_SNI_DOMAIN", "result"},
    {"RPROXY_GET_SNI_DOMAINS", "SNIDomainList"},
    {"RPROXY_GET_SNI_DOMAIN_SETTINGS", "certFile,privateKey,caFile,caPath,acceptedHosts,useSSLv2,useSSLv3,useTLSv1"},
    {"RPROXY_SET_SNI_DOMAIN_SETTINGS", "result"},
    {"SET_URL_FILE_PATH", "result"},
    {"DELETE_CACHE_ENTRY", "result"},
    {"GET_RPROXY_ACTIONS_DATA", "actionsData,actionsCountryResolutionEnabled"},
    {"FILTER_RPROXY_CLIENT_IP", "result"},
    {"GET_CPROXY_ACTIONS_DATA", "cproxyActionsData,actionsCountryResolutionEnabled"},
    {"FILTER_CPROXY_CLIENT_IP", "result"},
    {"GET_CPROXY_FILTER_SCHEDULE", "scheduleEnabled,startHour,startMin,endHour,endMin,onlyWeekdays"},
    {"SET_CPROXY_FILTER_SCHEDULE", "result"},
    {"GET_CPROXY_DDOS_FIREWALL_SETTINGS", "ddosFirewallEnabled,ddosValidURLTimes,ddosValidResetPeriod,ddosAllValidURLTimes,ddosAllValidResetPeriod,ddos404Times,ddos404ResetPeriod,ddos4xxTimes,ddos4xxResetPeriod,ddosAllResetPeriod,ddosIgnoreQueryString"},
    {"SET_CPROXY_DDOS_FIREWALL_SETTINGS", "result"},
    {"GET_RPROXY_DDOS_FIREWALL_SETTINGS", "ddosFirewallEnabled,ddosValidURLTimes,ddosValidResetPeriod,ddosAllValidURLTimes,ddosAllValidResetPeriod,ddos404Times,ddos4xxTimes,ddos404ResetPeriod,ddos4xxResetPeriod,ddosAllResetPeriod,ddosIgnoreQueryString"},
    {"SET_RPROXY_DDOS_FIREWALL_SETTINGS", "result"},
    {"SET_RPROXY_ACTIONS_COUNTRY_RESOLUTION", "result"},
    {"SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION", "result"},
    {"SET_URL_EXACT_MATCH", "result"},
    {"SET_RPROXY_DDOS_FIREWALL_ENABLED", "result"},
    {"ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION", "result"},
    {"GET_RPROXY_LOG_EXCEPTIONS", "IPList"},
    {"SET_RPROXY_LOG_EXCEPTIONS", "result,errorMessage"},
    {"SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_ENABLED", "result"},
    {"SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA", "result"},
    {"GET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA", "filterMode,filterData"},
    {"SET_RPROXY_URL_RULE_TRANSLATION_OPTIONS", "result"},
    {"DELETE_CACHE_WITH_REGEX", "deletedCount"},
    {"SET_RPROXY_DDOS_EXCEPTIONS", "result"},
    {"GET_RPROXY_DDOS_EXCEPTIONS", "IPList"},
    {"SET_CPROXY_DDOS_EXCEPTIONS", "result"},
    {"GET_CPROXY_DDOS_EXCEPTIONS", "IPList"},
    {"GET_NPAT_SETTINGS", "adapterList,defaultDNS,LANAdapter,blockedNATIPList,PATRules,NPATEnabled,fileLogsEnabled,logFile,logRotationDay,logRotationHour"},
    {"GET_NPAT_IP_LIST_PER_ADAPTER", "IPList"},
    {"SET_NPAT_SETTINGS", "result,errorMessage"},
    {"SET_PAT_RULES", ""},
    {"GET_NPAT_COUNTERS", "uploadBytes,downloadBytes"},
    {"GET_RPROXY_ENABLE_SYN_FIREWALL", "enableSYNFirewall"},
    {"SET_RPROXY_ENABLE_SYN_FIREWALL", "result"},
    {"GET_CPROXY_ENABLE_SYN_FIREWALL", "enableSYNFirewall"},
    {"SET_CPROXY_ENABLE_SYN_FIREWALL", ""},
    {"GET_CPROXY_SYN_FIREWALL_SETTINGS", "SYNSettings"},
    {"SET_CPROXY_SYN_FIREWALL_SETTINGS", ""},
    {"GET_RPROXY_SYN_FIREWALL_SETTINGS", "SYNSettings"},
    {"SET_RPROXY_SYN_FIREWALL_SETTINGS", ""},
    {"COPY_URL_DATA", "result"},
    {"GET_IP_STATUS", "IPStatusString"},
    {"GET_CPROXY_HEADER_FILTER_DATA", "filterRequestHeaderList,filterRequestValueList,filterResponseHeaderList,filterResponseValueList"},
    {"SET_CPROXY_HEADER_FILTER_DATA", ""},
    {"GET_WANLB_SETTINGS", "adapterList,WANLBData"},
    {"SET_WANLB_SETTINGS", ""},
    {"ERROR", "errorMessage"},
    {"WARNING_TYPE", "warningMessage"},
    {"GET_RPROXY_SPEED_OPTIONS", "downloadLimit,uploadLimit"},
    {"GET_RPROXY_ALL_PATHS", "pathList"},
    {"ENABLE_CPROXY_COUNTRY_RESOLUTION", "result"},
    {"ENABLE_RPROXY_COUNTRY_RESOLUTION", "result"},
    {"ENABLE_CPROXY_DOMAIN_RESOLUTION", "result"},
    {"ENABLE_RPROXY_DOMAIN_RESOLUTION", "result"},
    {"SET_RPROXY_SPEED_OPTIONS", "result"},
};

// Request types and their fields in wire order.
const struct {
  // Row position matters as well as the name, because the catalogue test compares row i with
  // element i of RequestTypes(): a new type has to go in at the same place in both. A name may
  // stand in both tables with unrelated fields, since requests and replies are separate lists:
  // GET_CPROXY_USER_COUNT sends serverName and gets userCount back.
  const char* Type;
  // Many requests begin with serverName, but that is no rule to rely on:
  // SET_CPROXY_FILTER_SCHEDULE puts scheduleEnabled first, DELETE_CACHE_ENTRY does not carry
  // serverName, and CLEAR_CACHE has no fields.
  const char* Fields;
} kRequestTable[] = {
    {"INITIALIZE", ""},
    {"CHECK_CONNECTION", ""},
    {"ADD_NEW_CPROXY_SERVER", "serverName"},
    {"ADD_NEW_RPROXY_SERVER", "serverName"},
    {"GET_CPROXY_STATUS", "serverName"},
    {"GET_RPROXY_STATUS", "serverName"},
    {"GET_CPROXY_USER_COUNT", "serverName"},
    {"GET_RPROXY_USER_COUNT", "serverName"},
    {"STOP_CPROXY_SERVER", "serverName"},
    {"STOP_RPROXY_SERVER", "serverName,serverType"},
    {"RESTART_CPROXY_SERVER", "serverName"},
    {"RESTART_RPROXY_SERVER", "serverName,serverType"},
    {"DELETE_CPROXY_SERVER", "serverName"},
    {"DELETE_RPROXY_SERVER", "serverName"},
    {"CPROXY_SERVER_ACTIVE", "serverName"},
    {"RPROXY_SERVER_ACTIVE", "serverName"},
    {"GET_RPROXY_PERMISSION_VALUES", "serverName,domainName,userOrGroupName"},
    {"ADD_NEW_CPROXY_USER", "serverName,userName,password"},
    {"ADD_NEW_RPROXY_USER", "serverName,domainName,userName,password,groupName"},
    {"SET_CPROXY_PASSWORD", "serverName,userName,password"},
    {"SET_RPROXY_PASSWORD", "serverName,domainName,userName,password"},
    {"SET_RPROXY_PERMISSION_VALUES", "serverName,domainName,userOrGroupName,maxAccountConnections,maxIPConnections,idleTimout,userRation,usageQuota,maximumQuota"},
    {"GET_CPROXY_OPTIONS", "serverName"},
    {"GET_RPROXY_OPTIONS", "serverName,domainName"},
    {"SET_RPROXY_SERVER_OPTIONS", "serverName,ip,listeningPort,connectionLimit,maxPreferredPingLimit,maxFailTimes,failureResetPeriod,URLTranslate,translateContent,persistentCookie,secureServerPort,keepAliveEnabled,keepAliveTimeout,keepAliveMaxRequests,clientsPerThread,maxThreadsPooled,requestTimeout,requestSizeLimit,XClientCountryMode,serverStringMode,requestTotalTime,clientTransferTimeout,serverTransferTimeout,accept500AsError,TCPWindowSize,sendBufferSize,receiveBufferSize,sendBulkSize"},
    {"SET_RPROXY_CACHE_OPTIONS", "serverName,serveStaleCache,GoogleAdwordsMode,cacheExceptionsExtensions,overrideServerFrequency,verifyFrequencyExtensions,frequencyLevels,cachePreserveExpiresHeader,enableRAMCache,enableDiskCache,ignoreRequestNoCache,cacheWaitTimeout"},
    {"GET_RPROXY_CACHE_OPTIONS", "serverName"},
    {"SET_CPROXY_SERVER_OPTIONS", "serverName,ip,listeningPort,connectionLimit,cacheExceptionsExtensions,keepAliveEnabled,keepAliveTimeout,keepAliveMaxRequests,clientsPerThread,maxThreadsPooled,requestTimeout,bandwidthLimit,ulbwLimit,dlbwLimit,connectionsPerIP,requestSizeLimit,serverStringMode,serveStaleCache,requestTotalTime,clientTransferTimeout,serverTransferTimeout,proxyMode,transparentRedirectionPort,transparentNetworkIP,transparentNetworkMask,TCPWindowSize,sendBufferSize,receiveBufferSize,sendBulkSize"},
    {"SET_CPROXY_CACHE_OPTIONS", "serverName,serveStaleCache,cacheExceptionsExtensions,overrideServerFrequency,verifyFrequencyExtensions,frequencyLevels,cachePreserveExpiresHeader,cacheWaitTimeout,enableRAMCache,enableDiskCache"},
    {"GET_CPROXY_CACHE_OPTIONS", "serverName"},
    {"GET_CPROXY_IP_FIREWALL_MODE_DATA", "serverName"},
    {"GET_RPROXY_IP_FIREWALL_MODE_DATA", "serverName"},
    {"SET_CPROXY_IP_FIREWALL_MODE_DATA", "serverName,filterMode,filterData"},
    {"SET_RPROXY_IP_FIREWALL_MODE_DATA", "serverName,filterMode,filterData"},
    {"SET_CPROXY_COUNTRY_FIREWALL_MODE_DATA", "serverName,filterMode,filterData"},
    {"SET_CPROXY_COUNTRY_FILTER_MODE_DATA", "serverName,filterMode,filterData"},
    {"SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", "serverName,filterMode,filterData"},
    {"GET_CPROXY_COUNTRY_FIREWALL_MODE_DATA", "serverName"},
    {"GET_CPROXY_COUNTRY_FILTER_MODE_DATA", "serverName"},
    {"GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", "serverName"},
    {"SET_CPROXY_DOMAIN_FIREWALL_MODE_DATA", "serverName,filterMode,filterData"},
    {"SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "serverName,filterMode,filterData"},
    {"SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", "serverName,filterMode,filterData"},
    {"GET_CPROXY_DOMAIN_FILTER_MODE_DATA", "serverName"},
    {"GET_CPROXY_DOMAIN_FIREWALL_MODE_DATA", "serverName"},
    {"GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", "serverName"},
    {"GET_CPROXY_LOG_SETTINGS", "serverName"},
    {"GET_RPROXY_LOG_SETTINGS", "serverName,domainName"},
    {"SET_CPROXY_LOG_SETTINGS", "serverName,fileLogsEnabled,screenLogsEnabled,logFormat,logRotationDay,logRotationHour,logFile"},
    {"SET_RPROXY_LOG_SETTINGS", "serverName,domainName,fileLogsEnabled,screenLogsEnabled,logFormat,logRotationDay,logRotationHour,logFile,errorFileLogsEnabled,errorScreenLogsEnabled,errorLogRotationDay,errorLogRotationHour,errorLogFile"},
    {"GET_CPROXY_LOG_FILE_LOC", "serverName,logFormat"},
    {"GET_RPROXY_LOG_FILE_LOC", "serverName,domainName,logFormat"},
    {"GET_DYNAMIC_DNS_STATUS", "dynamicDNSDomainName,lastReadTime"},
    {"GET_CPROXY_LOG_TEXT", "serverName,lastReadTime"},
    {"GET_RPROXY_LOG_TEXT", "serverName,domainName,lastReadTime,screenLogMode"},
    {"DELETE_CPROXY_USER", "serverName,userName"},
    {"DELETE_RPROXY_USER", "serverName,domainName,userName"},
    {"SET_GROUP_OF_RPROXY_USER", "serverName,domainName,userName,groupName"},
    {"ASSIGN_USER_GROUP_TO_RPROXY_FOLDER", "serverName,domainName,path,isGroup,userOrGroupName"},
    {"REMOVE_USER_GROUP_FROM_RPROXY_FOLDER", "serverName,domainName,path,isGroup,userOrGroupName"},
    {"GET_RPROXY_FOLDER_OPTIONS", "serverName,domainName,path"},
    {"SET_RPROXY_AUTHORIZATION", "serverName,domainName,path,requireAuthorization"},
    {"ADD_RPROXY_DOMAIN", "serverName,domainName"},
    {"DELETE_RPROXY_DOMAIN", "serverName,domainName"},
    {"GET_RPROXY_COMPRESSION_TYPES", "serverName,domainName"},
    {"SET_RPROXY_COMPRESSION_TYPES", "serverName,domainName,compressionExtensions,compressionLevels,compressionMaxSize,compressionMinSize"},
    {"GET_CPROXY_COMPRESSION_TYPES", "serverName"},
    {"SET_CPROXY_COMPRESSION_TYPES", "serverName,compressionExtensions,compressionLevels,compressionMaxSize,compressionMinSize"},
    {"GET_RPROXY_DOMAIN_LIST", "serverName"},
    {"CHANGE_ADMIN_SETTINGS", "ip,listeningPort,secureServerPort,certFile,privateKey,acceptedHosts"},
    {"CHANGE_ADMIN_PASSWORD", "adminPassword"},
    {"GET_FOLDER_LIST", "path,selectFile"},
    {"GET_FOLDER_LIST_NO_DEFAULT", "path"},
    {"CLEAR_CPROXY_SCREEN_LOGS", "serverName"},
    {"CLEAR_RPROXY_SCREEN_LOGS", "serverName,domainName"},
    {"GET_DYNAMIC_DNS_DOMAINS", ""},
    {"GET_DYNAMIC_DNS_PARAMETERS", "dynamicDNSDomainName"},
    {"SET_DYNAMIC_DNS_PARAMETERS", "dynamicDNSDomainName,userName,password,dynamicDNSType,autoDetectWANIP,manualDYNDNSEnabled"},
    {"ADD_DYN_DNS_DOMAIN", "dynamicDNSDomainName"},
    {"DELETE_DYN_DNS_DOMAIN", "dynamicDNSDomainName"},
    {"SET_RPROXY_LOG_FIELDS", "serverName,domainName,logFieldsString"},
    {"SET_CPROXY_LOG_FIELDS", "serverName,logFieldsString"},
    {"GET_RPROXY_LOG_FIELDS", "serverName,domainName"},
    {"GET_CPROXY_LOG_FIELDS", "serverName"},
    {"ADD_ADMIN_USER", "adminUsername,adminPassword"},
    {"RESET_ADMIN_PASSWORD", "adminUsername"},
    {"GET_SERVERS_DATA", "serverName"},
    {"SET_SERVERS_DATA", "serverName,serversData"},
    {"GET_URL_LIST", "serverName"},
    {"SET_URL_LIST", "serverName,URLList"},
    {"ADD_URL_DATA", "serverName,URL"},
    {"REMOVE_URL_DATA", "serverName,URL"},
    {"GET_URL_DATA", "serverName,URL"},
    {"SET_URL_DATA", "serverName,URL,serversAssignmentData,authMode"},
    {"GET_AUTH_USER_LIST", "serverName,URL"},
    {"SET_AUTH_MODE", "serverName,URL,authMode"},
    {"ADD_AUTH_USER", "serverName,URL,authUsername,authUserPassword"},
    {"REMOVE_AUTH_USER", "serverName,URL,authUsername"},
    {"SET_AUTH_USER_PASSWORD", "serverName,URL,authUsername,authUserPassword"},
    {"GET_CPROXY_AUTH_DATA", "serverName"},
    {"SET_CPROXY_AUTH_DATA", "serverName,authMode"},
    {"GET_CPROXY_AUTH_USER_LIST", "serverName"},
    {"SET_CPROXY_AUTH_MODE", "serverName,authMode"},
    {"ADD_CPROXY_AUTH_USER", "serverName,authUsername,authUserPassword"},
    {"REMOVE_CPROXY_AUTH_USER", "serverName,authUsername"},
    {"SET_CPROXY_AUTH_USER_PASSWORD", "serverName,authUsername,authUserPassword"},
    {"SET_RPROXY_ERROR_PAGES", "serverName,domainName,Error401Page,Error403Page,Error404Page,Error501Page,adminEmail"},
    {"SET_CPROXY_ERROR_PAGES", "serverName,Error403Page,Error404Page,Error407Page,adminEmail"},
    {"GET_RPROXY_ERROR_PAGES", "serverName,domainName"},
    {"GET_CPROXY_ERROR_PAGES", "serverName"},
    {"SET_BANDWIDTH_LIMIT", "serverName,URL,bandwidthLimit,connectionsPerIP,ulbwLimit,dlbwLimit"},
    {"GET_ADMIN_ENCRYPTION_SETTINGS", ""},
    {"CREATE_ADMIN_CERTIFICATE", "commonName,countryCode,state,city,contactEmail,keySize,organization,organizationUnit,assignCertToServer,certFile,privateKey"},
    {"CREATE_CERTIFICATE", "serverName,SNIDomain,commonName,countryCode,state,city,contactEmail,keySize,organization,organizationUnit,assignCertToServer,certFile,privateKey"},
    {"EXPORT_USER_DATA", "serverName,URL"},
    {"IMPORT_USER_DATA", "serverName,URL,userDataList"},
    {"SET_CACHE_OPTIONS", "cacheMaxObjectSize,cacheSize,diskCacheMaxObjectSize,diskCacheSize,diskCacheFolder"},
    {"GET_CACHE_OPTIONS", ""},
    {"GET_CACHE_DATA", ""},
    {"CLEAR_CACHE", ""},
    {"AUTH_HTML_FORM", "serverName,URL,authHTMLForm"},
    {"GET_AUTH_DOMAINS", "serverName,URL"},
    {"SET_AUTH_DOMAINS", "serverName,URL,authDomainList"},
    {"GET_RPROXY_STATS", "serverName,lastReadTime"},
    {"GET_CPROXY_STATS", "serverName,lastReadTime"},
    {"TEST_REG_EX", "serverName,URL,regExRules,regExTestInput"},
    {"SET_REG_EX_RULES", "serverName,URL,urlRewriteEnabled,regExRules,regExIncludesDomain"},
    {"GET_REG_EX_RULES", "serverName,URL"},
    {"GET_ANTI_HOTLINK_SETTINGS", "serverName"},
    {"SET_ANTI_HOTLINK_SETTINGS", "serverName,antiHotlinkEnabled,antiHotlinkExtensions,hotlinkWhitelist"},
    {"SET_SERVER_SETTINGS", "serverName,serverURL,serverSettings"},
    {"GET_SERVER_SETTINGS", "serverName,serverURL"},
    {"SET_HEADER_REWRITE_RULES", "serverName,requestRewriteRules,responseRewriteRules,rewriteRulesLineByLine,headerRewriteEnabled"},
    {"GET_HEADER_REWRITE_RULES", "serverName"},
    {"GET_REDIRECT_SERVERS_DATA", "serverName"},
    {"SET_REDIRECT_SERVERS_DATA", "serverName,redirectServersData"},
    {"EDIT_URL_DATA", "serverName,URL,URLTo"},
    {"CREATE_CSR", "serverName,SNIDomain,commonName,countryCode,state,city,contactEmail,keySize,organization,organizationUnit,certFile,privateKey"},
    {"SET_URL_RULE_OPTIONS", "serverName,URL,preservePath,preserveTargetPath,preserveRequestHost"},
    {"EXPORT_CPROXY_USER_DATA", "serverName"},
    {"IMPORT_CPROXY_USER_DATA", "serverName,userDataList"},
    {"SET_CPROXY_CONTENT_FILTER_SETTINGS", "serverName,urlFilterEnabled,contentFilterEnabled,urlFilterData,contentFilterData"},
    {"GET_CPROXY_CONTENT_FILTER_SETTINGS", "serverName"},
    {"GET_HTTP_CLIENT_PROXY_DATA", "result"},
    {"SET_HTTP_CLIENT_PROXY_DATA", "proxyEnabled,ip,port,username,password"},
    {"SET_WEBPROXY_THROUGH_URL_RULE_ENABLED", "serverName,URL,webProxyThroughURLRuleEnabled"},
    {"SET_WEBPROXY_THROUGH_URL_RULE_HTML_FORM", "serverName,URL,webProxyThroughURLRuleHTML"},
    {"RPROXY_ADD_SNI_DOMAIN", "serverName,SNIDomain"},
    {"RPROXY_REMOVE_SNI_DOMAIN", "serverName,SNIDomain"},
    {"RPROXY_EDIT_SNI_DOMAIN", "serverName,SNIDomain,URL"},
    {"RPROXY_GET_SNI_DOMAINS", "serverName"},
    {"RPROXY_GET_SNI_DOMAIN_SETTINGS", "serverName,SNIDomain"},
    {"RPROXY_SET_SNI_DOMAIN_SETTINGS", "serverName,SNIDomain,certFile,privateKey,caFile,acceptedHosts,useSSLv2,useSSLv3,useTLSv1"},
    {"SET_URL_FILE_PATH", "serverName,URL,filePath"},
    {"DELETE_CACHE_ENTRY", "URL,ramOrDisk"},
    {"GET_RPROXY_ACTIONS_DATA", "serverName"},
    {"FILTER_RPROXY_CLIENT_IP", "serverName,ip"},
    {"GET_CPROXY_ACTIONS_DATA", "serverName"},
    {"FILTER_CPROXY_CLIENT_IP", "serverName,ip"},
    {"GET_CPROXY_FILTER_SCHEDULE", "serverName"},
    {"SET_CPROXY_FILTER_SCHEDULE", "scheduleEnabled,serverName,startHour,startMin,endHour,endMin,onlyWeekdays"},
    {"GET_CPROXY_DDOS_FIREWALL_SETTINGS", "serverName"},
    {"SET_CPROXY_DDOS_FIREWALL_SETTINGS", "serverName,ddosFirewallEnabled,ddosValidURLTimes,ddosValidResetPeriod,ddosAllValidURLTimes,ddosAllValidResetPeriod,ddos404Times,ddos404ResetPeriod,ddos4xxTimes,ddos4xxResetPeriod,ddosAllResetPeriod,ddosIgnoreQueryString"},
    {"GET_RPROXY_DDOS_FIREWALL_SETTINGS", "serverName"},
    {"SET_RPROXY_DDOS_FIREWALL_SETTINGS", "serverName,ddosFirewallEnabled,ddosValidURLTimes,ddosValidResetPeriod,ddosAllValidURLTimes,ddosAllValidResetPeriod,ddos404Times,ddos4xxTimes,ddos404ResetPeriod,ddos4xxResetPeriod,ddosAllResetPeriod,ddosIgnoreQueryString"},
    {"SET_RPROXY_ACTIONS_COUNTRY_RESOLUTION", "serverName,actionsCountryResolutionEnabled"},
    {"SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION", "serverName,actionsCountryResolutionEnabled"},
    {"SET_URL_EXACT_MATCH", "serverName,URL,exactMatch"},
    {"SET_RPROXY_DDOS_FIREWALL_ENABLED", "serverName,ddosFirewallEnabled"},
    {"ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION", "serverName,translateContent"},
    {"GET_RPROXY_LOG_EXCEPTIONS", "serverName"},
    {"SET_RPROXY_LOG_EXCEPTIONS", "serverName,IPList"},
    {"SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_ENABLED", "serverName,URL,countryRestrictionEnabled"},
    {"SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA", "serverName,URL,filterMode,filterData"},
    {"GET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA", "serverName,URL"},
    {"SET_RPROXY_URL_RULE_TRANSLATION_OPTIONS", "serverName,URL,URLTranslate,translateContent"},
    {"DELETE_CACHE_WITH_REGEX", "regexList"},
    {"SET_RPROXY_DDOS_EXCEPTIONS", "serverName,IPList"},
    {"GET_RPROXY_DDOS_EXCEPTIONS", "serverName"},
    {"SET_CPROXY_DDOS_EXCEPTIONS", "serverName,IPList"},
    {"GET_CPROXY_DDOS_EXCEPTIONS", "serverName"},
    {"GET_NPAT_SETTINGS", ""},
    {"GET_NPAT_IP_LIST_PER_ADAPTER", "LANAdapter"},
    {"SET_NPAT_SETTINGS", "NPATEnabled,LANAdapter,blockedNATIPList,defaultDNS"},
    {"SET_PAT_RULES", "PATRules"},
    {"GET_NPAT_COUNTERS", ""},
    {"SET_NPAT_LOG_SETTINGS", "fileLogsEnabled,logFile,logRotationDay,logRotationHour"},
    {"GET_RPROXY_ENABLE_SYN_FIREWALL", "serverName"},
    {"SET_RPROXY_ENABLE_SYN_FIREWALL", "serverName,enableSYNFirewall"},
    {"GET_CPROXY_ENABLE_SYN_FIREWALL", "serverName"},
    {"SET_CPROXY_ENABLE_SYN_FIREWALL", "serverName,enableSYNFirewall"},
    {"GET_CPROXY_SYN_FIREWALL_SETTINGS", "serverName"},
    {"SET_CPROXY_SYN_FIREWALL_SETTINGS", "serverName,SYNSettings"},
    {"GET_RPROXY_SYN_FIREWALL_SETTINGS", "serverName"},
    {"SET_RPROXY_SYN_FIREWALL_SETTINGS", "serverName,SYNSettings"},
    {"COPY_URL_DATA", "serverName,URL"},
    {"GET_IP_STATUS", ""},
    {"GET_CPROXY_HEADER_FILTER_DATA", "serverName"},
    {"SET_CPROXY_HEADER_FILTER_DATA", "serverName,filterRequestHeaderList,filterRequestValueList,filterResponseHeaderList,filterResponseValueList"},
    {"GET_WANLB_SETTINGS", ""},
    {"SET_WANLB_SETTINGS", "WANLBData"},
};

// Rebuilds a table cell from a type: the field names in stored order with commas between them, or
// an empty string when there are none. Comparing one string lets a single assertion cover the
// names, their spelling and their order, and a failure prints both lists whole.
std::string Joined(const QBType& type) {
  std::string out;
  // The comma goes in front of a name, and only once something has been written, so none is left
  // over at either end. The parentheses are needed: + binds tighter than ?:, so without them the
  // first pass would add "" instead of the name, out would stay empty and every type would come
  // out as "".
  for (const auto& f : type.fieldNames) out += (out.empty() ? "" : ",") + f;
  return out;
}

// GoogleTest creates a new fixture object for each test, so nothing one test does to the list
// carries over to the next.
class QBTypeListTest : public ::testing::Test {
 protected:
  // Used directly through the list and Find methods, and indirectly by QBData, which is given only
  // a type name. Building the list is also what makes QBTypes point at it, as
  // RecordValuesGetAndSet asserts, so a test that creates records needs one alive.
  QBTypeList FList;
};

// Compares sizes first, then the fixed totals, then every row by index. Going by index and not by
// name makes two swapped types fail as well, on both rows.
TEST_F(QBTypeListTest, CatalogueListsEveryTypeWithFieldsInWireOrder) {
  // A size mismatch has to end the test here, which ASSERT does and EXPECT would not: the loops
  // below take their length from the table and index the catalogue with it, so a shorter catalogue
  // would be read past its end. The extra types of a longer one would never be visited.
  ASSERT_EQ(FList.RequestTypes().size(), std::size(kRequestTable));
  ASSERT_EQ(FList.ResponseTypes().size(), std::size(kReplyTable));
  // The totals are written out because the checks above only compare catalogue and table with each
  // other: if a type were dropped from both in one change, they would still pass. Adding a type on
  // purpose therefore means raising the number here or on the next line.
  EXPECT_EQ(FList.RequestTypes().size(), 201u);
  EXPECT_EQ(FList.ResponseTypes().size(), 208u);
  for (size_t i = 0; i < std::size(kRequestTable); ++i) {
    const QBType& type = *FList.RequestTypes()[i];
    // Puts the expected type name into each failure message of this pass. Without it a mismatch in
    // the fields would show only two field lists, and "serverName" alone is the list of many
    // requests.
    SCOPED_TRACE(kRequestTable[i].Type);
    // An exact comparison, stricter than the lookups, which ignore case: a type stored as
    // "Initialize" would still be found by name but fails here.
    EXPECT_EQ(type.name, kRequestTable[i].Type);
    EXPECT_EQ(Joined(type), kRequestTable[i].Fields);
    // fieldCount is a member of its own beside fieldNames, so the two could drift apart; a loop up
    // to the count would then miss a field or run past the names. The cast turns the unsigned size
    // into an int before the comparison.
    EXPECT_EQ(type.fieldCount, static_cast<int>(type.fieldNames.size()));
  }
  // The replies need their own loop, since the tables differ in length and their rows do not line
  // up throughout: after ADD_ADMIN_USER comes RESET_ADMIN_PASSWORD among the requests but
  // GET_SERVERS_DATA among the replies.
  for (size_t i = 0; i < std::size(kReplyTable); ++i) {
    const QBType& type = *FList.ResponseTypes()[i];
    SCOPED_TRACE(kReplyTable[i].Type);
    EXPECT_EQ(type.name, kReplyTable[i].Type);
    // For a reply without fields, such as SET_WANLB_SETTINGS, both sides are "", because the loop
    // in Joined has nothing to visit.
    EXPECT_EQ(Joined(type), kReplyTable[i].Fields);
    EXPECT_EQ(type.fieldCount, static_cast<int>(type.fieldNames.size()));
  }
}

// Guards the lookups: since they ignore case, two types in one list whose names differ only in
// case could not both be reached by name, and the same holds for two fields of one type. Each name
// is folded to one case and put into a set; a name the set already holds is a failure.
TEST_F(QBTypeListTest, NamesAreUniqueIgnoringCase) {
  // The lists are visited through pointers because a braced list holds copies of its elements;
  // this way the catalogue's own lists are read.
  for (const auto* list : {&FList.RequestTypes(), &FList.ResponseTypes()}) {
    // Declared inside the outer loop, so each list starts with an empty set. One set for both
    // would fail at once, as INITIALIZE, for one, is both a request and a reply.
    std::set<std::string> names;
    for (const auto& type : *list) {
      std::string upper;
      // The inner cast is needed because std::toupper takes an int that must be EOF or fit an
      // unsigned char, and a char beyond ASCII is negative where char is signed. The result is an
      // int again, hence the outer cast.
      for (char c : type->name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The second member of insert's result is false when an equal key was already there, so the
      // insertion itself is the duplicate test. The set holds the folded name, while the message
      // prints the name as stored.
      EXPECT_TRUE(names.insert(upper).second) << type->name;
      // A new set for every type: field names have to be unique only within their type, and
      // "result" returns in a great many replies.
      std::set<std::string> fields;
      for (const auto& f : type->fieldNames) {
        std::string lower;
        // Lower case here and upper case above are equally good, as long as all the names in one
        // set are folded the same way.
        for (char c : f) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Prints "TYPE.field", since the field name alone would not tell which type repeats it.
        // EXPECT lets the loops go on, so one run reports every clash.
        EXPECT_TRUE(fields.insert(lower).second) << type->name << "." << f;
      }
    }
  }
}

// Runs both lookups over one table of cases: exact and changed case, names known on one side only,
// an empty name and an unknown one. A name that is not found must give the shared empty type and
// not null, so a caller can read name and fieldCount without a null check.
TEST_F(QBTypeListTest, LookupIgnoresCaseAndFallsBackToTheEmptyType) {
  const struct {
    const char* Name;
    // Selects the list to search. The same name can end differently on the two sides, as "ERROR"
    // does in the rows below.
    bool Request;
    // Spelled as the catalogue stores it and not as asked for: "initialize" must come back as a
    // type named "INITIALIZE".
    const char* Found;  // "" for the empty type
  } Cases[] = {
      {"INITIALIZE", true, "INITIALIZE"},
      {"initialize", true, "INITIALIZE"},
      {"Check_Connection", false, "CHECK_CONNECTION"},
      {"ERROR", true, ""},  // a reply-only type
      {"ERROR", false, "ERROR"},
      {"SET_NPAT_LOG_SETTINGS", false, ""},  // a request without reply type
      {"SET_CPROXY_SYN_FIREWALL_SETTINGS", true, "SET_CPROXY_SYN_FIREWALL_SETTINGS"},
      {"", true, ""},
      {"NO_SUCH_TYPE", false, ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const QBType* type =
        c.Request ? FList.FindRequestType(c.Name) : FList.FindResponseType(c.Name);
    // Has to be an ASSERT, because the next line dereferences the pointer; after a mere EXPECT a
    // null would be followed and could take the whole test program down.
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->name, c.Found);
    // True for the rows that expect the empty type: the first character of an empty C string is
    // its terminator. Writing c.Found == "" would compare addresses instead.
    if (*c.Found == '\0') {
      // Checks identity and not just an empty name: a failed lookup has to return this one object,
      // so that code can recognise an unknown type by comparing pointers. A second nameless type
      // would pass the name check above but fail here.
      EXPECT_EQ(type, QBTypeList::EmptyType());
      EXPECT_EQ(type->fieldCount, 0);
    }
  }
}

// Takes records through creation, reading and writing, with one type that has fields and one that
// is unknown. The rule it pins down is the difference between a field that is declared but unset,
// which reads as "", and one the type does not have, which reads as qbw::NotFound and cannot be
// created by setting it.
TEST_F(QBTypeListTest, RecordValuesGetAndSet) {
  // QBData takes no list argument, so the records below depend on this global pointing at the
  // fixture's list. If it does not, the test stops here and spares the reader a row of misleading
  // failures.
  ASSERT_EQ(QBTypes, &FList);
  // The record keeps the catalogue's type, so its name reads back in capitals whatever case it was
  // asked for in.
  QBData lower("rproxy_get_sni_domain_settings", false);
  EXPECT_EQ(lower.type()->name, "RPROXY_GET_SNI_DOMAIN_SETTINGS");
  // The second argument matters: as a reply this type has eight fields, from certFile to useTLSv1,
  // while the request of the same name has only serverName and SNIDomain.
  QBData sni(qbw::RPROXY_GET_SNI_DOMAIN_SETTINGS, false);
  EXPECT_EQ(sni.values().size(), 8u);
  // Every declared field can be read before anything is set, so a reader cannot tell an unset
  // field from one set to "".
  for (const auto& f : sni.type()->fieldNames) EXPECT_EQ(sni.GetValue(f), "") << f;
  // serverName belongs to the request of this name but not to the reply, so the marker comes back
  // and not "". That lets a caller tell a field the type lacks from an empty value.
  EXPECT_EQ(sni.GetValue(qbw::serverName), qbw::NotFound);

  // Written under a name in capitals and read back below as certFile: fields, like types, are
  // matched without regard to case.
  sni.SetValue("CERTFILE", "a.pem");
  // Writing a field the type does not have is dropped without any sign to the caller; only the
  // later read shows it.
  sni.SetValue(qbw::serverName, "ignored");
  EXPECT_EQ(sni.GetValue(qbw::certFile), "a.pem");
  // The values run parallel to fieldNames: certFile is the first field of this type, so its text
  // must sit at index 0. Walking both by the same index pairs each name with its value.
  EXPECT_EQ(sni.values()[0], "a.pem");
  EXPECT_EQ(sni.GetValue(qbw::serverName), qbw::NotFound);

  // An unknown name still gives a usable record: type() leads to the empty type and not to null,
  // so its name can be read.
  QBData none("NO_SUCH_TYPE", true);
  EXPECT_EQ(none.type()->name, "");
  EXPECT_TRUE(none.values().empty());
  // Many replies have a result field, but this record's type has no fields at all, so the write
  // goes nowhere and the read below returns the marker.
  none.SetValue(qbw::result, qbw::True);
  EXPECT_EQ(none.GetValue(qbw::result), qbw::NotFound);
}

// Written with TEST and not TEST_F because the fixture would build its list before the body runs,
// and this check needs the list built after the locale has changed. GoogleTest does not allow both
// kinds in one suite, hence the separate suite name.
TEST(QBTypeListFormatTest, NumbersUseADotWhateverTheLocale) {
  // LC_NUMERIC decides which decimal separator the printf family writes, and the German setting
  // uses a comma. The call acts on the whole process, not only on this test. Where the locale is
  // not installed, setlocale returns null and leaves the setting as it was.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may be missing; the check holds either way
  // Not used by name below: building it is the step under test. Nothing else runs between the
  // locale change and the output, so the constructor has to bring the dot back. Moved above
  // setlocale, this line would leave the comma in force wherever the locale exists.
  QBTypeList list;
  char text[32];
  // 1.5 is exact in binary, so rounding plays no part and only the separator can differ: with the
  // comma still in force the text would be "1,5".
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  // Compares the characters; EXPECT_EQ on the array and the literal would compare two addresses.
  EXPECT_STREQ(text, "1.5");
}

}  // namespace
}  // namespace zv
