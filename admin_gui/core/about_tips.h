// TAboutForm (the console's and the engine's versions) and TTipsForm (one tip at a time, drawn
// at random, never the same twice in a row; shown after login while its setting is on). Both
// register as the main window's open dialog while they are open.
#pragma once

#include <QDialog>

#include <random>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QTextEdit;

namespace zv {

class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutForm(QWidget* owner);
  ~TAboutForm() override;
  void ButtonClick();

  QLabel* VersionLabel;
  QLabel* EngineVersionLabel;

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void Unregister();
};

class TTipsForm : public QDialog {
  Q_OBJECT
 public:
  // `showAtStartup` is the main window's setting; the box writes it back when the window closes.
  TTipsForm(QWidget* owner, bool& showAtStartup);
  ~TTipsForm() override;

  static const std::vector<std::string>& Tips();
  // The generator the tips are drawn with (tests seed it).
  static std::mt19937& Generator();

  void NextBitBtnClick();
  void CloseBitBtnClick();
  int LastTip() const { return FLastTip; }

  QTextEdit* Memo;
  QCheckBox* CheckBoxTips;

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  bool& FShowAtStartup;
  int FLastTip = -1;
};

}  // namespace zv
