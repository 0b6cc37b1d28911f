#include "engine/cache/cache_store_decision.h"

#include <array>

namespace zv {

namespace {

constexpr std::array<std::string_view, 10> StorableStatuses = {
    "200", "204", "206", "301", "302", "307", "403", "404", "500", "503"};

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Calls visit(name) for each comma-separated item of a header value; a directive's name is the
// part before "=". Stops early when visit returns false.
template <class Visit>
void ForEachItemName(std::string_view value, Visit&& visit) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    item = TrimBlanks(item.substr(0, item.find('=')));
    if (!item.empty() && !visit(item)) return;
  }
}

}  // namespace

bool MayStoreResponse(const CacheStoreFacts& facts) {
  if (facts.Status.empty() || facts.NotCacheable) return false;
  if (facts.BackendNoCache && !facts.VerifyFrequencyOverride) return false;
  bool storable = false;
  for (std::string_view status : StorableStatuses) storable = storable || facts.Status == status;
  if (!storable) return false;

  bool noStore = false;
  bool shared = false;  // "public" or "s-maxage"
  ForEachItemName(facts.CacheControl, [&](std::string_view name) {
    noStore = noStore || EqualsNoCase(name, "no-store");
    shared = shared || EqualsNoCase(name, "public") || EqualsNoCase(name, "s-maxage");
    return true;
  });
  if (noStore) return false;
  if (facts.RequestHadCredentials && !shared) return false;

  bool varyOther = false;
  ForEachItemName(facts.Vary, [&](std::string_view name) {
    varyOther = !EqualsNoCase(name, "accept-encoding");
    return !varyOther;
  });
  return !varyOther;
}

}  // namespace zv
