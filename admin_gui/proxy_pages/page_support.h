// What the listener pages share: one request of a frame (its listener name filled in), reply
// flags, memo lines as a list, and small widget builders that give each control its name.
// No state; GUI thread only.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin_gui/core/page_widgets.h"
#include "protocol/qb_type_list.h"

class QCheckBox;
class QComboBox;
class QHeaderView;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace zv {

class ProxyFrame;

// A request of `type` carrying the listener name as `serverName`.
std::unique_ptr<QBData> ListenerRequest(const std::string& listenerName, std::string_view type);
std::unique_ptr<QBData> FrameRequest(const ProxyFrame& frame, std::string_view type);
inline const char* BoolText(bool value) { return value ? "true" : "false"; }
// A decimal integer, `fallback` for any other text.
int IntOr(std::string_view text, int fallback);

// The memo's lines as a string list holds them: no last empty line after a final line break.
std::vector<std::string> MemoLines(const QPlainTextEdit* memo);
void SetMemoLines(QPlainTextEdit* memo, const std::vector<std::string>& lines);

// The console's remote file browser, picking an existing file on the engine's computer from
// `start`; "" when cancelled. The browser itself is a shared dialog of the console: the program
// wires it in with SetRemoteFilePicker; until then nothing is picked and paths are typed.
using RemoteFilePicker = std::function<std::string(QWidget* owner, const std::string& start)>;
void SetRemoteFilePicker(RemoteFilePicker picker);
std::string PickRemoteFile(QWidget* owner, const std::string& start);

// The console's certificate dialog for a site's SNI domain: creates a self-signed certificate
// (csr false) or a signing request on the engine's computer. Wired in by the program with
// SetCertificateDialog; until then the buttons only reload the domain.
using CertificateDialog = std::function<void(QWidget* owner, bool csr, const std::string& sniDomain,
                                             const std::string& listenerName)>;
void SetCertificateDialog(CertificateDialog dialog);
void RunCertificateDialog(QWidget* owner, bool csr, const std::string& sniDomain,
                          const std::string& listenerName);

// Named controls.
QPushButton* NamedButton(const char* name, const QString& caption, const QString& hint = {});
QCheckBox* NamedCheckBox(const char* name, const QString& caption);
QLineEdit* NamedEdit(const char* name);
QComboBox* NamedComboBox(const char* name, const QStringList& items);

// Widens each column of the header that is narrower than its title.
void FitColumnsToTitles(QHeaderView* header);

// Lets digits (up to maxLength characters) and backspace into the edit, as FilterNumericKey.
void InstallNumericFilter(QLineEdit* edit, int maxLength);
// Lets only the characters of `allowed` and backspace into the edit.
void InstallCharacterFilter(QLineEdit* edit, const QString& allowed);

}  // namespace zv
