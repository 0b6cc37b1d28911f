#include "admin_gui/proxy_pages/frame_page.h"

#include <QKeyEvent>
#include <QLineEdit>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "platform/vcl/ascii.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Drops the keys the edit's filter refuses; the length travels in a property of the edit.
class DigitKeyFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit == nullptr || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const int length = edit->property("zvDigits").toInt();
    if (length > 0) return !FilterNumericKey(edit, key, length);
    if (key->key() == Qt::Key_Backspace || key->text().isEmpty()) return false;
    const QChar c = key->text().at(0);
    return !(c.isDigit() || c == '.');
  }
};

}  // namespace

std::unique_ptr<QBData> FramePage::Request(std::string_view type) const {
  auto request = std::make_unique<QBData>(type, true);
  request->SetValue(qbw::serverName, FFrame.ListenerName());
  return request;
}

void FramePage::RestartAskingEach() const {
  FFrame.StartOrRestartHTTPListener(false);
  FFrame.StartOrRestartHTTPSListener(false);
}

bool FramePage::Send(const QBData& request, std::unique_ptr<QBData>& reply) {
  return AdminClientInstance != nullptr && AdminClientInstance->SendRequest(request, reply);
}

bool FramePage::Send(const QBData& request) {
  std::unique_ptr<QBData> reply;
  return Send(request, reply);
}

void LimitToDigits(QLineEdit* edit, int maxLength) {
  static DigitKeyFilter* filter = new DigitKeyFilter;
  edit->setProperty("zvDigits", maxLength);
  edit->installEventFilter(filter);
}

bool IsTrue(const std::string& value) { return platform::AsciiEqualNoCase(value, qbw::True); }

}  // namespace zv
