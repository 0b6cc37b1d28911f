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

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// One file of a set written together: its text goes to a temporary file beside the target,
// which replaces the target only once every file of the set is written.
struct StagedFile {
  std::string Target;  // as given
  std::string Text;
  mode_t Mode = 0600;
  const char* WriteFailure = "";  // the error text when the text cannot be written whole
  std::string Written;            // the file the text goes to: the target, a link followed
  std::string Temporary;          // beside Written; empty until made
  std::string Backup;             // a second name of the replaced file; empty when none
  bool Replaced = false;
};

StagedFile Staged(const std::string& target, std::string text, mode_t mode,
                  const char* writeFailure) {
  StagedFile file;
  file.Target = target;
  file.Text = std::move(text);
  file.Mode = mode;
  file.WriteFailure = writeFailure;
  return file;
}

// Removes what a failed set left: its temporary files and the second names of replaced ones.
void DropStaged(std::vector<StagedFile>& files) {
  for (StagedFile& file : files) {
    if (!file.Temporary.empty()) ::unlink(file.Temporary.c_str());
    if (!file.Backup.empty()) ::unlink(file.Backup.c_str());
  }
}

// Writes the text of `file` to a new temporary file beside its target (a link is followed to
// the file it names, which keeps the link). An existing target must be a plain file.
bool WriteStaged(StagedFile& file, std::string& errorText) {
  const std::string openFailure = "Failed to open output file: " + file.Target;
  file.Written = file.Target;
  struct stat st {};
  if (::lstat(file.Target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(file.Target.c_str(), nullptr);
    if (resolved == nullptr) {
      errorText = openFailure;
      return false;
    }
    file.Written = resolved;
    std::free(resolved);
  }
  if (::stat(file.Written.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errorText = openFailure;
    return false;
  }
  const std::size_t slash = file.Written.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : file.Written.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? file.Written : file.Written.substr(slash + 1);
  std::string pattern = folder + "." + name + ".XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    errorText = openFailure;
    return false;
  }
  file.Temporary = pattern;
  size_t done = 0;
  while (done < file.Text.size()) {
    const ssize_t n = ::write(fd, file.Text.data() + done, file.Text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool written = ::fchmod(fd, file.Mode) == 0 && done == file.Text.size() && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written) errorText = file.WriteFailure;
  return written;
}

// Writes every file of the set, or none: each text goes to a temporary file first, `check`
// (when set) is asked about the temporary files, and only then do they replace their targets,
// in order. A failure on the way puts back the targets already replaced, so every target keeps
// its old bytes (or stays absent). False with `errorText` set on failure.
bool WriteTogether(std::vector<StagedFile>& files, const std::function<std::string()>& check,
                   std::string& errorText) {
  for (StagedFile& file : files) {
    if (!WriteStaged(file, errorText)) {
      DropStaged(files);
      return false;
    }
  }
  if (check) {
    if (std::string problem = check(); !problem.empty()) {
      errorText = problem;
      DropStaged(files);
      return false;
    }
  }
  // Each file about to be replaced keeps a second name until every target is in place.
  for (StagedFile& file : files) {
    const std::string backup = file.Temporary + ".old";
    if (::link(file.Written.c_str(), backup.c_str()) == 0) {
      file.Backup = backup;
    } else if (errno != ENOENT) {
      errorText = "Failed to open output file: " + file.Target;
      DropStaged(files);
      return false;
    }
  }
  for (StagedFile& file : files) {
    if (::rename(file.Temporary.c_str(), file.Written.c_str()) == 0) {
      file.Temporary.clear();
      file.Replaced = true;
      continue;
    }
    errorText = "Failed to open output file: " + file.Target;
    for (StagedFile& done : files) {
      if (!done.Replaced) continue;
      if (!done.Backup.empty() && ::rename(done.Backup.c_str(), done.Written.c_str()) == 0) {
        done.Backup.clear();
      } else if (done.Backup.empty()) {
        ::unlink(done.Written.c_str());
      }
    }
    DropStaged(files);
    return false;
  }
  DropStaged(files);
  return true;
}

// The characters of a text: UTF-8 sequences count once; a text that is not UTF-8 counts its
// bytes (it is then added one character per byte).
std::size_t CharacterCount(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3
                               : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return text.size();
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return text.size();
    }
    i += length;
    ++count;
  }
  return count;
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

// Why the subject cannot be made, "" when it can: a value beyond its attribute's upper bound
// (a certificate that large fails every client's handshake).
std::string SubjectProblem(const std::string& country, const std::string& state,
                           const std::string& city, const std::string& organization,
                           const std::string& organizationUnit, const std::string& commonName,
                           const std::string& contactEmail) {
  const struct {
    const std::string& Value;
    const char* Name;
    std::size_t Limit;
  } bounds[] = {
      {commonName, "common name", 64},        {country, "country code", 2},
      {state, "state", 128},                  {city, "city", 128},
      {organization, "organization", 64},     {organizationUnit, "organization unit", 64},
      {contactEmail, "e-mail address", 255},
  };
  for (const auto& bound : bounds) {
    if (CharacterCount(bound.Value) > bound.Limit) {
      return std::string("The ") + bound.Name + " is longer than " + std::to_string(bound.Limit) +
             " characters";
    }
  }
  return "";
}

static_assert(kMaximumRsaKeyBits == OPENSSL_RSA_MAX_MODULUS_BITS);

}  // namespace

bool CreateSelfSignedCertificate(const std::string& keyFile, const std::string& certFile,
                                 int keySize, const std::string& country, const std::string& state,
                                 const std::string& city, const std::string& organization,
                                 const std::string& organizationUnit, const std::string& commonName,
                                 const std::string& contactEmail, std::string& errorText,
                                 int validityDays, const CertificateFilesCheck& check) {
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    errorText = "Failed to initialize SSL library";
    return false;
  }
  if (keySize > kMaximumRsaKeyBits) {
    errorText = "Key size too large: at most " + std::to_string(kMaximumRsaKeyBits) + " bits";
    return false;
  }
  if (std::string problem = SubjectProblem(country, state, city, organization, organizationUnit,
                                           commonName, contactEmail);
      !problem.empty()) {
    errorText = problem;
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
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    errorText = "Failed to write certificate to BIO";
    return false;
  }
  std::vector<StagedFile> files = {
      Staged(keyFile, BioText(keyBio.get()), 0600, "Failed to write private key to BIO"),
      Staged(certFile, BioText(certBio.get()), 0644, "Failed to write certificate to BIO"),
  };
  return WriteTogether(
      files,
      check ? std::function<std::string()>(
                  [&] { return check(files[0].Temporary, files[1].Temporary); })
            : std::function<std::string()>(),
      errorText);
}

bool CreateCertRequest(const std::string& requestFile, const std::string& keyFile,
                       const std::string& country, const std::string& state,
                       const std::string& city, const std::string& organization,
                       const std::string& organizationUnit, const std::string& commonName,
                       const std::string& contactEmail, int keySize, std::string* errorText) {
  std::string error;
  const bool made = [&] {
    if (keySize > kMaximumRsaKeyBits) {
      error = "Key size too large: at most " + std::to_string(kMaximumRsaKeyBits) + " bits";
      return false;
    }
    error = SubjectProblem(country, state, city, organization, organizationUnit, commonName,
                           contactEmail);
    if (!error.empty()) return false;
    const int bits = keySize < kMinimumRsaKeyBits ? kMinimumRsaKeyBits : keySize;
    PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    ReqPtr request(X509_REQ_new());
    error = "Could not create the certificate signing request";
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
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509_REQ(requestBio.get(), request.get()) != 1)
      return false;
    std::vector<StagedFile> files = {
        Staged(keyFile, BioText(keyBio.get()), 0600, "Failed to write private key to BIO"),
        Staged(requestFile, BioText(requestBio.get()), 0644, "Failed to write the request to BIO"),
    };
    return WriteTogether(files, {}, error);
  }();
  if (!made && errorText != nullptr) *errorText = error;
  return made;
}

}  // namespace zv
