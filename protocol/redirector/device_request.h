// Sending one request over the control socket: the request header, the input bytes and, when
// eventFd is not -1, that descriptor as SCM_RIGHTS. Shared by the driver's own client and the
// engine's, which link nothing else of the driver.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstring>

#include "protocol/redirector/zvndis_api.h"

namespace zv::ndisapi {

// false when sendmsg fails.
inline bool SendDeviceRequest(int fd, uint32_t code, const void* input, size_t inSize,
                              uint32_t outSize, int eventFd) {
  DeviceRequestHeader header{code, outSize};
  iovec io[2] = {{&header, sizeof(header)}, {const_cast<void*>(input), inSize}};
  msghdr message{};
  message.msg_iov = io;
  message.msg_iovlen = inSize > 0 ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (eventFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &eventFd, sizeof(int));
  }
  return sendmsg(fd, &message, MSG_NOSIGNAL) >= 0;
}

}  // namespace zv::ndisapi
