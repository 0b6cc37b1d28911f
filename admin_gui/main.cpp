// zvgui: the administration console. One login window; the program ends when it closes.
#include <QApplication>

#include <exception>

#include "admin_gui/client/gui_utils.h"
#include "admin_gui/core/certificate_form.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/remote_browser.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "admin_gui/proxy_pages/server_dialogs.h"

namespace {

// The pages' file fields and certificate buttons open the console's shared dialogs.
void WireSharedDialogs() {
  const auto pickFile = [](QWidget* owner, const std::string& start) {
    std::string chosen;
    zv::TFolderSelectionForm form(owner, chosen, true, false, start.empty() ? "/" : start);
    form.exec();
    return chosen;
  };
  zv::SetRemoteFilePicker(pickFile);
  zv::BrowseEngineFile = [pickFile](QWidget* owner, const std::string& current) {
    const std::string chosen = pickFile(owner, current);
    return chosen.empty() ? current : chosen;
  };
  zv::SetCertificateDialog([](QWidget* owner, bool csr, const std::string& sniDomain,
                              const std::string& listenerName) {
    zv::TCertificateForm form(owner, csr, sniDomain, listenerName);
    form.exec();
  });
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(zv::kGuiTitle.data(), zv::kGuiTitle.size()));
  // The login window stays hidden while the main window runs: only its end ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  try {
    zv::RegisterProxyFrames();
    WireSharedDialogs();
    zv::TLoginForm login;
    QObject::connect(&login, &zv::TLoginForm::Finished, &app, &QApplication::quit);
    login.show();
    QApplication::exec();
  } catch (const std::exception&) {
    QApplication::restoreOverrideCursor();
  }
  return 0;
}
