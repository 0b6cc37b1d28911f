// A minimal NTLM client for the tests: builds negotiate and authenticate messages and the
// NTLMv2 response from the protocol's definition, independently of the server's code.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::testing {

inline void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

inline void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// ASCII text as UTF-16LE.
inline std::string Wide(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

inline std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

inline std::string HmacMd5(std::string_view key, std::string_view data) {
  unsigned char out[16];
  unsigned int size = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

inline std::string NegotiateMessage(uint32_t flags = 0x00088207) {
  std::string m("NTLMSSP\0", 8);
  Put32(m, 1);
  Put32(m, flags);
  m.append(16, '\0');  // empty domain and workstation fields
  return m;
}

// An authenticate message with the given raw fields (already encoded), Unicode flag set.
inline std::string AuthenticateMessage(std::string_view lm, std::string_view nt,
                                       std::string_view domain, std::string_view user,
                                       std::string_view workstation,
                                       uint32_t flags = 0x00088205) {
  std::string m("NTLMSSP\0", 8);
  Put32(m, 3);
  uint32_t offset = 72;
  std::string payload;
  for (std::string_view field : {lm, nt, domain, user, workstation, std::string_view()}) {
    Put16(m, static_cast<uint16_t>(field.size()));
    Put16(m, static_cast<uint16_t>(field.size()));
    Put32(m, offset + static_cast<uint32_t>(payload.size()));
    payload.append(field);
  }
  Put32(m, flags);
  m.append(8, '\0');  // version
  return m + payload;
}

// The NTLMv2 response (proof + blob) of a client holding ntHash.
inline std::string NtlmV2Response(std::string_view ntHash, std::string_view user,
                                  std::string_view domain, std::string_view serverChallenge,
                                  std::string_view targetInfo) {
  std::string upper(user);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string v2Hash = HmacMd5(ntHash, Wide(upper) + Wide(domain));
  std::string blob("\x01\x01\0\0\0\0\0\0", 8);
  blob.append(8, '\x11');   // time stamp
  blob.append(8, '\x22');   // client challenge
  blob.append(4, '\0');
  blob.append(targetInfo);
  blob.append(4, '\0');
  return HmacMd5(v2Hash, std::string(serverChallenge) + blob) + blob;
}

}  // namespace zv::testing
