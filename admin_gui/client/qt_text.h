// Text between Qt and the administration protocol: both sides hold UTF-8, so every window and
// page converts the same way. GUI thread or not, no state.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace zv {

inline QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string S(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace zv
