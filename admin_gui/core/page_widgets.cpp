/*
 * These helpers send a request to the engine and sort its answer. SendChange chains the send, the
 * refusal test and the warning box, so a page gets one boolean for the whole exchange. Command
 * serves callers that want the reply itself and tests nothing in it. The other pagewidgets helpers
 * work on their arguments alone; the only shared state read here is the program's client pointer.
 */
#include "admin_gui/core/page_widgets.h"

#include <QKeyEvent>
#include <QPushButton>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/dialogs.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

bool SendPageRequest(const QBData& request, std::unique_ptr<QBData>& reply) {
  return AdminClientInstance != nullptr && AdminClientInstance->SendRequest(request, reply);
}

bool IsTrueText(std::string_view text) { return platform::SameText(text, qbw::True); }

bool IsRefusal(const QBData& reply) {
  return platform::SameText(reply.GetValue(qbw::result), qbw::False) ||
         platform::SameText(reply.type()->name, qbw::WARNING_TYPE);
}

std::string RefusalText(const QBData& reply) {
  // A reply type without the field reads as "notFound".
  const std::string why = reply.GetValue(qbw::errorMessage);
  return why.empty() || why == qbw::NotFound ? std::string(kRefusedText) : why;
}

bool ShowRefusal(const QBData& reply) {
  if (!IsRefusal(reply)) return false;
  ShowWarningMessage(RefusalText(reply));
  return true;
}

bool SendChange(const QBData& request, std::unique_ptr<QBData>& reply) {
  // The order matters: `reply` is dereferenced only after a send that succeeded.
  return SendPageRequest(request, reply) && !ShowRefusal(*reply);
}

bool SendChange(const QBData& request) {
  std::unique_ptr<QBData> reply;
  return SendChange(request, reply);
}

namespace pagewidgets {

QPushButton* Button(QWidget* parent, const char* name, const char* caption, const char* hint) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setToolTip(hint);
  return button;
}

std::unique_ptr<QBData> Command(const QBData& request) {
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(request, reply)) return nullptr;
  return reply;
}

bool AddressKeyAllowed(const QKeyEvent* event) {
  const QString text = event->text();
  // Backspace is tested by key because it can arrive with a control character as its text, which
  // the digit test would reject.
  if (event->key() == Qt::Key_Backspace || text.isEmpty()) return true;
  return text.size() == 1 && (text[0].isDigit() || text[0] == '.');
}

std::string TakeStarField(std::string& rest) {
  const size_t star = rest.find('*');
  // "a*b" gives "a", then "b"; with no star left, each further call gives "b" again, so the caller
  // must know its field count.
  if (star == std::string::npos) return rest;
  std::string field = rest.substr(0, star);
  rest.erase(0, star + 1);
  return field;
}

}  // namespace pagewidgets
}  // namespace zv
