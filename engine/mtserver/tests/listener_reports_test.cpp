// The statistics history a listener keeps: read by stamp, at most kMaxStatsHistory entries.
#include "engine/mtserver/listener_reports.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/vcl/string_list.h"

namespace zv {
namespace {

// Counts the entries by parsing the comma text. Empty text returns 0 first, so the count doesn't
// rest on how the list parses it.
std::size_t Items(const std::string& commaText) {
  if (commaText.empty()) return 0;
  platform::TStringList list;
  list.SetCommaText(commaText);
  return static_cast<std::size_t>(list.Count());
}

TEST(ListenerStatsHistoryTest, ReadByStampAndBounded) {
  ListenerStatsHistory history;
  EXPECT_EQ(history.GetSince(0), "") << "empty";
  history.Add(3, 100);
  EXPECT_EQ(history.GetSince(0), "3*100") << "clients and bytes, without the stamp";
  // Each entry reads i*i, from 0*0 to 399*399, and none contains 3*100, so the search below can
  // only find the entry added first.
  for (int i = 0; i < 400; ++i) history.Add(i, static_cast<std::uint64_t>(i));
  EXPECT_EQ(Items(history.GetSince(0)), kMaxStatsHistory);
  EXPECT_EQ(history.GetSince(INT64_MAX), "") << "nothing is newer than the future";
  EXPECT_NE(history.GetSince(0).find("399*399"), std::string::npos) << "the newest entry is kept";
  EXPECT_EQ(history.GetSince(0).find("3*100"), std::string::npos) << "the oldest went first";
}

TEST(ListenerStatsHistoryTest, TheOverloadAnswerHasItsFixedText) {
  const std::string answer = BuildOverloadAnswer();
  // The body is 48 characters long, so new wording needs a new Content-length as well.
  EXPECT_EQ(answer,
            "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: 48\r\n"
            "\r\nProxy server overloaded. Please try again later.");
}

}  // namespace
}  // namespace zv
