// The frames of the listeners: TReverseProxyFrame (a reverse-proxy site) and
// TContentProxyFrame (a content proxy), on the common frame of frame_page.h. Each frame builds
// its settings pages and the pages that protect its listener, wires its Status page's listener
// commands and (a site) runs the publishing wizard: of the console's modules, only this one
// knows the page classes.
//
// Single-threaded; every request goes through AdminClient::SendRequest.
#pragma once

#include <string>

#include "admin_gui/proxy_pages/frame_page.h"

namespace zv {

class TReverseProxyFrame : public ProxyFrameCommon {
  Q_OBJECT
 public:
  TReverseProxyFrame(QWidget* tabSheet, const std::string& name);

  void StartOrRestartHTTPListener(bool quiet) override;
  void StartOrRestartHTTPSListener(bool quiet) override;
  void StopHTTPListener();
  void StopHTTPSListener();
  // Runs the publishing wizard; leaving it through "Exit" starts or restarts both ports.
  void WizardBitBtnClick();
  void OpenPublishingWizard() override { WizardBitBtnClick(); }

 protected:
  void ShowStatus(const QBData& reply) override;
};

class TContentProxyFrame : public ProxyFrameCommon {
  Q_OBJECT
 public:
  TContentProxyFrame(QWidget* tabSheet, const std::string& name);

  void StartOrRestartHTTPListener(bool quiet) override;
  void StartOrRestartHTTPSListener(bool quiet) override { (void)quiet; }
  void StopListener();

 protected:
  void ShowStatus(const QBData& reply) override;
};

// Registers the two frames with the main window.
void RegisterProxyFrames();

}  // namespace zv
