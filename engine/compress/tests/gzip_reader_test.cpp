// GunzipPieces against members written by CA2GZIP: whole, cut, damaged, several in a row, and a
// sink that stops.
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

  // A body may be several members one after the other (RFC 1952): each is inflated in turn;
  // bytes after a member that are no member make the body damaged.
  CA2GZIP second("tail", 4, 6);
  const std::string tail(second.OutputBuffer(), static_cast<size_t>(second.OutputSize()));
  const struct {
    const char* Name;
    std::string Body;
    bool Inflates;
    std::string Text;
  } joined[] = {
      {"two members", member + tail, true, text + "tail"},
      {"a member after a cut one", member.substr(0, 100) + tail, false, ""},
      {"a cut second member", member + tail.substr(0, tail.size() - 3), false, ""},
      {"plain bytes after a member", member + "tail", false, ""},
  };
  for (const auto& c : joined) {
    SCOPED_TRACE(c.Name);
    std::string got;
    EXPECT_EQ(collect(c.Body, got), c.Inflates);
    if (c.Inflates) {
      EXPECT_EQ(got, c.Text);
    }
  }

  int calls = 0;
  EXPECT_FALSE(GunzipPieces(member.data(), member.size(), [&](const char*, size_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zv
