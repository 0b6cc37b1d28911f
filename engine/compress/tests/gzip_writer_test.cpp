/*
 * Checks the gzip members CA2GZIP builds in three ways: reading the header and length bytes
 * directly, inflating them again through zlib, and passing one as a file to Python's gzip module.
 * The first two tests share the Gunzip helper, while the last goes through temporary files and a
 * shell command, so it also needs python3 on the path.
 */
#include "engine/compress/gzip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace zv {
namespace {

// Inflates a gzip member with zlib's own gzip reader (header and trailer checked).
bool Gunzip(const char* data, int64_t size, std::string& out) {
  z_stream s{};
  // 15 is the largest window, and the added 16 makes inflate accept only a gzip wrapper, so a zlib
  // or raw deflate stream fails.
  if (inflateInit2(&s, 16 + 15) != Z_OK) return false;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.avail_in = static_cast<uInt>(size);
  char buf[8192];
  int r;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    // A cut member also ends the loop: with no input left and nothing to write, inflate returns
    // Z_BUF_ERROR, not Z_OK.
    r = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (r == Z_OK);
  inflateEnd(&s);
  // Input left over after the trailer counts as failure, so the output must be exactly one member.
  return r == Z_STREAM_END && s.avail_in == 0;
}

std::string RandomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(GzipWriterTest, RoundTripsAndWritesTheFixedHeaderAndTrailer) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "<p>line " + std::to_string(i) + " of a page</p>\n";
  // The random and stored outputs exceed the writer's 16384-byte window, so its inner deflate loop
  // has to run several times.
  const struct { const char* Name; std::string Input; int Level; } cases[] = {
      {"one byte", "x", 6},
      {"html level 1", text, 1},
      {"html level 9", text, 9},
      {"random (does not compress)", RandomBytes(300000, 7), 6},
      {"stored (level 0)", text, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CA2GZIP gz(c.Input.data(), static_cast<int64_t>(c.Input.size()), c.Level);
    ASSERT_NE(gz.OutputBuffer(), nullptr);
    // 18 is the 10-byte header plus the 8-byte trailer.
    ASSERT_GE(gz.OutputSize(), 18);
    const auto* b = reinterpret_cast<const unsigned char*>(gz.OutputBuffer());
    EXPECT_EQ(b[0], 0x1F);
    EXPECT_EQ(b[1], 0x8B);
    EXPECT_EQ(b[2], 8);
    for (int i = 3; i < 10; ++i) EXPECT_EQ(b[i], 0) << i;
    const auto* t = b + gz.OutputSize() - 4;
    // Least significant byte first: 300000 is 0x000493E0, stored as E0 93 04 00. The top byte is
    // cast before shifting because a value of 0x80 or more would overflow int.
    const uint32_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<uint32_t>(t[3]) << 24);
    EXPECT_EQ(isize, static_cast<uint32_t>(c.Input.size()));
    std::string back;
    ASSERT_TRUE(Gunzip(gz.OutputBuffer(), gz.OutputSize(), back));
    EXPECT_EQ(back, c.Input);
  }
}

TEST(GzipWriterTest, LengthMinusOneReadsUpToTheZeroByteAndNoInputGivesNothing) {
  CA2GZIP gz("hello", -1, 6);
  std::string back;
  ASSERT_TRUE(Gunzip(gz.OutputBuffer(), gz.OutputSize(), back));
  EXPECT_EQ(back, "hello");
  // The null pointer decides here; the length of 10 is never used.
  CA2GZIP none(nullptr, 10, 6);
  EXPECT_EQ(none.OutputBuffer(), nullptr);
  EXPECT_EQ(none.OutputSize(), 0);
  CA2GZIP badLevel("abc", 3, 42);  // zlib refuses the level: empty, no partial member
  EXPECT_EQ(badLevel.OutputSize(), 0);
}

TEST(GzipWriterTest, PythonsGzipModuleAcceptsTheOutput) {
  if (std::system("python3 -c 'import gzip' >/dev/null 2>&1") != 0) FAIL() << "no python3 with its gzip module";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "text/css { color: #" + std::to_string(i) + " }\n";
  CA2GZIP gz(text.data(), static_cast<int64_t>(text.size()), 6);
  const std::string dir = testing::TempDir();
  const std::string gzPath = dir + "/zv_gzip_writer_test.gz";
  const std::string outPath = dir + "/zv_gzip_writer_test.out";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(gzPath, std::ios::binary).write(gz.OutputBuffer(), gz.OutputSize());
  const std::string cmd = "python3 -c \"import gzip,sys; open(sys.argv[2],'wb').write(gzip.open(sys.argv[1]).read())\" " +
                          gzPath + " " + outPath;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(outPath, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, text);
  std::remove(gzPath.c_str());
  std::remove(outPath.c_str());
}

}  // namespace
}  // namespace zv
