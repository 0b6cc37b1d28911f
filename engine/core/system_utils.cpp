#include "engine/core/system_utils.h"

#include "engine/core/header_constants.h"
#include "platform/os/system.h"

namespace zv {

std::string GetWindowsVersionName() {
  return platform::GetWindowsVersionName();
}

void ShowErrorBox(std::string_view message, bool interactive) {
  const std::string caption =
      interactive ? std::string("Error") : std::string(ProductTitle) + " Error";
  platform::ShowErrorBox(caption, message);
}

}  // namespace zv
