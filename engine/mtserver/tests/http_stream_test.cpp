/*
 * Checks the body streams against real files and in-memory text. The fixture gives each test its
 * own temporary directory, so file names can't clash. Reading moves a stream's position on, Seek
 * sets it, and a read at or past the end returns 0.
 */
#include "engine/mtserver/http_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace zv {
namespace {

class HttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv_http_stream_XXXXXX";
    FDir = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + FDir).c_str()); }
  std::string FDir;
};

TEST_F(HttpStreamTest, FileStreamReadsFromAnyPosition) {
  // The temporary ofstream is destroyed at the semicolon, which flushes and closes it, so all ten
  // bytes are there before Open.
  std::ofstream(FDir + "/f") << "0123456789";
  auto s = THttpFileStream::Open(FDir + "/f");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Size(), 10);
  char buf[16];
  s->Seek(7);
  ASSERT_EQ(s->Read(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(s->Read(buf, sizeof buf), 0u);
  s->Seek(100);
  EXPECT_EQ(s->Read(buf, sizeof buf), 0u);
  s->Seek(0);
  ASSERT_EQ(s->Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
}

TEST_F(HttpStreamTest, OnlyRegularFilesOpen) {
  ::mkdir((FDir + "/d").c_str(), 0755);
  EXPECT_EQ(THttpFileStream::Open(FDir + "/d"), nullptr);
  EXPECT_EQ(THttpFileStream::Open(FDir + "/missing"), nullptr);
  // A FIFO without a writer is refused at once instead of blocking the worker in open().
  ASSERT_EQ(::mkfifo((FDir + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(THttpFileStream::Open(FDir + "/fifo"), nullptr);
}

TEST_F(HttpStreamTest, RangeStreamJoinsTextsAndSlices) {
  // The pieces are "<", "cde", "", "|", "j" and ">", so the size is 1+3+0+1+1+1 = 7. The empty
  // text must not end reading early.
  THttpRangeStream s(std::make_unique<THttpMemoryStream>("abcdefghij"));
  s.AddText("<");
  s.AddSlice(2, 3);
  s.AddText("");
  s.AddText("|");
  s.AddSlice(9, 1);
  s.AddText(">");
  EXPECT_EQ(s.Size(), 7);
  std::string out;
  char c;
  while (s.Read(&c, 1) == 1) out += c;  // one byte at a time crosses every piece boundary
  EXPECT_EQ(out, "<cde|j>");
  // Position 3 falls inside the first slice, on its last byte.
  s.Seek(3);
  char buf[8];
  ASSERT_EQ(s.Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "e|j>");
}

}  // namespace
}  // namespace zv
