#include "engine/core/self_signed_cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace zv {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

// Adds one subject entry. The administration protocol carries UTF-8, so the text is read as
// UTF-8 (plain ASCII gives the same entry as before); bytes that are not UTF-8 are read one
// character each. A value the entry's usual string rules refuse (an empty or three-letter
// country, for example) is still added, as a plain string of its type.
void AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const int length = static_cast<int>(value.size());
  for (const int form : {MBSTRING_UTF8, MBSTRING_ASC}) {
    if (X509_NAME_add_entry_by_NID(name, nid, form, bytes, length, -1, 0) == 1) return;
    ERR_clear_error();
  }
  const int type = nid == NID_countryName          ? V_ASN1_PRINTABLESTRING
                   : nid == NID_pkcs9_emailAddress ? V_ASN1_IA5STRING
                                                   : V_ASN1_UTF8STRING;
  X509_NAME_add_entry_by_NID(name, nid, type, bytes, length, -1, 0);
}

void AddSubject(X509_NAME* name, const std::string& country, const std::string& state,
                const std::string& city, const std::string& organization,
                const std::string& organizationUnit, const std::string& commonName,
                const std::string& contactEmail) {
  AddNameEntry(name, NID_commonName, commonName);
  AddNameEntry(name, NID_countryName, country);
  AddNameEntry(name, NID_stateOrProvinceName, state);
  AddNameEntry(name, NID_localityName, city);
  AddNameEntry(name, NID_organizationName, organization);
  AddNameEntry(name, NID_organizationalUnitName, organizationUnit);
  AddNameEntry(name, NID_pkcs9_emailAddress, contactEmail);
}

// Writes a PEM text to a new or truncated file created with `mode` (an existing file gets the
// mode too). False when the file cannot be opened; `written` tells whether all bytes went out.
bool WriteFileWithMode(const std::string& path, const std::string& data, mode_t mode,
                       bool& written) {
  written = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  written = done == data.size() && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  return true;
}

// Adds a subjectAltName holding the common name, as an IP address when it is one, else as a DNS
// name: browsers match the host against this extension only. Nothing for an empty name.
bool AddSubjectAltName(X509* cert, const std::string& commonName) {
  if (commonName.empty()) return true;
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (names == nullptr || name == nullptr) {
    GENERAL_NAMES_free(names);
    GENERAL_NAME_free(name);
    return false;
  }
  unsigned char address[16];
  int addressLength = 0;
  if (inet_pton(AF_INET, commonName.c_str(), address) == 1) {
    addressLength = 4;
  } else if (inet_pton(AF_INET6, commonName.c_str(), address) == 1) {
    addressLength = 16;
  }
  bool ok;
  if (addressLength != 0) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    ok = ip != nullptr && ASN1_OCTET_STRING_set(ip, address, addressLength) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    } else {
      ASN1_OCTET_STRING_free(ip);
    }
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ok = dns != nullptr &&
         ASN1_STRING_set(dns, commonName.data(), static_cast<int>(commonName.size())) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    } else {
      ASN1_IA5STRING_free(dns);
    }
  }
  if (ok) ok = sk_GENERAL_NAME_push(names, name) > 0;
  if (!ok) GENERAL_NAME_free(name);
  if (ok) ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

static_assert(kMaximumRsaKeyBits == OPENSSL_RSA_MAX_MODULUS_BITS);

}  // namespace

bool CreateSelfSignedCertificate(const std::string& keyFile, const std::string& certFile,
                                 int keySize, const std::string& country, const std::string& state,
                                 const std::string& city, const std::string& organization,
                                 const std::string& organizationUnit, const std::string& commonName,
                                 const std::string& contactEmail, std::string& errorText,
                                 int validityDays) {
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    errorText = "Failed to initialize SSL library";
    return false;
  }
  if (keySize > kMaximumRsaKeyBits) {
    errorText = "Key size too large: at most " + std::to_string(kMaximumRsaKeyBits) + " bits";
    return false;
  }
  const int bits = keySize < kMinimumRsaKeyBits ? kMinimumRsaKeyBits : keySize;
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) {
    errorText = "Failed to assign rsa key to key object";
    return false;
  }
  X509Ptr cert(X509_new());
  if (!cert) {
    errorText = "Could not create certificate object";
    return false;
  }

  // Version field 2 is an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  // A random positive 127-bit serial, so two certificates of one issuer name never share one.
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    errorText = "Could not create certificate object";
    return false;
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validityDays) * 86400L);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  AddSubject(name, country, state, city, organization, organizationUnit, commonName, contactEmail);
  X509_set_issuer_name(cert.get(), name);
  if (!AddSubjectAltName(cert.get(), commonName)) {
    errorText = "Could not add the subject alternative name";
    return false;
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    errorText = "Failed to sign certificate";
    return false;
  }

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!keyBio || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr) != 1) {
    errorText = "Failed to write private key to BIO";
    return false;
  }
  bool written = false;
  if (!WriteFileWithMode(keyFile, BioText(keyBio.get()), 0600, written)) {
    errorText = "Failed to open output file: " + keyFile;
    return false;
  }
  if (!written) {
    errorText = "Failed to write private key to BIO";
    return false;
  }

  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    errorText = "Failed to write certificate to BIO";
    return false;
  }
  if (!WriteFileWithMode(certFile, BioText(certBio.get()), 0644, written)) {
    errorText = "Failed to open output file: " + certFile;
    return false;
  }
  if (!written) {
    errorText = "Failed to write certificate to BIO";
    return false;
  }
  return true;
}

bool CreateCertRequest(const std::string& requestFile, const std::string& keyFile,
                       const std::string& country, const std::string& state,
                       const std::string& city, const std::string& organization,
                       const std::string& organizationUnit, const std::string& commonName,
                       const std::string& contactEmail, int keySize) {
  if (keySize > kMaximumRsaKeyBits) return false;
  const int bits = keySize < kMinimumRsaKeyBits ? kMinimumRsaKeyBits : keySize;
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  ReqPtr request(X509_REQ_new());
  if (!key || !request) return false;
  X509_REQ_set_version(request.get(), 0);
  AddSubject(X509_REQ_get_subject_name(request.get()), country, state, city, organization,
             organizationUnit, commonName, contactEmail);
  if (X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
      X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
    return false;
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  BioPtr requestBio(BIO_new(BIO_s_mem()));
  if (!keyBio || !requestBio ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509_REQ(requestBio.get(), request.get()) != 1)
    return false;
  bool written = false;
  if (!WriteFileWithMode(keyFile, BioText(keyBio.get()), 0600, written) || !written) return false;
  return WriteFileWithMode(requestFile, BioText(requestBio.get()), 0644, written) && written;
}

}  // namespace zv
