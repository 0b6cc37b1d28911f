// What the HTTP clients and the proxies know of a request method beyond its name.
#pragma once

#include <string_view>

namespace zv::platform {

// Methods whose request has the effect of one when it is sent twice (the name as sent, upper
// case): a proxy may send such a request again (to the same server on a new connection, or to
// another server) when the first try brought no answer.
bool IsIdempotentMethod(std::string_view method);

}  // namespace zv::platform
