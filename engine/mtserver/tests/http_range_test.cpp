/*
 * Follows a Range header from text to the bytes sent: it is parsed into a list, resolved against a
 * document size into spans, then turned into a stream over the document. A malformed header makes
 * the list invalid, while a well-formed one that the document cannot satisfy stays valid but gives
 * no spans and a null stream. Small in-memory documents let whole bodies be compared byte for
 * byte.
 */
#include "engine/mtserver/http_range.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// Rewinds first, so the result is the whole stream wherever it stood. Reading ends at the first 0,
// so a stream that returned 0 between two parts would come out cut short.
std::string ReadAll(THttpDocStream& s) {
  std::string out;
  char buf[7];  // small pieces cross the boundaries of the stream's parts
  s.Seek(0);
  while (std::size_t n = s.Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

TEST(HttpRangeTest, ParsesAndResolvesAgainstTheWholeSize) {
  // Spans include both ends. A suffix counts back from the end: -5 of 100 bytes is 95-99, and -500
  // is cut to 0-99. An end past the document is clipped, so 50-500 becomes 50-99.
  const struct {
    const char* Header;
    bool Valid;
    std::vector<std::pair<int64_t, int64_t>> Spans;  // for a 100-byte document
  } Cases[] = {
      {"bytes=0-9", true, {{0, 9}}},
      {" BYTES = 10-19 , 90- ", true, {{10, 19}, {90, 99}}},
      {"bytes=-5", true, {{95, 99}}},
      {"bytes=-500", true, {{0, 99}}},
      {"bytes=50-500", true, {{50, 99}}},
      {"bytes=100-200", true, {}},
      {"bytes=-0", true, {}},
      {"bytes=5-1", false, {}},
      {"bytes=a-1", false, {}},
      {"items=0-1", false, {}},
      {"bytes=1", false, {}},
      {"bytes=99999999999999999999-", false, {}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Header);
    THttpRangeList list;
    list.InitFromString(c.Header);
    EXPECT_EQ(list.Valid(), c.Valid);
    std::vector<std::pair<int64_t, int64_t>> got;
    // Invalid lists are resolved too, and must give no spans.
    for (const auto& s : list.Resolve(100)) got.emplace_back(s.First, s.Last);
    EXPECT_EQ(got, c.Spans);
  }
}

TEST(HttpRangeTest, TooManyRangesMakeTheHeaderInvalid) {
  std::string header = "bytes=0-0";
  // One range is already there and the loop adds MaxHttpRanges more, so the header is exactly one
  // over the limit. The ranges are distinct single bytes, so overlap plays no part.
  for (std::size_t i = 1; i <= MaxHttpRanges; ++i) header += "," + std::to_string(i) + "-" + std::to_string(i);
  THttpRangeList list;
  list.InitFromString(header);
  EXPECT_FALSE(list.Valid());
}

TEST(HttpRangeTest, RangesAddingUpToMoreThanTheDocumentAreNotServed) {
  // The lengths are added up and compared with the size: 0-49 and 50-99 make exactly 100 and pass,
  // while 0-50 and 50-99 make 51 + 50 = 101 and do not.
  const struct {
    const char* Header;
    bool Excessive;  // for a 100-byte document
  } Cases[] = {
      {"bytes=0-9", false},
      {"bytes=0-49,50-99", false},
      {"bytes=-100", false},
      {"bytes=0-,0-", true},
      {"bytes=0-50,50-99", true},
      {"bytes=-100,0-0", true},
      {"bytes=0-99,200-300", false},  // only what can be served counts
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Header);
    THttpRangeList list;
    list.InitFromString(c.Header);
    ASSERT_TRUE(list.Valid());
    EXPECT_EQ(list.ExceedsWhole(100), c.Excessive);
  }
}

TEST(HttpRangeTest, SingleRangeStreamIsTheSlice) {
  THttpRangeList list;
  list.InitFromString("bytes=3-8");
  auto s = list.CreateRangeStream(std::make_unique<THttpMemoryStream>("0123456789abc"), "text/plain", 13);
  ASSERT_NE(s, nullptr);
  // Both ends count: 8 - 3 + 1 = 6 bytes.
  EXPECT_EQ(s->Size(), 6);
  EXPECT_EQ(ReadAll(*s), "345678");
  EXPECT_EQ(list.ContentRangeText(13), "3-8/13");
}

TEST(HttpRangeTest, SeveralRangesMakeAMultipartBody) {
  THttpRangeList list;
  list.InitFromString("bytes=0-1,-2");
  auto s = list.CreateRangeStream(std::make_unique<THttpMemoryStream>("0123456789"), "text/plain", 10);
  ASSERT_NE(s, nullptr);
  const std::string b(HttpRangeBoundary);
  // The line break before a later delimiter belongs to the delimiter, not to the part's data; the
  // first delimiter has none. The suffix -2 of ten bytes resolves to 8-9.
  const std::string expected = "--" + b + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                               "\r\n--" + b + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 8-9/10\r\n\r\n89" +
                               "\r\n--" + b + "--\r\n";
  EXPECT_EQ(ReadAll(*s), expected);
  // Size must count the delimiters and part heads too, not just the four document bytes.
  EXPECT_EQ(s->Size(), static_cast<int64_t>(expected.size()));
}

TEST(HttpRangeTest, UnsatisfiableGivesNoStream) {
  THttpRangeList list;
  // The last byte of ten is at offset 9, so this starts one past the end.
  list.InitFromString("bytes=10-");
  EXPECT_EQ(list.CreateRangeStream(std::make_unique<THttpMemoryStream>("0123456789"), "x", 10), nullptr);
  EXPECT_EQ(list.CreateRangeStream(std::make_unique<THttpMemoryStream>(""), "x", 0), nullptr);
}

}  // namespace
}  // namespace zv
