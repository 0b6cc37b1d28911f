// A new RSA key pair and a self-signed X.509 v3 certificate for it, written as two PEM files the
// HTTPS listeners can load, or a key and a certificate signing request for an authority. Called by an administration command on the service thread.
#pragma once

#include <functional>
#include <string>

namespace zv {

// The smallest RSA key made; a request for fewer bits gets this many.
inline constexpr int kMinimumRsaKeyBits = 2048;
// The largest RSA key made: OpenSSL uses no larger one (OPENSSL_RSA_MAX_MODULUS_BITS), and
// making one would hold the calling thread for hours. A request for more bits fails.
inline constexpr int kMaximumRsaKeyBits = 16384;

// Asked about the new key and certificate files (their temporary names) before they replace
// the files of the given names: "" when they may, else why not.
using CertificateFilesCheck =
    std::function<std::string(const std::string& keyFile, const std::string& certFile)>;

// Writes the unencrypted private key (file mode 0600) and the certificate (subject = issuer:
// CN, C, ST, L, O, OU and the e-mail address, each added even when empty; a non-empty CN also
// as the subjectAltName, an IP address entry when it is one, else a DNS name), valid from now for
// `validityDays` days, with a random serial, signed with SHA-256. The two files are written
// together or not at all: each goes to a temporary file beside its target first, `check` (when
// set) is asked about them, and only then do they replace the targets (a link is followed and
// kept). True when both are in place; otherwise false with `errorText` set (untouched on
// success), and each target keeps its old bytes or stays absent. A subject value beyond its
// attribute's upper bound (common name, organization and unit 64 characters, state and city
// 128, e-mail address 255, country 2) is refused before any key is made.
bool CreateSelfSignedCertificate(const std::string& keyFile, const std::string& certFile,
                                 int keySize, const std::string& country, const std::string& state,
                                 const std::string& city, const std::string& organization,
                                 const std::string& organizationUnit, const std::string& commonName,
                                 const std::string& contactEmail, std::string& errorText,
                                 int validityDays, const CertificateFilesCheck& check = {});

// A new RSA private key (file mode 0600) and a certificate signing request for the subject,
// signed with that key and SHA-256, both written as PEM, together or not at all as above, with
// the same bounds. False when either cannot be made or written, with the reason in `errorText`
// when given.
bool CreateCertRequest(const std::string& requestFile, const std::string& keyFile,
                       const std::string& country, const std::string& state,
                       const std::string& city, const std::string& organization,
                       const std::string& organizationUnit, const std::string& commonName,
                       const std::string& contactEmail, int keySize,
                       std::string* errorText = nullptr);

}  // namespace zv
