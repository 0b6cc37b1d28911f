/*
 * Drives SNIDomainsInfoContainer against a real settings file in a throwaway folder. A test may
 * first write ini text; it then loads the container, edits or saves it, and reads back the joined
 * name list and the settings per name. Saving is checked both by reading raw ini keys and by
 * loading a second container. ZV_HOME has to be set before the first load, because File() and the
 * container must meet at the same path.
 */
#include "engine/reverse_proxy/site/sni_domains.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "engine/core/settings_file.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv {
namespace {

// Each test gets its own program folder and settings-file lock; the site is "Shop", so its
// file is "ZV - Shop.ini".
class SNIDomainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix into this buffer, so it must be a writable array.
    char pattern[] = "/tmp/zv_sni_XXXXXX";
    Home = mkdtemp(pattern);
    setenv("ZV_HOME", Home.c_str(), 1);
    CreateSettingsFileGlobals();
  }
  void TearDown() override {
    DestroySettingsFileGlobals();
    unsetenv("ZV_HOME");
    std::filesystem::remove_all(Home);
  }
  // Goes through the ini class, and nothing reaches the disk until UpdateFile. Call it before
  // LoadSNIDomains.
  void WriteFile(const std::string& text) {
    platform::TMemIniFile ini(File());
    ini.SetText(text);
    ini.UpdateFile();
  }
  std::string File() const { return Home + "/ZV - Shop.ini"; }
  // The lookup runs while the container's lock is held and fills a local object, so expectations
  // run after the lock is released.
  EncryptionSettings Settings(SNIDomainsInfoContainer& list, const std::string& name) {
    EncryptionSettings out;
    list.Lock().Enter();
    list.GetDomainSettings(name, out);
    list.Lock().Leave();
    return out;
  }

  std::string Home;
  // Constructed before SetUp sets ZV_HOME, so the tests rely on the folder being looked up at load
  // or save time.
  SNIDomainsInfoContainer Sites{"Shop"};
};

TEST_F(SNIDomainsTest, OlderSingleCertificateFileBecomesTheDefaultEntry) {
  // There is no SNIDomainCount here, so the certificate keys of this section itself supply the "*"
  // entry.
  WriteFile("[EncryptionSettings]\nCertFile=/etc/zv/site.crt\nPrivateKey=/etc/zv/site.key\n");
  Sites.LoadSNIDomains();
  EXPECT_EQ(Sites.GetDomainNames(), "*");
  const EncryptionSettings s = Settings(Sites, "*");
  EXPECT_EQ(s.certFile, "/etc/zv/site.crt");
  EXPECT_EQ(s.privateKey, "/etc/zv/site.key");
  EXPECT_EQ(s.acceptedHosts, "localhost");
  EXPECT_TRUE(s.useSSLv2 && s.useSSLv3 && s.useTLSv1);

  // Saving switches to the layout with a count, numbered names and one "SNIDomain-" section per
  // name.
  ASSERT_TRUE(Sites.SaveSNIDomains());
  const platform::TMemIniFile ini(File());
  EXPECT_EQ(ini.ReadString("EncryptionSettings", "SNIDomainCount", ""), "1");
  EXPECT_EQ(ini.ReadString("EncryptionSettings", "SNIDomainName0", ""), "*");
  EXPECT_EQ(ini.ReadString("SNIDomain-*", "CertFile", ""), "/etc/zv/site.crt");
  EXPECT_EQ(ini.ReadString("SNIDomain-*", "UseSSLv2", ""), "1");
}

TEST_F(SNIDomainsTest, StoredNamesAreLowerCasedAndLocalhostIsTheDefault) {
  WriteFile(
      "[EncryptionSettings]\nSNIDomainCount=2\nSNIDomainName0=localhost\n"
      "SNIDomainName1=Shop.Example.COM\n[SNIDomain-localhost]\nCertFile=default.crt\n"
      "[SNIDomain-shop.example.com]\nCertFile=shop.crt\nUseSSLv3=0\n");
  Sites.LoadSNIDomains();
  // The stored name "localhost" comes back as "*", and its section still supplies the certificate.
  EXPECT_EQ(Sites.GetDomainNames(), "*,shop.example.com");
  EXPECT_EQ(Settings(Sites, "*").certFile, "default.crt");
  const EncryptionSettings shop = Settings(Sites, "SHOP.example.com");
  EXPECT_EQ(shop.certFile, "shop.crt");
  // The section names no accepted hosts, so the entry's own lower-cased name is used.
  EXPECT_EQ(shop.acceptedHosts, "shop.example.com");
  EXPECT_FALSE(shop.useSSLv3);
  // An unknown name reads the default entry.
  EXPECT_EQ(Settings(Sites, "other.example.net").certFile, "default.crt");

  ASSERT_TRUE(Sites.SaveSNIDomains());
  SNIDomainsInfoContainer again("Shop");
  again.LoadSNIDomains();
  EXPECT_EQ(again.GetDomainNames(), "*,shop.example.com");
  EXPECT_EQ(Settings(again, "shop.example.com").certFile, "shop.crt");
}

TEST_F(SNIDomainsTest, EditsKeepTheDefaultAndTheOrder) {
  Sites.LoadSNIDomains();  // no file: "*" from the older keys' defaults
  EXPECT_TRUE(Sites.AddDomain("Shop.Example.com"));
  // Differs from the name just added only in letter case, so it counts as a duplicate.
  EXPECT_FALSE(Sites.AddDomain("shop.example.COM"));
  EXPECT_TRUE(Sites.AddDomain("my-site.example.com"));
  EXPECT_TRUE(Sites.AddDomain("mya.example.com"));
  // "*" stays first and the rest follow byte order: "my-site" precedes "mya" because '-' (0x2D) is
  // below 'a' (0x61).
  EXPECT_EQ(Sites.GetDomainNames(), "*,my-site.example.com,mya.example.com,shop.example.com");
  const EncryptionSettings added = Settings(Sites, "shop.example.com");
  // An added entry starts with SSLv2 off, unlike the one read from the single-certificate file.
  EXPECT_FALSE(added.useSSLv2);
  EXPECT_TRUE(added.useSSLv3 && added.useTLSv1);
  EXPECT_EQ(added.acceptedHosts, "shop.example.com");

  EXPECT_FALSE(Sites.RemoveDomain("*"));
  EXPECT_FALSE(Sites.RemoveDomain("absent.example.com"));
  EXPECT_TRUE(Sites.RemoveDomain("My-Site.example.com"));
  EXPECT_FALSE(Sites.RenameDomain("*", "www.example.com", nullptr));
  EXPECT_FALSE(Sites.RenameDomain("absent.example.com", "x.example.com", nullptr));
  // The renamed entry moves to its new sorted place, from before "shop" to after it.
  EXPECT_TRUE(Sites.RenameDomain("MYA.example.com", "Zed.Example.com", nullptr));
  EXPECT_EQ(Sites.GetDomainNames(), "*,shop.example.com,zed.example.com");

  auto replacement = std::make_unique<EncryptionSettings>();
  replacement->certFile = "new.crt";
  // "*" cannot take another name, but renaming it to itself is accepted and installs the
  // replacement settings, whose ownership passes to the call.
  EXPECT_TRUE(Sites.RenameDomain("*", "*", std::move(replacement)));
  EXPECT_EQ(Settings(Sites, "*").certFile, "new.crt");

  EXPECT_TRUE(Sites.SetDomainCertificate("Shop.Example.com", "s.crt", "s.key"));
  EXPECT_FALSE(Sites.SetDomainCertificate("absent.example.com", "s.crt", "s.key"));
  EXPECT_EQ(Settings(Sites, "shop.example.com").privateKey, "s.key");
}

TEST_F(SNIDomainsTest, CloneCopiesRecordsWithoutContexts) {
  Sites.LoadSNIDomains();
  Sites.AddDomain("shop.example.com");
  auto copy = Sites.Clone();
  EXPECT_EQ(copy->GetDomainNames(), Sites.GetDomainNames());
  EXPECT_EQ(copy->FindContext("shop.example.com"), nullptr);
  // Changing the source after cloning shows that the copy holds its own list.
  Sites.RemoveDomain("shop.example.com");
  EXPECT_EQ(copy->GetDomainNames(), "*,shop.example.com");
}

}  // namespace
}  // namespace zv
