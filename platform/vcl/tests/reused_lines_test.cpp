#include "platform/vcl/reused_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::platform {
namespace {

TEST(ReusedLinesTest, FillsKeepsAndTrimsLines) {
  std::vector<std::string> lines = {"GET / HTTP/1.1", "Host: a", "Old: 1", "Old: 2"};
  ReusedLines reused(lines);
  reused.Keep(1);
  EXPECT_TRUE(reused.Next().empty());  // the old text is emptied before it is handed out
  lines[1] = "Host: b";
  reused.Next().append("Accept: */*");
  reused.Trim();
  EXPECT_EQ(lines, (std::vector<std::string>{"GET / HTTP/1.1", "Host: b", "Accept: */*"}));

  ReusedLines more(lines);
  more.Keep(3);
  more.Next().append("Connection: keep-alive");
  more.Trim();
  EXPECT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines.back(), "Connection: keep-alive");
}

TEST(ReusedLinesTest, ATrimmedBlockServesTheThreadsNextLine) {
  const std::string longLine(200, 'x');  // beyond the inline text: a block of its own
  std::vector<std::string> first = {"Request", longLine};
  const char* block = first[1].data();
  ReusedLines one(first);
  one.Next().append("Request");
  one.Trim();
  ASSERT_EQ(first.size(), 1U);

  std::vector<std::string> second;
  ReusedLines two(second);
  std::string& line = two.Next();
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(line.data(), block);  // the dropped text's block, not a new one
  line.append("X-Forwarded-For: 127.0.0.1");
  two.Trim();
  EXPECT_EQ(second, std::vector<std::string>{"X-Forwarded-For: 127.0.0.1"});

  // A large text is not kept for the thread.
  std::vector<std::string> big = {std::string(4096, 'y')};
  ReusedLines three(big);
  three.Trim();
  EXPECT_TRUE(big.empty());
  std::vector<std::string> after;
  ReusedLines four(after);
  EXPECT_LT(four.Next().capacity(), 4096U);
}

}  // namespace
}  // namespace zv::platform
