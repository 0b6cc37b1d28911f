// zvgui: the administration console. One login window; the program ends when it closes.
#include <QApplication>

#include <exception>

#include "admin_gui/client/gui_utils.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/proxy_pages/proxy_frames.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(zv::kGuiTitle.data(), zv::kGuiTitle.size()));
  // The login window stays hidden while the main window runs: only its end ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  try {
    zv::RegisterProxyFrames();
    zv::TLoginForm login;
    QObject::connect(&login, &zv::TLoginForm::Finished, &app, &QApplication::quit);
    login.show();
    QApplication::exec();
  } catch (const std::exception&) {
    QApplication::restoreOverrideCursor();
  }
  return 0;
}
