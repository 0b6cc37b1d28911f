// Feeds arbitrary bytes to the NTLM message parsers and to a server session (as the Base64 text
// of an "Authorization: NTLM" header, after a negotiate so authenticate messages are judged).
#include <cstdint>
#include <string>

#include "engine/mtserver/http_util.h"
#include "engine/proxy/auth/ntlm_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  zv::ParseNtlmNegotiate(input);
  zv::ParseNtlmAuthenticate(input);
  const std::string decoded = zv::Base64Decode(input).value_or(input);
  zv::ParseNtlmAuthenticate(decoded);

  zv::NtlmServerSession session;
  const zv::NtlmPasswordLookup lookup = [](const std::string&) -> std::optional<std::string> {
    return std::string("pw");
  };
  session.ProcessMessage("TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=", "r", lookup);
  session.ProcessMessage(input, "r", lookup);
  session.ProcessMessage(zv::Base64Encode(input), "r", lookup);
  return 0;
}
