// TSslContext: TLS settings shared by many connections (OpenSSL 3 SSL_CTX), and
// TSslAvlSessionCache: an external server-side session cache for the new/get-session events.
//
// Threads and ownership:
// - A context is configured and initialised (InitContext) on one thread before use; after that
//   it is read-only and may be used by connections on any number of threads at once (OpenSSL's
//   SSL_CTX is thread-safe for that use). DeInitContext/destruction only when no connection uses
//   it any more. The owner frees it; sockets only point to it.
// - TSslAvlSessionCache is called from the TLS events of connections on many worker threads; it
//   guards itself with one mutex (leaf lock). It holds one reference to each cached session.
//
// Safety floor: TLS 1.2 minimum whatever SslVersionMethod/SslOptions say; OpenSSL's default
// cipher policy (SslCipherList is kept but not applied); legacy bug-compatibility options and
// settings that would allow SSLv2/SSLv3/TLS 1.0 are accepted and ignored.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/vcl/exceptions.h"

namespace zv::platform {

class TWSocket;

class ESslContextException : public Exception {
 public:
  using Exception::Exception;
};

// Version methods as settings name them; all give TLS 1.2 or later here.
enum TSslVersionMethod {
  sslV2, sslV2_CLIENT, sslV2_SERVER, sslV3, sslV3_CLIENT, sslV3_SERVER,
  sslTLS_V1, sslTLS_V1_CLIENT, sslTLS_V1_SERVER, sslV23, sslV23_CLIENT, sslV23_SERVER,
};

enum TSslVerifyPeerMode : std::uint32_t {
  SslVerifyMode_NONE = 0,
  SslVerifyMode_PEER = 1,
  SslVerifyMode_FAIL_IF_NO_PEER_CERT = 2,
  SslVerifyMode_CLIENT_ONCE = 4,
};

enum TSslSessCacheMode : std::uint32_t {
  sslSESS_CACHE_CLIENT = 0x1,
  sslSESS_CACHE_SERVER = 0x2,
  sslSESS_CACHE_NO_AUTO_CLEAR = 0x80,
  sslSESS_CACHE_NO_INTERNAL_LOOKUP = 0x100,
  sslSESS_CACHE_NO_INTERNAL_STORE = 0x200,
};

// Options as settings name them. Only sslOpt_CIPHER_SERVER_PREFERENCE and sslOpt_NO_TICKET have
// an effect; the others are accepted and ignored (see the safety floor above).
enum TSslOption : std::uint32_t {
  sslOpt_CIPHER_SERVER_PREFERENCE = 1u << 0,
  sslOpt_MICROSOFT_SESS_ID_BUG = 1u << 1,
  sslOpt_NETSCAPE_CHALLENGE_BUG = 1u << 2,
  sslOpt_NETSCAPE_REUSE_CIPHER_CHANGE_BUG = 1u << 3,
  sslOpt_SSLREF2_REUSE_CERT_TYPE_BUG = 1u << 4,
  sslOpt_MICROSOFT_BIG_SSLV3_BUFFER = 1u << 5,
  sslOpt_SSLEAY_080_CLIENT_DH_BUG = 1u << 6,
  sslOpt_TLS_D5_BUG = 1u << 7,
  sslOpt_TLS_BLOCK_PADDING_BUG = 1u << 8,
  sslOpt_NO_SSLv2 = 1u << 9,
  sslOpt_NO_SSLv3 = 1u << 10,
  sslOpt_NO_TLSv1 = 1u << 11,
  sslOpt_NO_TICKET = 1u << 12,
};

class TSslContext {
 public:
  TSslContext();
  virtual ~TSslContext();
  TSslContext(const TSslContext&) = delete;
  TSslContext& operator=(const TSslContext&) = delete;

  // Settings; read by InitContext.
  std::string SslCertFile;      // PEM certificate (chain) file
  std::string SslPrivKeyFile;   // PEM private key; may be the certificate file
  std::string SslPassPhrase;    // for an encrypted key; never logged
  std::string SslCAFile;        // PEM CA bundle for verification
  std::string SslCAPath;        // hashed CA folder
  bool SslVerifyPeer = false;
  int SslVerifyDepth = 9;
  std::uint32_t SslVerifyPeerModes = SslVerifyMode_PEER;
  std::string SslCipherList;    // kept, not applied
  TSslVersionMethod SslVersionMethod = sslV23;
  int SslSessionTimeout = 300;  // seconds
  long SslSessionCacheSize = 20480;
  std::string SslDefaultSessionIDContext;
  std::uint32_t SslSessionCacheModes = sslSESS_CACHE_SERVER;
  std::uint32_t SslOptions = 0;

  // Builds the OpenSSL context from the settings. Throws ESslContextException (with OpenSSL's
  // reason) when a file is missing or unusable or the key does not match the certificate.
  // A context that is already initialised is rebuilt.
  void InitContext();
  void DeInitContext();
  bool IsInitialized() const { return FCtx != nullptr; }
  SSL_CTX* Handle() const { return FCtx; }

 private:
  SSL_CTX* FCtx = nullptr;
};

// The files of a client context (a connection that talks TLS to a server).
struct ClientSslFiles {
  std::string CertFile;      // the client's own certificate, if any
  std::string PrivateKeyFile;
  std::string CAFile;        // the bundle the server's certificate is checked against
  bool VerifyPeer = false;
};

// One initialised client context for every connection that uses the same files, on any thread:
// a context that checks peers holds the whole CA bundle (the system's parses to about 1 MB), so
// a context per connection would cost that memory per connection and the bundle's parse per
// new connection. A file changed on disk (its size or time) gives new connections a new
// context; connections keep the one they took. Null (the reason in `error`) when the files do
// not make a context.
std::shared_ptr<TSslContext> SharedClientSslContext(const ClientSslFiles& files,
                                                    std::string* error = nullptr);

// Server sessions kept outside OpenSSL, keyed by any byte string (the engine uses the session id
// followed by "ZvProxy"). Entries expire after their session's own time-out; the oldest entry is
// dropped when MaxCacheSize is reached.
class TSslAvlSessionCache {
 public:
  TSslAvlSessionCache();
  ~TSslAvlSessionCache();
  TSslAvlSessionCache(const TSslAvlSessionCache&) = delete;
  TSslAvlSessionCache& operator=(const TSslAvlSessionCache&) = delete;

  // Kept for the settings that name it; expired entries are also dropped on every access.
  int FlushInterval = 10000;  // ms
  std::size_t MaxCacheSize = 20480;

  // Stores (a new reference to) the session under key, replacing an older one.
  void CacheSvrSession(SSL_SESSION* session, const std::string& key);
  // A new reference to the session stored under key (the caller hands it to OpenSSL, which takes
  // it), or null when absent or expired.
  SSL_SESSION* GetSvrSession(const std::string& key);
  void Flush();
  std::size_t Count();

 private:
  // Expiry and age orders are kept beside the entries, so that dropping the expired and the
  // oldest entries costs a logarithmic step each and never a walk over the whole cache.
  struct Entry {
    SSL_SESSION* Session;
    std::chrono::steady_clock::time_point Expires;
    std::uint64_t Sequence;
  };
  using Entries = std::map<std::string, Entry>;
  void DropExpiredLocked(std::chrono::steady_clock::time_point now);
  void EraseLocked(Entries::iterator it);
  std::mutex FLock;  // guards FEntries, FByExpiry, FBySequence and FSequence
  Entries FEntries;
  std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> FByExpiry;
  std::map<std::uint64_t, Entries::iterator> FBySequence;  // oldest first
  std::uint64_t FSequence = 0;
};

}  // namespace zv::platform
