// What a content-proxy connection keeps of its proxy user: the AuthType of the request, the
// user whose credentials passed ("guest" otherwise), whether the last Digest answer was right
// but stale, and the NTLM handshake, which belongs to the client connection (a new connection
// starts a new one).
//
// Threads: the connection's worker only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zv {

class NtlmServerSession;

// The "AuthType" values of a content proxy; any other value refuses every request.
enum ProxyAuthType : int32_t {
  ProxyAuthNone = 0,
  ProxyAuthBasic = 1,
  ProxyAuthDigest = 2,
  ProxyAuthBasicOrDigest = 3,  // the 407 answer offers Basic, then Digest
  ProxyAuthNtlm = 4,           // against the proxy's own users
};

struct ProxyAuthState {
  ProxyAuthState();
  ~ProxyAuthState();
  ProxyAuthState(const ProxyAuthState&) = delete;
  ProxyAuthState& operator=(const ProxyAuthState&) = delete;

  int32_t AuthType = ProxyAuthNone;       // read at each request
  std::string UserName = "guest";         // whose credentials passed for this request
  bool Verified = false;                  // UserName's credentials passed (not the "guest")
  bool DigestStale = false;               // the next challenge says stale=true
  bool AnswerAfterBody = false;           // a 407 waits until the refused body is read
  std::unique_ptr<NtlmServerSession> Ntlm;  // made on the first NTLM message

  // A new request: nobody has passed yet.
  void StartRequest();
  // The connection goes back to its pool: the NTLM handshake is forgotten.
  void ResetConnection();
};

}  // namespace zv
