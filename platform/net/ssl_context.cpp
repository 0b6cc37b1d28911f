/*
 * Builds OpenSSL contexts from a settings object, hands out shared client contexts, and stores
 * server sessions by key until they expire. InitContext reads the settings once, so a change made
 * later takes effect only when it runs again. SharedClientSslContext calls it for each new
 * combination of files and verification, and remembers the result only weakly: the callers'
 * pointers keep a context alive. The session cache stands apart from both and holds its own
 * reference to each session, under its own lock.
 */
#include "platform/net/ssl_context.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "platform/net/ssl_internal.h"

namespace zv::platform {

// Reports the oldest queued error, usually the root cause, and empties the thread's queue. A
// second call for the same failure therefore finds only "unknown TLS error".
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int WSocketSslExIndex() {
  // The static is initialised once even with several threads, so every SSL object uses the same
  // slot.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TWSocket* WSocketOfSsl(const SSL* ssl) {
  return static_cast<TWSocket*>(SSL_get_ex_data(ssl, WSocketSslExIndex()));
}

namespace {

// OpenSSL takes the returned length and needs no terminating zero. A passphrase longer than the
// buffer fails with -1 instead of being cut to a wrong one.
int PassPhraseCallback(char* buffer, int size, int, void* userData) {
  auto* context = static_cast<TSslContext*>(userData);
  int length = static_cast<int>(context->SslPassPhrase.size());
  if (length > size) return -1;
  std::memcpy(buffer, context->SslPassPhrase.data(), static_cast<std::size_t>(length));
  return length;
}

}  // namespace

TSslContext::TSslContext() = default;

TSslContext::~TSslContext() { DeInitContext(); }

// Drops only this object's reference: SSL objects already created from the context hold their own
// and keep working.
void TSslContext::DeInitContext() {
  if (FCtx) SSL_CTX_free(FCtx);
  FCtx = nullptr;
}

// The old context goes first and FCtx is set only at the very end, so after an exception FCtx is
// null, never half configured.
void TSslContext::InitContext() {
  DeInitContext();
  // Errors left by earlier calls on this thread would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) throw ESslContextException("cannot create TLS context: " + OpenSslErrorText());
  auto fail = [&](const std::string& what) {
    std::string reason = OpenSslErrorText();
    SSL_CTX_free(ctx);
    throw ESslContextException(what + ": " + reason);
  };
  // The floor holds whatever the version method and options ask for.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  std::uint64_t options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (SslOptions & sslOpt_CIPHER_SERVER_PREFERENCE) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  // With an external session store, TLS 1.3 must use session ids (stateful tickets) so that the
  // new/get-session events see every session.
  if ((SslOptions & sslOpt_NO_TICKET) || (SslSessionCacheModes & sslSESS_CACHE_NO_INTERNAL_STORE))
    options |= SSL_OP_NO_TICKET;
  SSL_CTX_set_options(ctx, options);
  // A write may finish with only part of the data taken, and a retry may pass the same bytes from
  // another address. Idle connections give their buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Must come before the key is loaded, because reading an encrypted PEM key calls it.
  SSL_CTX_set_default_passwd_cb(ctx, &PassPhraseCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, this);

  if (!SslCertFile.empty() && SSL_CTX_use_certificate_chain_file(ctx, SslCertFile.c_str()) != 1)
    fail("cannot load certificate file \"" + SslCertFile + "\"");
  if (!SslPrivKeyFile.empty()) {
    if (SSL_CTX_use_PrivateKey_file(ctx, SslPrivKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      fail("cannot load private key file \"" + SslPrivKeyFile + "\"");
    // With a key but no certificate there is nothing to compare.
    if (!SslCertFile.empty() && SSL_CTX_check_private_key(ctx) != 1)
      fail("private key does not match the certificate");
  }
  if (!SslCAFile.empty() || !SslCAPath.empty()) {
    // OpenSSL takes null, not an empty string, as "not given".
    if (SSL_CTX_load_verify_locations(ctx, SslCAFile.empty() ? nullptr : SslCAFile.c_str(),
                                      SslCAPath.empty() ? nullptr : SslCAPath.c_str()) != 1)
      fail("cannot load CA file \"" + SslCAFile + "\"");
  }
  int mode = SSL_VERIFY_NONE;
  if (SslVerifyPeer) {
    mode = SSL_VERIFY_PEER;
    if (SslVerifyPeerModes & SslVerifyMode_FAIL_IF_NO_PEER_CERT) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (SslVerifyPeerModes & SslVerifyMode_CLIENT_ONCE) mode |= SSL_VERIFY_CLIENT_ONCE;
  }
  SSL_CTX_set_verify(ctx, mode, &WSocketVerifyCallback);
  SSL_CTX_set_verify_depth(ctx, SslVerifyDepth);

  // Seconds; zero or a negative setting becomes five minutes.
  SSL_CTX_set_timeout(ctx, SslSessionTimeout > 0 ? SslSessionTimeout : 300);
  // Zero means no limit to OpenSSL, whereas a MaxCacheSize of 0 in TSslAvlSessionCache stores
  // nothing.
  SSL_CTX_sess_set_cache_size(ctx, SslSessionCacheSize);
  // The mode bits are OpenSSL's own values.
  SSL_CTX_set_session_cache_mode(ctx, static_cast<long>(SslSessionCacheModes));
  if (!SslDefaultSessionIDContext.empty()) {
    std::size_t length = SslDefaultSessionIDContext.size();
    // OpenSSL refuses an id context over 32 bytes. A name of 40 bytes is cut to its first 32, so
    // names that differ only after that count as the same.
    if (length > SSL_MAX_SID_CTX_LENGTH) length = SSL_MAX_SID_CTX_LENGTH;
    SSL_CTX_set_session_id_context(
        ctx, reinterpret_cast<const unsigned char*>(SslDefaultSessionIDContext.data()),
        static_cast<unsigned int>(length));
  }
  SSL_CTX_set_client_hello_cb(ctx, &WSocketClientHelloCallback, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, &WSocketServerNameCallback);
  SSL_CTX_sess_set_new_cb(ctx, &WSocketNewSessionCallback);
  SSL_CTX_sess_set_get_cb(ctx, &WSocketGetSessionCallback);
  FCtx = ctx;
}

// ================================================================================================
// Shared client contexts

namespace {

// The identity of a file's content as far as a context goes: its size and change time, or
// nothing when it cannot be read.
void AppendFileStamp(std::string& key, const std::string& path) {
  key += path;
  key += '\n';
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    // A 1200-byte file gives a stamp like "1200:1700000000.5:77". The inode tells apart a file
    // replaced by another of equal size and time.
    key += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino);
  }
  key += '\n';
}

}  // namespace

// Returns null on failure and writes `error` only then. A changed file gives a new key, so later
// callers get a new context while current holders keep theirs.
std::shared_ptr<TSslContext> SharedClientSslContext(const ClientSslFiles& files,
                                                    std::string* error) {
  std::string key(files.VerifyPeer ? "1\n" : "0\n");
  AppendFileStamp(key, files.CertFile);
  AppendFileStamp(key, files.PrivateKeyFile);
  // Without verification the CA file is not loaded, so it must not split otherwise equal contexts.
  AppendFileStamp(key, files.VerifyPeer ? files.CAFile : std::string());
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<TSslContext>> contexts;  // guarded by lock
  {
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = contexts.find(key); it != contexts.end()) {
      // An expired entry falls through to a new build, which reuses its place in the map.
      if (std::shared_ptr<TSslContext> context = it->second.lock()) return context;
    }
  }
  // Built without the lock (reading a bundle takes milliseconds, and files that do not make a
  // context are tried again by each caller): a thread asking for other files never waits for
  // it. Two threads that build the same context at once keep the first one registered.
  auto context = std::make_shared<TSslContext>();
  context->SslCertFile = files.CertFile;
  context->SslPrivKeyFile = files.PrivateKeyFile;
  context->SslVerifyPeer = files.VerifyPeer;
  if (files.VerifyPeer) context->SslCAFile = files.CAFile;
  try {
    context->InitContext();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock);
  std::weak_ptr<TSslContext>& entry = contexts[key];
  if (std::shared_ptr<TSslContext> registered = entry.lock()) return registered;
  // Set before the sweep below, which would otherwise drop this still empty entry.
  entry = context;
  // Contexts no connection holds any more are dropped as new ones come.
  std::erase_if(contexts, [](const auto& e) { return e.second.expired(); });
  return context;
}

// ================================================================================================
// TSslAvlSessionCache

TSslAvlSessionCache::TSslAvlSessionCache() = default;

TSslAvlSessionCache::~TSslAvlSessionCache() { Flush(); }

// Needs FLock held. The entry goes last, since its expiry and sequence are the keys into the other
// two tables.
void TSslAvlSessionCache::EraseLocked(Entries::iterator it) {
  SSL_SESSION_free(it->second.Session);
  FByExpiry.erase({it->second.Expires, it->second.Sequence});
  FBySequence.erase(it->second.Sequence);
  FEntries.erase(it);
}

void TSslAvlSessionCache::DropExpiredLocked(std::chrono::steady_clock::time_point now) {
  while (!FByExpiry.empty() && FByExpiry.begin()->first <= now)
    EraseLocked(FBySequence.at(FByExpiry.begin()->second));
}

// Takes its own reference, so the caller keeps the one it has.
void TSslAvlSessionCache::CacheSvrSession(SSL_SESSION* session, const std::string& key) {
  if (!session) return;
  auto now = std::chrono::steady_clock::now();
  long timeout = SSL_SESSION_get_timeout(session);
  if (timeout <= 0) timeout = 300;
  std::lock_guard<std::mutex> lock(FLock);
  DropExpiredLocked(now);
  if (MaxCacheSize == 0) return;
  // Removing the old entry first frees its place: at a limit of 2, replacing one key evicts
  // nothing, while a new key evicts the entry with the lowest sequence, the one stored longest
  // ago.
  auto existing = FEntries.find(key);
  if (existing != FEntries.end()) EraseLocked(existing);
  while (FEntries.size() >= MaxCacheSize) EraseLocked(FBySequence.begin()->second);
  SSL_SESSION_up_ref(session);
  // The sequence keeps entries with equal expiry times apart.
  Entry entry{session, now + std::chrono::seconds(timeout), ++FSequence};
  auto it = FEntries.emplace(key, entry).first;
  FByExpiry.emplace(entry.Expires, entry.Sequence);
  FBySequence.emplace(entry.Sequence, it);
}

// The caller owns the returned reference and must free it. It is taken under the lock, so a
// concurrent eviction cannot destroy the session first.
SSL_SESSION* TSslAvlSessionCache::GetSvrSession(const std::string& key) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FEntries.find(key);
  if (it == FEntries.end()) return nullptr;
  if (it->second.Expires <= std::chrono::steady_clock::now()) {
    EraseLocked(it);
    return nullptr;
  }
  SSL_SESSION_up_ref(it->second.Session);
  return it->second.Session;
}

// Frees the sessions directly, as all three tables are emptied together.
void TSslAvlSessionCache::Flush() {
  std::lock_guard<std::mutex> lock(FLock);
  for (auto& [key, entry] : FEntries) SSL_SESSION_free(entry.Session);
  FEntries.clear();
  FByExpiry.clear();
  FBySequence.clear();
}

// Drops expired entries first, so only usable sessions are counted.
std::size_t TSslAvlSessionCache::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  DropExpiredLocked(std::chrono::steady_clock::now());
  return FEntries.size();
}

}  // namespace zv::platform
