// The content proxy's filter store without a settings file: the schedule test, the header rule
// matches, the stored forms of schedule times and header rules, and the target lists' checks.
#include "engine/content_proxy/content_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/proxy/settings/site_identity.h"

namespace zv {
namespace {

// Checks the schedule test and the two header matchers as plain functions fed from tables, then
// the filter store through its setters and getters. The tables run under SCOPED_TRACE, so a
// failure names its case. The last two tests build a store of their own and share nothing, but
// inside them the order of calls matters: list modes and entries stay in the store, so an
// expectation holds only for the calls made above it.
TEST(ContentFiltersTest, ScheduleWindowTable) {
  FilterSchedule office;  // 9:00 .. 18:00, weekdays only
  office.Enabled = true;
  FilterSchedule night;   // 22:30 .. 6:15 every day, across midnight
  night.Enabled = true;
  night.OnlyWeekdays = false;
  night.StartHour = 22;
  night.StartMin = 30;
  night.EndHour = 6;
  night.EndMin = 15;
  // The copy starts at 22:30, and its end is moved to 22:30 too. Such a window is the whole day,
  // not an empty one: 3:03 must be inside.
  FilterSchedule allDay = night;  // equal start and end
  allDay.EndHour = 22;
  allDay.EndMin = 30;
  // Enabled keeps its default here. The last case expects Sunday 3:00 to be inside, although the
  // default window is weekdays from 9:00: a schedule that is off must not suspend the filters.
  FilterSchedule off;  // the filters apply at all times
  // Days run from 1 for Monday to 7 for Sunday. The start minute belongs to the window and the end
  // minute does not, so 17:59 is inside and 18:00 is outside.
  const struct {
    const char* Name;
    const FilterSchedule* Schedule;
    int Day, Hour, Minute;
    bool Inside;
  } cases[] = {
      {"before the start", &office, 1, 8, 59, false},
      {"at the start", &office, 1, 9, 0, true},
      {"last minute", &office, 5, 17, 59, true},
      {"at the end", &office, 5, 18, 0, false},
      {"Saturday", &office, 6, 12, 0, false},
      {"Sunday", &office, 7, 12, 0, false},
      {"night start", &night, 6, 22, 30, true},
      {"midnight", &night, 7, 0, 0, true},
      {"night last minute", &night, 1, 6, 14, true},
      {"night end", &night, 1, 6, 15, false},
      {"noon", &night, 3, 12, 0, false},
      {"all day", &allDay, 4, 3, 3, true},
      {"schedule off", &off, 7, 3, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsInsideFilterSchedule(*c.Schedule, c.Day, c.Hour, c.Minute), c.Inside);
  }
}

TEST(ContentFiltersTest, HeaderRuleMatches) {
  // Rule names and values are in lower case, the form GetHeaderRulesForMatching hands out; the
  // matchers have to ignore the case of the line only.
  const std::vector<HeaderRule> rules = {{"user-agent", "badbot"}, {"server", "evil 1.0"}};
  // The two matchers differ in the blanks they accept. For "User-Agent:BadBot" the request side
  // finds the value at once, while the response side skips one character, the B, and compares
  // "adbot".
  const struct {
    const char* Line;
    bool Request, Response;
  } cases[] = {
      {"User-Agent: badbot", true, true},
      {"USER-AGENT:    BadBot", true, false},  // a response skips exactly one character
      {"User-Agent:BadBot", true, false},
      {"User-Agent: BadBot/2", false, false},
      {"User-Agent: badbot \t", true, false},  // trailing blanks are no part of the value
      {"User-Agent: bad bot", false, false},
      {"Server: Evil 1.0", true, true},
      {"Server:", false, false},
      {"Accept: badbot", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(RequestHeaderLineMatches(c.Line, rules), c.Request);
    EXPECT_EQ(ResponseHeaderLineMatches(c.Line, rules), c.Response);
  }
  EXPECT_FALSE(RequestHeaderLineMatches("User-Agent: badbot", {}));
}

TEST(ContentFiltersTest, StoredFormsOfScheduleAndHeaderRules) {
  SiteIdentity site("filters", "CProxyServerData");
  ContentProxyFilters filters(site);
  // Each text is checked by itself: hour 25 and "x" fall back to 9 and 18, minute 60 to "00",
  // while the valid "7" comes back as sent, without a leading zero.
  FilterScheduleTexts sent;
  sent.StartHour = "25";
  sent.StartMin = "7";
  sent.EndHour = "x";
  sent.EndMin = "60";
  filters.SetFilterSchedule(sent);
  FilterScheduleTexts got = filters.GetFilterSchedule();
  EXPECT_EQ(got.StartHour, "9");
  EXPECT_EQ(got.StartMin, "7");
  EXPECT_EQ(got.EndHour, "18");
  EXPECT_EQ(got.EndMin, "00");

  const uint64_t generation = filters.Generation();
  HeaderFilterLists lists;
  // Three names meet two values: X-B has no partner and must be dropped rather than stored with an
  // empty value.
  lists.RequestNames = {"User-Agent", "X-A", "X-B"};
  lists.RequestValues = {"BadBot", "1"};
  lists.ResponseNames = {"Server"};
  lists.ResponseValues = {"a:b"};
  filters.SetHeaderFilterRules(lists);
  EXPECT_GT(filters.Generation(), generation) << "connections see the change";
  const HeaderFilterLists back = filters.GetHeaderFilterRules();
  EXPECT_EQ(back.RequestNames, (std::vector<std::string>{"User-Agent", "X-A"}));
  // The settings side gets the values back in the letter case they were sent in; only the lists
  // made for matching, read below, are lowered.
  EXPECT_EQ(back.RequestValues, (std::vector<std::string>{"BadBot", "1"}));
  EXPECT_EQ(back.ResponseValues, (std::vector<std::string>{"a:b"})) << "split at the first colon";
  std::vector<HeaderRule> request, response;
  filters.GetHeaderRulesForMatching(request, response);
  // ASSERT, not EXPECT: the lines below index the vector and must not run on an empty one.
  ASSERT_EQ(request.size(), 2u);
  EXPECT_EQ(request[0].Name, "user-agent");
  EXPECT_EQ(request[0].Value, "badbot");
}

TEST(ContentFiltersTest, TargetListChecks) {
  SiteIdentity site("targets", "CProxyServerData");
  ContentProxyFilters filters(site);
  EXPECT_TRUE(filters.CheckTargetDomain("anything.test")) << "off";
  // Mode 1 is the deny list: a listed name is refused and others pass. The entry also covers its
  // subdomains, and neither letter case nor a final dot gets a name past it.
  filters.SetFilterDomainListMode(1);
  EXPECT_TRUE(filters.AddFilterDomainListEntry("example.com"));
  EXPECT_FALSE(filters.AddFilterDomainListEntry("EXAMPLE.com"));
  EXPECT_FALSE(filters.AddFilterDomainListEntry(""));
  EXPECT_FALSE(filters.CheckTargetDomain("Example.COM."));
  EXPECT_FALSE(filters.CheckTargetDomain("www.example.com"));
  EXPECT_TRUE(filters.CheckTargetDomain("example.org"));
  EXPECT_TRUE(filters.CheckTargetDomain("Error : no name")) << "a failed lookup passes a deny list";
  // Mode 0 turns the same entries into an allow list, so the answers flip: example.com passes now,
  // and a failed lookup, which matches no entry, is refused.
  filters.SetFilterDomainListMode(0);
  EXPECT_TRUE(filters.CheckTargetDomain("example.com"));
  EXPECT_FALSE(filters.CheckTargetDomain("Error : no name"));

  filters.SetFilterCountryListMode(1);
  filters.AddFilterCountryListEntry("LAN Subnet");
  filters.AddFilterCountryListEntry("France");
  filters.AddFilterCountryListEntry("France");
  platform::TStringList countries;
  filters.GetFilterCountryList(countries);
  EXPECT_EQ(countries.Count(), 2) << "sorted, duplicates ignored";
  EXPECT_FALSE(filters.CheckTargetCountry("-", "10.1.2.3"));
  EXPECT_FALSE(filters.CheckTargetCountry("LAN", "192.168.0.10"));
  EXPECT_FALSE(filters.CheckTargetCountry("France", "2.2.2.2"));
  EXPECT_TRUE(filters.CheckTargetCountry("LAN", "8.8.8.8"));
  filters.SetFilterCountryListMode(0);
  EXPECT_FALSE(filters.CheckTargetCountry("LAN", "8.8.8.8")) << "\"LAN\" is not listed";
  EXPECT_TRUE(filters.CheckTargetCountry("France", "2.2.2.2"));
}

}  // namespace
}  // namespace zv
