/*
 * Pins the translation of errno values and resolver codes to Winsock numbers, and the text made
 * from such a number.
 */
#include "platform/net/winsock_errors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

namespace zv::platform {
namespace {

TEST(WinsockErrorsTest, ErrnoMapsToTheNumbersTheEngineCompares) {
  // Two errno values may share one number: EPIPE and ECONNRESET both give 10054, so the mapping
  // cannot be reversed.
  const struct {
    int Errno;
    int Winsock;
  } cases[] = {
      {0, 0},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ECONNABORTED, 10053},
      {EAGAIN, 10035},
      {EADDRINUSE, 10048},
      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},
      {ENOTCONN, 10057},
  };
  for (const auto& c : cases) {
    // Names the failing row, since EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.Errno);
    EXPECT_EQ(WinsockErrorFromErrno(c.Errno), c.Winsock);
  }
}

TEST(WinsockErrorsTest, ResolverErrorsAndTexts) {
  EXPECT_EQ(WinsockErrorFromGai(0), 0);
  EXPECT_EQ(WinsockErrorFromGai(EAI_NONAME), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WinsockErrorFromGai(EAI_AGAIN), WSATRY_AGAIN);
  EXPECT_EQ(WSocketErrorDesc(10061), "Connection refused (#10061)");
  // A number without a text still shows up in the message.
  EXPECT_EQ(WSocketErrorDesc(12345), "Unknown Error (#12345)");
}

}  // namespace
}  // namespace zv::platform
