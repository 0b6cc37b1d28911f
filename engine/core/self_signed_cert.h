// A new RSA key pair and a self-signed X.509 v3 certificate for it, written as two PEM files the
// HTTPS listeners can load, or a key and a certificate signing request for an authority. Called by an administration command on the service thread.
#pragma once

#include <string>

namespace zv {

// The smallest RSA key made; a request for fewer bits gets this many.
inline constexpr int kMinimumRsaKeyBits = 2048;
// The largest RSA key made: OpenSSL uses no larger one (OPENSSL_RSA_MAX_MODULUS_BITS), and
// making one would hold the calling thread for hours. A request for more bits fails.
inline constexpr int kMaximumRsaKeyBits = 16384;

// Writes the unencrypted private key (file mode 0600) and the certificate (subject = issuer:
// CN, C, ST, L, O, OU and the e-mail address, each added even when empty; a non-empty CN also
// as the subjectAltName, an IP address entry when it is one, else a DNS name), valid from now for
// `validityDays` days, with a random serial, signed with SHA-256. True when both files are
// written; otherwise false with `errorText` set (untouched on success). When the key file was
// written but the certificate file cannot be, the key file stays.
bool CreateSelfSignedCertificate(const std::string& keyFile, const std::string& certFile,
                                 int keySize, const std::string& country, const std::string& state,
                                 const std::string& city, const std::string& organization,
                                 const std::string& organizationUnit, const std::string& commonName,
                                 const std::string& contactEmail, std::string& errorText,
                                 int validityDays);

// A new RSA private key (file mode 0600) and a certificate signing request for the subject,
// signed with that key and SHA-256, both written as PEM. False when either cannot be made or
// written.
bool CreateCertRequest(const std::string& requestFile, const std::string& keyFile,
                       const std::string& country, const std::string& state,
                       const std::string& city, const std::string& organization,
                       const std::string& organizationUnit, const std::string& commonName,
                       const std::string& contactEmail, int keySize);

}  // namespace zv
