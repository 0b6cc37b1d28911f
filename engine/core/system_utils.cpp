/*
 * Reports messages to an operator: notices and warnings become one titled line on standard error,
 * while errors and the version name are handed to the platform layer.
 */
#include "engine/core/system_utils.h"

#include <unistd.h>

#include <string>

#include "engine/core/header_constants.h"
#include "platform/os/system.h"

namespace zv {

std::string GetWindowsVersionName() {
  return platform::GetWindowsVersionName();
}

namespace {

void WriteTitledLine(std::string_view kind, std::string_view message) {
  // The whole line, newline included, is built before writing. The write's result is dropped, so a
  // caller never learns whether the line got out.
  const std::string line =
      std::string(ProductTitle) + " " + std::string(kind) + ": " + std::string(message) + "\n";
  // One write call, so lines of concurrent callers do not interleave.
  const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

void ShowNotice(std::string_view message) { WriteTitledLine("Notice", message); }

void ShowWarning(std::string_view message) { WriteTitledLine("Warning", message); }

void ShowErrorBox(std::string_view message, bool interactive) {
  const std::string caption =
      interactive ? std::string("Error") : std::string(ProductTitle) + " Error";
  platform::ShowErrorBox(caption, message);
}

}  // namespace zv
