/*
 * Brings the two error families of POSIX sockets, errno values and getaddrinfo results, into one
 * set of Winsock numbers, and turns such a number into log text. The resolver mapping passes
 * system-level failures on to the errno mapping, so callers compare one numbering whichever call
 * failed. Zero stays success throughout. Several inputs share a result, so the original errno
 * cannot be recovered from it.
 */
#include "platform/net/winsock_errors.h"

#include <netdb.h>

#include <cerrno>

namespace zv::platform {

int WinsockErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    // Winsock has one code for both refusals, so a caller that must tell EPERM from EACCES has to
    // look at errno itself.
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    // TWSocket takes this result as "wait for readiness", not as a failure, and passes EAGAIN in
    // place of EINTR to get it. On Linux EWOULDBLOCK has the same value, so a case of its own
    // would be a duplicate label.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAECONNRESET;  // the peer has gone: Winsock reports a reset here
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // Must stay nonzero: an unlisted errno such as EPROTO becomes 10022 and is still seen as an
    // error.
    default: return WSAEINVAL;
  }
}

int WinsockErrorFromGai(int gaiError) {
  switch (gaiError) {
    case 0: return 0;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_NONAME:
#ifdef EAI_NODATA
    // Not every C library defines this code, and without the guard the label would not compile
    // there.
    case EAI_NODATA:
#endif
      return WSAHOST_NOT_FOUND;
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    // The real cause is in errno, so call this straight after the failed lookup, before another
    // library call overwrites it.
    case EAI_SYSTEM: return WinsockErrorFromErrno(errno);
    default: return WSANO_DATA;
  }
}

// The number is appended even to known texts, so an unlisted code can still be identified: 12345
// gives "Unknown Error (#12345)".
std::string WSocketErrorDesc(int winsockError) {
  const char* text;
  switch (winsockError) {
    case 0: text = "No Error"; break;
    case WSAEINTR: text = "Interrupted system call"; break;
    case WSAEBADF: text = "Bad file number"; break;
    case WSAEACCES: text = "Permission denied"; break;
    case WSAEFAULT: text = "Bad address"; break;
    case WSAEINVAL: text = "Invalid argument"; break;
    case WSAEMFILE: text = "Too many open files"; break;
    case WSAEWOULDBLOCK: text = "Operation would block"; break;
    case WSAEINPROGRESS: text = "Operation now in progress"; break;
    case WSAEALREADY: text = "Operation already in progress"; break;
    case WSAENOTSOCK: text = "Socket operation on non-socket"; break;
    case WSAEADDRINUSE: text = "Address already in use"; break;
    case WSAEADDRNOTAVAIL: text = "Address not available"; break;
    case WSAENETDOWN: text = "Network is down"; break;
    case WSAENETUNREACH: text = "Network is unreachable"; break;
    case WSAENETRESET: text = "Network dropped connection on reset"; break;
    case WSAECONNABORTED: text = "Connection aborted"; break;
    case WSAECONNRESET: text = "Connection reset by peer"; break;
    case WSAENOBUFS: text = "No buffer space available"; break;
    case WSAEISCONN: text = "Socket is already connected"; break;
    case WSAENOTCONN: text = "Socket is not connected"; break;
    case WSAESHUTDOWN: text = "Can't send after socket shutdown"; break;
    case WSAETIMEDOUT: text = "Connection timed out"; break;
    case WSAECONNREFUSED: text = "Connection refused"; break;
    case WSAEHOSTDOWN: text = "Host is down"; break;
    case WSAEHOSTUNREACH: text = "No route to host"; break;
    case WSAHOST_NOT_FOUND: text = "Host not found"; break;
    case WSATRY_AGAIN: text = "Non-authoritative host not found"; break;
    case WSANO_RECOVERY: text = "Non-recoverable error"; break;
    case WSANO_DATA: text = "Valid name, no data record of requested type"; break;
    default: text = "Unknown Error"; break;
  }
  // The std::string comes first because two C strings cannot be joined with +.
  return std::string(text) + " (#" + std::to_string(winsockError) + ")";
}

}  // namespace zv::platform
