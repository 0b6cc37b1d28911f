// Glue between TSslContext callbacks and the socket that owns an SSL object. Library-internal.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace zv::platform {

class TWSocket;

// The SSL ex_data slot that points back to the owning TWSocket.
int WSocketSslExIndex();
TWSocket* WSocketOfSsl(const SSL* ssl);

// Callbacks installed on every context; implemented with the socket.
int WSocketVerifyCallback(int preverifyOk, X509_STORE_CTX* store);
int WSocketClientHelloCallback(SSL* ssl, int* alert, void* arg);
int WSocketServerNameCallback(SSL* ssl, int* alert, void* arg);
int WSocketNewSessionCallback(SSL* ssl, SSL_SESSION* session);
SSL_SESSION* WSocketGetSessionCallback(SSL* ssl, const unsigned char* id, int len, int* copy);

// OpenSSL's first queued error as text (and clears the queue).
std::string OpenSslErrorText();

}  // namespace zv::platform
