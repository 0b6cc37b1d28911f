// GunzipPieces against members written by CA2GZIP: whole, cut, damaged, and a sink that stops.
#include "engine/compress/gzip_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/compress/gzip_writer.h"

namespace zv {
namespace {

std::string Pattern(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += std::to_string(i * 7919 % 100003) + ",";
  text.resize(size);
  return text;
}

TEST(GunzipPiecesTest, InflatesWholeMembersAndRefusesCutOrDamagedOnes) {
  const std::string text = Pattern(300000);  // several output pieces
  CA2GZIP gz(text.data(), static_cast<int64_t>(text.size()), 6);
  const std::string member(gz.OutputBuffer(), static_cast<size_t>(gz.OutputSize()));
  auto collect = [](const std::string& in, std::string& out) {
    return GunzipPieces(in.data(), in.size(), [&](const char* d, size_t n) {
      out.append(d, n);
      return true;
    });
  };
  std::string out;
  EXPECT_TRUE(collect(member, out));
  EXPECT_EQ(out, text);

  std::string damaged = member;
  damaged[damaged.size() - 6] ^= 0x55;  // the CRC no longer matches
  for (const std::string& bad : {member.substr(0, member.size() / 2), damaged, std::string("plain text")}) {
    std::string ignored;
    EXPECT_FALSE(collect(bad, ignored));
  }

  int calls = 0;
  EXPECT_FALSE(GunzipPieces(member.data(), member.size(), [&](const char*, size_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zv
