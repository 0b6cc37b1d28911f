/*
 * Answers country, city and organisation questions about IPv4 texts from GeoIP databases, with "-"
 * for whatever cannot be answered. The country lookups borrow a handle that OpenGeoIPDatabase made
 * and that stays open until CloseGeoIPDatabase, while the city and organisation lookups open and
 * free a database within each call. The one state kept between calls is the set of paths already
 * reported, guarded by its own mutex.
 */
#include "engine/core/geoip_interface.h"

#include <GeoIP.h>
#include <GeoIPCity.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "engine/core/address_utils.h"
#include "engine/core/path_utils.h"

namespace zv {

namespace {

// Reports an unusable database once per path, so a site reloading its settings does not
// repeat the line.
void ReportUnusableDatabase(const std::string& path, const char* why) {
  static std::mutex reportedLock;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> hold(reportedLock);
  // insert gives false for a path already in the set. Paths stay there until the process ends, so
  // a file that is repaired and breaks again stays silent.
  if (!reported.insert(path).second) return;
  std::fprintf(stderr, "GeoIP: %s \"%s\"; country lookups answer \"-\"\n", why, path.c_str());
}

// Opens a database of the library's own files without its messages on standard error.
GeoIP* OpenQuietly(const char* path) {
  return GeoIP_open(path, GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
}

}  // namespace

std::string CountryDatabasePath(const std::string& programFolder,
                                const std::string& systemDatabase) {
  const std::string own = JoinPath(programFolder, "GeoIP.dat");
  // Existence is enough here, not readability: an unreadable own copy is still chosen and then
  // reported on opening, instead of being silently replaced by the system one.
  if (::access(own.c_str(), F_OK) == 0) return own;
  if (::access(systemDatabase.c_str(), R_OK) == 0) return systemDatabase;
  return own;
}

GeoIP* OpenGeoIPDatabase(const std::string& path) {
  GeoIP* database = OpenQuietly(path.c_str());
  if (!database) {
    ReportUnusableDatabase(path, "cannot read the database");
    return nullptr;
  }
  // Other editions, such as a city database, open without error, so the edition is checked before
  // a country lookup can use the handle.
  if (GeoIP_database_edition(database) != GEOIP_COUNTRY_EDITION) {
    GeoIP_delete(database);
    ReportUnusableDatabase(path, "not an IPv4 country database:");
    return nullptr;
  }
  return database;
}

void CloseGeoIPDatabase(GeoIP* database) {
  if (database) GeoIP_delete(database);
}

std::string LookupCountryName(GeoIP* database, std::string_view address) {
  if (!database || !IsDottedIPAddress(address)) return "-";
  const std::string text(address);
  // The _gl call writes the matched netmask here instead of into the shared handle, so concurrent
  // lookups do not write to it.
  GeoIPLookup gl{};
  const char* name = GeoIP_country_name_by_addr_gl(database, text.c_str(), &gl);
  return name ? std::string(name) : std::string("-");
}

std::string LookupCountryCode(GeoIP* database, std::string_view address) {
  if (!database || !IsDottedIPAddress(address)) return "-";
  const std::string text(address);
  GeoIPLookup gl{};
  const char* code = GeoIP_country_code_by_addr_gl(database, text.c_str(), &gl);
  return code ? std::string(code) : std::string("-");
}

std::string LookupCity(std::string_view address) {
  if (!IsDottedIPAddress(address)) return "-";
  GeoIP* database = OpenQuietly("GeoIPCity.dat");
  if (!database) return "-";
  const std::string text(address);
  GeoIPRecord* record = GeoIP_record_by_addr(database, text.c_str());
  std::string result = "-";
  if (record) {
    // A null field becomes empty but keeps its comma: a record with only the country France gives
    // ", , France".
    const auto field = [](const char* value) { return value ? std::string(value) : std::string(); };
    result =
        field(record->city) + ", " + field(record->region) + ", " + field(record->country_name);
    GeoIPRecord_delete(record);
  }
  GeoIP_delete(database);
  return result;
}

std::string LookupOrg(std::string_view address) {
  if (!IsDottedIPAddress(address)) return "-";
  GeoIP* database = OpenQuietly("GeoIPOrg.dat");
  if (!database) return "-";
  const std::string text(address);
  char* org = GeoIP_org_by_addr(database, text.c_str());
  std::string result = org ? std::string(org) : std::string("-");
  // The library allocates this text and leaves it to the caller; free accepts the null of a failed
  // lookup.
  std::free(org);
  GeoIP_delete(database);
  return result;
}

}  // namespace zv
