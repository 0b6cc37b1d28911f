// The web-site publishing wizard of a reverse-proxy site: eight pages that explain the site's
// main ideas, four of which act on the engine at once (add back-end and redirection servers,
// create a URL rule and assign servers to it, the DDoS guard, content translation). Leaving
// through "Exit" sets Finished; the frame then starts or restarts both ports.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QCheckBox;
class QPushButton;

namespace zv {

class TWebSitePublishingWizardForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kLastStep = 7;
  // The smallest size of the dialog; it grows to show the texts whole in a larger font.
  static constexpr int kMinWidth = 520;
  static constexpr int kMinHeight = 352;

  TWebSitePublishingWizardForm(QWidget* owner, const std::string& listenerName);

  void ShowStep();
  void NextBitBtnClick();
  void BackBitBtnClick();
  void AddRoutedServerBitBtnClick();
  void AddRedirectedServerBitBtnClick();
  void CreateURLRuleBitBtnClick();
  void EnableDDoSFirewallCheckBoxClick();
  void DisableContentTranslationCheckBoxClick();

  int Step() const { return FStep; }
  bool Finished() const { return FFinished; }

  QPushButton* BackBitBtn;
  QPushButton* NextBitBtn;
  QCheckBox* EnableDDoSFirewallCheckBox;
  QCheckBox* DisableContentTranslationCheckBox;

 private:
  std::string FListenerName;
  int FStep = 0;
  bool FFinished = false;
  std::vector<QWidget*> FPanels;
};

}  // namespace zv
