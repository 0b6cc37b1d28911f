// Country, city and organisation lookups of IPv4 addresses in the legacy GeoIP database files,
// text in and text out.
//
// The country lookups use a database the caller opened (OpenGeoIPDatabase) and keeps; the
// library's memory-cached databases are read-only, so lookups may run on several threads. A
// missing or unreadable database is never fatal: it opens as nullptr (logged once per path) and
// every lookup against it answers "-", which callers map to their "LAN" country.
#pragma once

#include <string>
#include <string_view>

typedef struct GeoIPTag GeoIP;

namespace zv {

// The country database the engine opens: "GeoIP.dat" in the program folder when there is one
// (an operator's own copy), else Debian's (geoip-database) when it is installed, else the
// program folder's path, which then reports itself missing when opened.
std::string CountryDatabasePath(const std::string& programFolder,
                                const std::string& systemDatabase = "/usr/share/GeoIP/GeoIP.dat");

// Opens a country database read into memory; nullptr (with one line on standard error per
// path) when it is missing or unreadable. Free it with CloseGeoIPDatabase.
GeoIP* OpenGeoIPDatabase(const std::string& path);
void CloseGeoIPDatabase(GeoIP* database);

// The country's name as the database writes it; "-" when the lookup does not succeed (also
// for a null database or a text that is not an IPv4 address).
std::string LookupCountryName(GeoIP* database, std::string_view address);
// The two-letter country code; "-" when the lookup does not succeed.
std::string LookupCountryCode(GeoIP* database, std::string_view address);
// "city, region, country" from "GeoIPCity.dat" in the current folder; "-" on failure.
std::string LookupCity(std::string_view address);
// The organisation name from "GeoIPOrg.dat" in the current folder; "-" on failure.
std::string LookupOrg(std::string_view address);

}  // namespace zv
