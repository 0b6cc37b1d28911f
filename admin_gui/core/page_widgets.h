// What the engine-wide tabs and the listener pages share: one command sent through the
// administration client, the reading of a change's answer (a refusal is told to the operator)
// and the protocol's boolean reading; what only the engine-wide tabs use: named buttons, the
// address key filter and "*"-joined fields.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <string_view>

#include "admin_gui/client/qt_text.h"
#include "protocol/qb_type_list.h"

class QKeyEvent;
class QPushButton;
class QWidget;

namespace zv {

// AdminClient::SendRequest of the program's client; false without one.
bool SendPageRequest(const QBData& request, std::unique_ptr<QBData>& reply);
// A received boolean: "true" in any letter case.
bool IsTrueText(std::string_view text);

// What the operator is told of a refusal whose reply carries no reason.
inline constexpr const char* kRefusedText =
    "The engine refused the change; the engine's log says why.";
// The engine refused the command `reply` answers: its `result` is "false" (any case), or it is
// the processing-error warning, which answers a refused command whose reply has no `result`
// (and one naming a listener or rule that is gone).
bool IsRefusal(const QBData& reply);
// The reason told for a refusal: the reply's `errorMessage` where it has a text there, else
// kRefusedText.
std::string RefusalText(const QBData& reply);
// A refusing reply is told to the operator in a warning box (RefusalText); true when it was one.
bool ShowRefusal(const QBData& reply);
// Sends a change and reads its answer: true when the engine took it. False when nothing was
// sent (no client, or it is busy), when the exchange failed (the client has said why) and when
// the engine refused (shown by ShowRefusal).
bool SendChange(const QBData& request, std::unique_ptr<QBData>& reply);
bool SendChange(const QBData& request);

namespace pagewidgets {

// A push button with its control name and hint.
QPushButton* Button(QWidget* parent, const char* name, const char* caption, const char* hint = "");

// Sends `request`; the reply, or nullptr when there is no client, it is busy or the command
// failed (the client has then shown why).
std::unique_ptr<QBData> Command(const QBData& request);

// Key filter of the address edits: digits, "." and backspace (and keys that type nothing,
// such as the arrows) reach the edit.
bool AddressKeyAllowed(const QKeyEvent* event);

// The text before the first "*" of `rest`, which keeps what follows; with no "*" the whole
// rest, which `rest` then keeps too (how the "*"-joined list entries are read).
std::string TakeStarField(std::string& rest);

}  // namespace pagewidgets
}  // namespace zv
