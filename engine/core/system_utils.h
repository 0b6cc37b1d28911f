// System functions of the common utility unit: the version name and the engine's error box.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// Linux has no Windows version: "Unknown Windows Version".
std::string GetWindowsVersionName();
// Reports an error without blocking: on standard error and the error-box sink. The caption is
// "Error" when `interactive`, else the product title, a blank and "Error".
void ShowErrorBox(std::string_view message, bool interactive);
// Reports a normal condition an administrator may want to know of (not an error) on standard
// error: the product title, " Notice: " and the message.
void ShowNotice(std::string_view message);
// Reports a state that works but that an administrator should change (an open proxy) on
// standard error: the product title, " Warning: " and the message.
void ShowWarning(std::string_view message);

}  // namespace zv
