/*
 * Creates RSA keys with self-signed certificates or signing requests and has them judged from
 * outside, by the openssl command line tool and by OpenSSL's own parsing functions. The fixture
 * gives each test a folder with one key path and one certificate path. Beyond the contents, the
 * tests hold the creation functions to their rules on failure: subject values and key sizes have
 * upper bounds, an error text names the cause, and files already in place stay as they were.
 */
#include "engine/core/self_signed_cert.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zv {
namespace {

// Collects the command's standard output and sets status to what pclose returns, which is 0 only
// when the shell exits with success, or to -1 when the pipe could not be opened. Error output is
// captured only if the command itself redirects it with 2>&1. Reading to the end before pclose
// keeps the child from stalling on a full pipe.
std::string RunCommand(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return output;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  status = pclose(pipe);
  return output;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_core_cert_XXXXXX";
    FDir = mkdtemp(pattern);
    FKey = FDir + "/server.key";
    FCert = FDir + "/server.crt";
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  // Fills in a complete subject so that a test names only what it varies. Country and unit can be
  // replaced, which the test of empty fields uses. Repeated calls write to the same two paths.
  bool Create(int bits, int days, std::string& error, const std::string& country = "NL",
              const std::string& unit = "Ops") {
    return CreateSelfSignedCertificate(FKey, FCert, bits, country, "Noord-Holland", "Amsterdam",
                                       "Example BV", unit, "proxy.test", "admin@example.test",
                                       error, days);
  }

  std::string FDir, FKey, FCert;
};

TEST_F(CertificateTest, WritesAStrongSelfSignedCertificate) {
  std::string error = "untouched";
  ASSERT_TRUE(Create(1024, 365, error));  // fewer than 2048 bits are raised to 2048
  // A successful call leaves the caller's error text alone, so the return value, not an empty
  // string, tells success from failure.
  EXPECT_EQ(error, "untouched");

  struct stat st {};
  ASSERT_EQ(stat(FKey.c_str(), &st), 0);
  // The mask drops the file type bits. The private key must be readable and writable by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int status = 0;
  const std::string text = RunCommand("openssl x509 -noout -text -in '" + FCert + "'", status);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("Version: 3"), std::string::npos);
  const std::string subject =
      "CN = proxy.test, C = NL, ST = Noord-Holland, L = Amsterdam, O = Example BV, OU = Ops, "
      "emailAddress = admin@example.test";
  EXPECT_NE(text.find("Subject: " + subject), std::string::npos) << text;
  // Issuer and subject are the same name, as a self-signed certificate requires.
  EXPECT_NE(text.find("Issuer: " + subject), std::string::npos);

  // Validity exactly 365 days, and a random (non-zero, differing) serial.
  FILE* file = fopen(FCert.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  ASSERT_NE(cert, nullptr);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  // ASN1_TIME_diff splits the span into days and leftover seconds, so they are added up again: 365
  // times 86400 is 31536000.
  EXPECT_EQ(days * 86400 + seconds, 31536000);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_FALSE(BN_is_zero(serial));
  // Overwrites both files; the first certificate was already parsed into memory, so the two
  // serials can still be compared.
  ASSERT_TRUE(Create(2048, 1, error));
  file = fopen(FCert.c_str(), "r");
  X509* second = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(second)), 0);
  // The number made by ASN1_INTEGER_to_BN and the two certificates belong to the test. The
  // pointers from the get0 calls belong to their certificate and are not freed.
  BN_free(serial);
  X509_free(cert);
  X509_free(second);
}

TEST_F(CertificateTest, OpensslServerAcceptsIt) {
  std::string error;
  ASSERT_TRUE(Create(2048, 30, error)) << error;
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The server ends
  // after one connection, and the timeout ends it if no client comes.
  const std::string server = "timeout 20 openssl s_server -cert '" + FCert + "' -key '" + FKey +
                             "' -accept 127.0.0.1:0 -naccept 1 -www 2>&1";
  FILE* pipe = popen(server.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  int port = 0;
  // Reads only as far as the line that announces the port. Reading on would block here, since the
  // server then waits for the client.
  while (port == 0 && fgets(line, sizeof line, pipe)) {
    const std::string l(line);
    const size_t at = l.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(l.c_str() + at + 17);
  }
  ASSERT_GT(port, 0) << "s_server did not start";
  int status = 0;
  // The certificate serves as its own CA file, and -verify_return_error turns a failed
  // verification into a failed connection, so the exit status counts. The echo gives the client an
  // input that ends, which lets it finish.
  const std::string client = RunCommand(
      "echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
          " -servername proxy.test -CAfile '" + FCert + "' -verify_return_error -brief 2>&1",
      status);
  // Drains the server's remaining output until it exits, so that it does not write into a closed
  // pipe; pclose then collects the process.
  while (fgets(line, sizeof line, pipe)) {
  }
  pclose(pipe);
  EXPECT_EQ(status, 0) << client;
  EXPECT_NE(client.find("Verification: OK"), std::string::npos) << client;
}

TEST_F(CertificateTest, EmptySubjectFieldsStayInOrder) {
  std::string error;
  ASSERT_TRUE(Create(2048, 365, error, "", "")) << error;
  int status = 0;
  const std::string text = RunCommand("openssl x509 -noout -subject -in '" + FCert + "'", status);
  ASSERT_EQ(status, 0) << text;
  // An empty value still produces its attribute, here "C = " between the common name and the
  // state, instead of being left out.
  EXPECT_NE(text.find("CN = proxy.test, C = , ST = Noord-Holland"), std::string::npos) << text;
  EXPECT_NE(text.find("OU = , emailAddress"), std::string::npos) << text;
}

// Text typed with accents reaches the subject as the same characters, in a certificate and in
// a signing request alike.
TEST_F(CertificateTest, NonAsciiSubjectKeepsItsCharacters) {
  std::string error;
  ASSERT_TRUE(CreateSelfSignedCertificate(FKey, FCert, 2048, "DE", "Bayern", "M\u00fcnchen",
                                          "M\u00fcller GmbH", "Ops", "b\u00fccher.example",
                                          "admin@example.test", error, 365))
      << error;
  const std::string request = FDir + "/server.csr";
  // This writes a new key over the one made for the certificate. The mismatch does not matter
  // here, as only the subjects are read below.
  ASSERT_TRUE(CreateCertRequest(request, FKey, "DE", "Bayern", "M\u00fcnchen", "M\u00fcller GmbH",
                                "Ops", "b\u00fccher.example", "admin@example.test", 2048));
  // The utf8 name option makes openssl print the characters themselves, not escapes, so the same
  // text can be searched for in both outputs.
  for (const std::string& command :
       {"openssl x509 -noout -subject -nameopt utf8,sep_comma_plus_space -in '" + FCert + "'",
        "openssl req -noout -subject -nameopt utf8,sep_comma_plus_space -in '" + request + "'"}) {
    int status = 0;
    const std::string text = RunCommand(command + " 2>&1", status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("CN=b\u00fccher.example, C=DE, ST=Bayern, L=M\u00fcnchen, O=M\u00fcller GmbH"),
              std::string::npos)
        << text;
  }
}

// The key and the certificate (or request) are written together or not at all: a target that
// cannot be written, a check that refuses the new files, or a subject value beyond its bound
// leaves every file as it was (or absent), with no temporary file behind.
TEST_F(CertificateTest, AFailureLeavesEveryFileAsItWas) {
  // An existing folder at the certificate's path is a target that no file can replace, although
  // its parent folder is writable.
  ASSERT_EQ(::mkdir((FDir + "/folder.crt").c_str(), 0700), 0);
  const std::string missing = FDir + "/missing/server.crt";
  const std::string folder = FDir + "/folder.crt";
  // One character over the limit of 64 for a common name.
  const std::string longName(65, 'a');
  const struct {
    const char* What;
    std::string Key, Cert, CommonName, Country, Error;
    bool Refused;  // the check refuses the new files
  } cases[] = {
      {"key folder missing", FDir + "/missing/server.key", FCert, "x", "NL",
       "Failed to open output file: " + FDir + "/missing/server.key", false},
      {"certificate folder missing", FKey, missing, "x", "NL",
       "Failed to open output file: " + missing, false},
      {"certificate path is a folder", FKey, folder, "x", "NL",
       "Failed to open output file: " + folder, false},
      {"check refuses", FKey, FCert, "x", "NL", "not this pair", true},
      {"common name of 65", FKey, FCert, longName, "NL",
       "The common name is longer than 64 characters", false},
      {"country of 3", FKey, FCert, "x", "NLD", "The country code is longer than 2 characters",
       false},
  };
  // The first round starts without key and certificate and expects none afterwards. The second
  // puts recognisable old contents in place first and expects them back unchanged.
  for (const bool filesExist : {false, true}) {
    if (filesExist) {
      std::FILE* key = std::fopen(FKey.c_str(), "w");
      std::fputs("old key", key);
      std::fclose(key);
      std::FILE* cert = std::fopen(FCert.c_str(), "w");
      std::fputs("old certificate", cert);
      std::fclose(cert);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (filesExist ? ", over old files" : ""));
      std::string error;
      bool checked = false;
      // The last argument is a check that receives the paths of the new key and certificate; a
      // text it returns becomes the error and stops the creation, an empty one accepts the pair.
      EXPECT_FALSE(CreateSelfSignedCertificate(
          c.Key, c.Cert, 2048, c.Country, "", "", "", "", c.CommonName, "", error, 365,
          [&](const std::string& key, const std::string& cert) {
            checked = std::filesystem::exists(key) && std::filesystem::exists(cert);
            return c.Refused ? std::string("not this pair") : std::string();
          }));
      EXPECT_EQ(error, c.Error);
      // The check has to see both files on disk, and it must not run at all when an earlier step
      // has already failed, as with a missing folder or a name that is too long.
      EXPECT_EQ(checked, c.Refused);
      // The request is made without a check, so the row that relies on a refusal would succeed
      // here and is left out. The other rows must give the same error text, with the certificate's
      // path used for the request.
      if (!c.Refused) {
        std::string requestError;
        EXPECT_FALSE(CreateCertRequest(c.Cert, c.Key, c.Country, "", "", "", "", c.CommonName, "",
                                       2048, &requestError));
        EXPECT_EQ(requestError, c.Error);
      }
      std::vector<std::string> names;
      // Lists the whole folder instead of testing single names, so a leftover temporary file fails
      // the comparison whatever it is called.
      for (const auto& entry : std::filesystem::directory_iterator(FDir)) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      if (filesExist) {
        EXPECT_EQ(names, (std::vector<std::string>{"folder.crt", "server.crt", "server.key"}));
        int status = 0;
        EXPECT_EQ(RunCommand("cat '" + FKey + "' '" + FCert + "'", status),
                  "old keyold certificate");
      } else {
        EXPECT_EQ(names, (std::vector<std::string>{"folder.crt"}));
      }
    }
  }
}

// Each subject value may reach its attribute's upper bound, counted in characters.
TEST_F(CertificateTest, SubjectValuesUpToTheirBoundsAreTaken) {
  const std::string name64(64, 'n');
  std::string city;
  for (int i = 0; i < 128; ++i) city += "\u00fc";  // 128 characters, 256 bytes
  std::string error;
  // Here organisation, unit and common name have 64 characters each, state and city 128. The mail
  // address has 255: 243 letters plus the 12 of "@example.net".
  EXPECT_TRUE(CreateSelfSignedCertificate(FKey, FCert, 2048, "NL", std::string(128, 's'), city,
                                          name64, name64, name64,
                                          std::string(243, 'e') + "@example.net", error, 365))
      << error;
  // One more character makes 129. The city accepted above already took 256 bytes, so a limit
  // counted in bytes would have refused that one as well.
  EXPECT_FALSE(CreateSelfSignedCertificate(FKey, FCert, 2048, "NL", "", city + "x", "", "", "x",
                                           "", error, 365));
  EXPECT_EQ(error, "The city is longer than 128 characters");
}

// A key size from a remote request beyond what OpenSSL can use would keep the service thread
// generating primes for hours: it is refused before any key is made, and no file is written.
TEST_F(CertificateTest, KeySizesBeyondTheLargestUsableAreRefused) {
  // The first size over the limit, a plainly huge one, and the largest value a 32-bit int holds.
  for (const int bits : {kMaximumRsaKeyBits + 1, 1000000, 2147483647}) {
    SCOPED_TRACE(bits);
    std::string error;
    EXPECT_FALSE(Create(bits, 365, error));
    EXPECT_EQ(error, "Key size too large: at most " + std::to_string(kMaximumRsaKeyBits) + " bits");
    // The request obeys the same limit. Its error output is optional and is omitted here.
    EXPECT_FALSE(CreateCertRequest(FDir + "/server.csr", FKey, "NL", "", "", "", "", "x", "", bits));
    EXPECT_FALSE(std::filesystem::exists(FKey));
    EXPECT_FALSE(std::filesystem::exists(FCert));
    EXPECT_FALSE(std::filesystem::exists(FDir + "/server.csr"));
  }
}

// Asks openssl to check the request's own signature, which proves that it was signed with the
// private key matching the public key inside. The 1024 bits asked for are raised to 2048, as for a
// certificate.
TEST_F(CertificateTest, SigningRequestVerifiesWithOpenssl) {
  const std::string request = FDir + "/server.csr";
  ASSERT_TRUE(CreateCertRequest(request, FKey, "NL", "Noord-Holland", "Amsterdam", "Example BV",
                                "Ops", "shop.example.com", "admin@example.com", 1024));
  struct stat st {};
  ASSERT_EQ(stat(FKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int status = 0;
  const std::string text =
      RunCommand("openssl req -verify -noout -text -in '" + request + "' 2>&1", status);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("CN = shop.example.com"), std::string::npos) << text;
  EXPECT_NE(text.find("2048 bit"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
  // The request's public key is the key written beside it.
  const std::string fromKey =
      RunCommand("openssl pkey -in '" + FKey + "' -pubout 2>&1", status);
  const std::string fromRequest =
      RunCommand("openssl req -in '" + request + "' -noout -pubkey 2>&1", status);
  // Both commands print the public key in the same PEM form, so equal text means an equal key.
  EXPECT_EQ(fromKey, fromRequest);

  // A request path in a missing folder makes the call fail, even though the key's own folder is
  // writable.
  EXPECT_FALSE(CreateCertRequest(FDir + "/missing/x.csr", FKey, "NL", "", "", "", "", "x", "", 2048));
}

}  // namespace
}  // namespace zv
