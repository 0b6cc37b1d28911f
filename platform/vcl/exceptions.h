// The class library's exceptions. Settings loaders, mask matching and number conversions report
// failures by throwing one of these; the boundaries that catch "the class library's exceptions"
// catch zv::platform::Exception and nothing wider.
#pragma once

#include <stdexcept>
#include <string>

namespace zv::platform {

// Base of every exception the platform layer throws.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A text that is not a number (or date) where one was asked for.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A malformed mask ("[" without "]", an empty set).
class EMaskException : public Exception {
 public:
  using Exception::Exception;
};

// A settings file that cannot be read or written, or a key or value an ini line cannot hold.
class EIniFileException : public Exception {
 public:
  using Exception::Exception;
};

// A list index out of range, or a duplicate refused by a list that does not accept them.
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};

// A stream or file that cannot be opened, read or written.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace zv::platform
