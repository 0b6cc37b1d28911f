// The Status page of a listener's frame: lamps, elapsed time and the Start, Stop and Restart
// buttons of each listener (the reverse proxy has an HTTP and an HTTPS one), counters, and the
// button that removes the listener. Widgets only; the frame runs the commands.
#pragma once

#include <QWidget>

class QGroupBox;
class QLabel;
class QPushButton;

namespace zv {

// The controls of one listener on the Status page.
struct ListenerControls {
  QGroupBox* Group = nullptr;
  QLabel* GreenImage = nullptr;
  QLabel* RedImage = nullptr;
  QLabel* ElapsedLabel = nullptr;
  QPushButton* Start = nullptr;
  QPushButton* Stop = nullptr;
  QPushButton* Restart = nullptr;

  void ShowRunning();
  void ShowStopped();
  void DisableAll();
};

class TStatusPage : public QWidget {
  Q_OBJECT
 public:
  // `reverseProxy`: the reverse proxy's captions, HTTPS group, two request counters and the
  // wizard button; else the content proxy's.
  explicit TStatusPage(bool reverseProxy);

  ListenerControls Http;
  ListenerControls Https;  // reverse proxy only (all null otherwise)
  QLabel* ClientCountLabel;
  QLabel* TransferredHTTPKBDisplayLabel;
  QLabel* HTTPRequestsLabel = nullptr;   // reverse proxy
  QLabel* SSLRequestsLabel = nullptr;    // reverse proxy
  QLabel* TotalRequestsLabel = nullptr;  // content proxy
  QPushButton* DeleteServerButton;
  QPushButton* WizardBitBtn = nullptr;   // reverse proxy
};

}  // namespace zv
