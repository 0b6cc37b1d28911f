#include "admin_gui/core/page_widgets.h"

#include <QKeyEvent>
#include <QPushButton>

#include "admin_gui/client/admin_client.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

bool SendPageRequest(const QBData& request, std::unique_ptr<QBData>& reply) {
  return AdminClientInstance != nullptr && AdminClientInstance->SendRequest(request, reply);
}

bool IsTrueText(std::string_view text) { return platform::SameText(text, qbw::True); }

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
  if (event->key() == Qt::Key_Backspace || text.isEmpty()) return true;
  return text.size() == 1 && (text[0].isDigit() || text[0] == '.');
}

std::string TakeStarField(std::string& rest) {
  const size_t star = rest.find('*');
  if (star == std::string::npos) return rest;
  std::string field = rest.substr(0, star);
  rest.erase(0, star + 1);
  return field;
}

}  // namespace pagewidgets
}  // namespace zv
