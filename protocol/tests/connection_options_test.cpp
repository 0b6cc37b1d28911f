#include "protocol/connection_options.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(ConnectionOptions, ReadsEveryField) {
  HTTPClientConnectionOptions o;
  o.LoadFromText("Yes*c.pem*k.pem*1**1*socks.host*1080*2*1*HTTP/1.1*proxy.host*3128*extra*more");
  EXPECT_TRUE(o.UseSsl);
  EXPECT_EQ(o.CertFile, "c.pem");
  EXPECT_EQ(o.PrivateKeyFile, "k.pem");
  EXPECT_TRUE(o.VerifyPeer);
  EXPECT_EQ(o.CAFile, "TrustedCABundle.pem");
  EXPECT_TRUE(o.SocksEnabled);
  EXPECT_EQ(o.SocksServer, "socks.host");
  EXPECT_EQ(o.SocksPort, "1080");
  EXPECT_EQ(o.SocksLevel, 2);
  EXPECT_TRUE(o.ProxyEnabled);
  EXPECT_EQ(o.ProxyHttpVersion, "HTTP/1.1");
  EXPECT_EQ(o.ProxyServer, "proxy.host");
  EXPECT_EQ(o.ProxyPort, "3128");
  EXPECT_EQ(o.ExtraText, "extra*more");

  HTTPClientConnectionOptions p;
  p.LoadFromText("No*a*b*0*ca.pem*0*s*1*x*0*v*ps*99");
  EXPECT_FALSE(p.UseSsl);
  EXPECT_FALSE(p.VerifyPeer);
  EXPECT_EQ(p.CAFile, "ca.pem");
  EXPECT_EQ(p.SocksLevel, 0);  // not a number
  EXPECT_EQ(p.ProxyPort, "99");
  EXPECT_EQ(p.ExtraText, "");  // thirteen fields only

  HTTPClientConnectionOptions q;
  q.LoadFromText("No*a*b*0*ca.pem*0*s*1*x*0*v*ps*99*");
  EXPECT_EQ(q.ProxyPort, "99");
  EXPECT_EQ(q.ExtraText, "");
}

// The console writes what the engine reads back: a text survives a read and a write unchanged,
// and a text of thirteen fields gains only the empty ExtraText, never a copy of its last field.
TEST(ConnectionOptions, WritesWhatItRead) {
  const struct {
    const char* Text;
    const char* Written;
  } Cases[] = {
      {"Yes*c.pem*k.pem*1*ca.pem*1*s*1080*1*1*HTTP/1.1*p*3128*rest*more",
       "Yes*c.pem*k.pem*1*ca.pem*1*s*1080*1*1*HTTP/1.1*p*3128*rest*more"},
      {"No*a*b*0*ca.pem*0*s*1*0*0*v*ps*99*", "No*a*b*0*ca.pem*0*s*1*0*0*v*ps*99*"},
      {"No*a*b*0*ca.pem*0*s*1*0*0*v*ps*99", "No*a*b*0*ca.pem*0*s*1*0*0*v*ps*99*"},
      {"", "No***0*TrustedCABundle.pem*0***0*0****"},
  };
  for (const auto& c : Cases) {
    HTTPClientConnectionOptions o;
    o.LoadFromText(c.Text);
    EXPECT_EQ(o.SettingsText(), c.Written) << c.Text;
  }
}

}  // namespace
}  // namespace zv
