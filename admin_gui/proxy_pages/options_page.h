// The Options page of both frames: listening address and ports, connection limit, keep-alive,
// request limits and time-outs, threading, buffer sizes and the response-header mode; the
// reverse proxy adds its HTTPS port, back-end failure detection and site-wide switches, the
// content proxy its bandwidth limits and transparent-proxy settings. One GET fills the page,
// "Save && Restart" sends one SET with every field as typed, then runs the restart step.
#pragma once

#include <string_view>
#include <vector>

#include "admin_gui/proxy_pages/frame_page.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSlider;

namespace zv {

class TOptionsPage : public FramePage {
  Q_OBJECT
 public:
  explicit TOptionsPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetOptionsHTTPShow(); }
  void TabSheetOptionsHTTPShow();
  void ApplyAndSaveServerSettingsButtonClick();
  void KeepAliveEnabledCheckBoxClick();
  void URLTranslationCheckBoxClick();
  void HTTPMaxConnectionsTrackBarChange();
  void MaximumConnectionsEditKeyUp();

  QLineEdit* HTTPIPEdit;
  QLineEdit* ListeningPortWebLinkEdit;
  QLineEdit* ListeningSecurePortWebLinkEdit = nullptr;  // reverse proxy
  QSlider* HTTPMaxConnectionsTrackBar = nullptr;
  QLineEdit* MaximumConnectionsEdit = nullptr;
  QCheckBox* KeepAliveEnabledCheckBox;
  QCheckBox* URLTranslationCheckBox = nullptr;   // reverse proxy
  QCheckBox* TranslateContentCheckBox = nullptr;  // reverse proxy
  QPushButton* ApplyAndSaveServerSettingsButton;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Bound {
    std::string_view Field;
    QWidget* Control;
  };
  bool Reverse() const;
  QWidget* Find(const char* name) const;

  std::vector<Bound> FEdits, FChecks, FCombos;
  // Raised by a key press in the connection-limit box until its key is released, so the track
  // bar does not write back while the administrator types.
  bool FTyping = false;
};

}  // namespace zv
