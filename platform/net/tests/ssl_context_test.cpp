#include "platform/net/ssl_context.h"

#include <gtest/gtest.h>

namespace zv::platform {
namespace {
TEST(SslContextPlaceholder, Builds) { SUCCEED(); }
}  // namespace
}  // namespace zv::platform
