/*
 * Issues the process-wide settings stamps and keeps a site's two ports as text under one lock. The
 * number getters parse a copy of that text after the lock is released.
 */
#include "engine/proxy/settings/site_identity.h"

#include <atomic>
#include <charconv>

#include "engine/core/settings_file.h"

namespace zv {

uint64_t NextSettingsStamp() {
  static std::atomic<uint64_t> sequence{0};
  // fetch_add returns the value before the addition, so the first stamp is 1. Relaxed order keeps
  // stamps distinct but publishes no other data.
  return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// A port text as a number, or the fallback when it is not a whole decimal number.
int32_t PortNumber(const std::string& text, int32_t fallback) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Parsing stops at the first non-digit, so "80a" leaves ptr short of end; "99999999999"
  // overflows and sets ec. Both give the fallback.
  if (text.empty() || ec != std::errc() || ptr != end) return fallback;
  return value;
}

}  // namespace

// ---- SiteIdentity ----

SiteIdentity::SiteIdentity(const std::string& proxyName, std::string section)
    : FProxyName(proxyName), FSiteSectionName(std::move(section)) {}

std::string SiteIdentity::GetHTTPPortText() {
  LockHold hold(FPortLock);
  return FHTTPPort;
}

std::string SiteIdentity::GetHTTPSPortText() {
  LockHold hold(FPortLock);
  return FHTTPSPort;
}

void SiteIdentity::SetPortTexts(int32_t httpPort, int32_t httpsPort) {
  LockHold hold(FPortLock);
  FHTTPPort = std::to_string(httpPort);
  FHTTPSPort = std::to_string(httpsPort);
}

int32_t SiteIdentity::GetHTTPPortNumber() {
  return PortNumber(GetHTTPPortText(), 80);
}

int32_t SiteIdentity::GetHTTPSPortNumber() {
  return PortNumber(GetHTTPSPortText(), 443);
}

std::vector<int32_t> SiteIdentity::GetPortNumbers() {
  const int32_t http = GetHTTPPortNumber();
  const int32_t https = GetHTTPSPortNumber();
  // Equal ports such as 8080 twice give {8080}; unset ports give {80, 443}.
  if (http == https) return {http};
  return {http, https};
}

}  // namespace zv
