/*
 * Checks ParseIPv4Text against inet_pton, so the expected answers come from the system and not
 * from a hand-made list. A shared helper reads one text both ways and compares the verdict and the
 * address. One test feeds it picked edge cases, the other random texts drawn from a fixed seed.
 */
#include "platform/vcl/ipv4_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace zv::platform {
namespace {

// Compares with the system's own reading: the verdict, and the address when it accepts.
void ExpectSameAsSystem(const std::string& text) {
  in_addr system{}, ours{};
  // With a known pattern in place, a write into the output for a rejected text shows in the
  // comparison below.
  std::memset(&ours, 0xA5, sizeof ours);
  const bool systemAccepts = inet_pton(AF_INET, text.c_str(), &system) == 1;
  in_addr before = ours;
  const bool weAccept = ParseIPv4Text(text.c_str(), ours);
  ASSERT_EQ(weAccept, systemAccepts) << '"' << text << '"';
  if (weAccept) {
    EXPECT_EQ(ours.s_addr, system.s_addr) << '"' << text << '"';
  } else {
    EXPECT_EQ(ours.s_addr, before.s_addr) << '"' << text << '"';  // untouched
  }
}

TEST(Ipv4TextTest, ReadsAsTheSystemDoes) {
  const char* cases[] = {
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.2.3", "192.168.100.200", "1.2.3.4",
      "", ".", "1.2.3", "1.2.3.4.", ".1.2.3.4", "1..2.3", "1.2.3.4.5", "256.1.1.1", "1.1.1.256",
      "01.2.3.4", "1.2.3.04", "1.2.3.00", "00.0.0.0", "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4",
      "+1.2.3.4", "1.2.3.4x", "1.2.3.999", "1.2.3.2550", "0x7f.0.0.1", "::1", "127.1",
      "localhost", "1.2.3.4/8", "1,2,3,4", "4294967295",
  };
  for (const char* text : cases) ExpectSameAsSystem(text);
  // A NUL ends the text for both.
  ExpectSameAsSystem(std::string("1.2.3.4\0garbage", 15));
}

TEST(Ipv4TextTest, RandomTextsOfDigitsAndDotsReadAsTheSystemReadsThem) {
  std::mt19937 random(20261215);
  const char alphabet[] = "0123456789.....12";
  // The array has 17 characters and a closing NUL, so sizeof is 18 and the last index drawn is 16.
  std::uniform_int_distribution<int> length(0, 17), pick(0, sizeof alphabet - 2);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text(static_cast<std::size_t>(length(random)), ' ');
    for (char& c : text) c = alphabet[pick(random)];
    in_addr system{};
    if (inet_pton(AF_INET, text.c_str(), &system) == 1) ++accepted;
    ExpectSameAsSystem(text);
    // A failed ASSERT leaves only the helper, so the loop has to stop itself; otherwise one fault
    // could be reported up to 200000 times.
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 500);  // the draw reaches valid addresses too, not only rejections
  // Four parts around the 255 limit, some with a leading zero.
  std::uniform_int_distribution<int> part(0, 300), zero(0, 9);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int k = 0; k < 4; ++k) {
      if (k > 0) text += '.';
      // About one part in ten gets a zero in front; a drawn 0 then becomes "00", which must be
      // refused just as "07" is.
      if (zero(random) == 0) text += '0';
      text += std::to_string(part(random));
    }
    ExpectSameAsSystem(text);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zv::platform
