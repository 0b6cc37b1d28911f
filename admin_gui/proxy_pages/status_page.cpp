/*
 * Builds the status page: a group of lamps and buttons per listener, then counters and the button
 * that removes the server. One flag chooses between the reverse proxy, with separate HTTP and
 * HTTPS groups and request counts, and the content proxy, with one group and one total.
 * MakeListenerGroup returns the pointers of a group as a ListenerControls, whose methods switch
 * lamps and buttons together.
 */
#include "admin_gui/proxy_pages/status_page.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace zv {

namespace {

// Draws a 16 by 16 lamp. The pixmap must be filled first, as a new one has undefined content; the
// circle leaves a pixel of margin for its smoothed outline.
QPixmap Lamp(const QColor& colour) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(colour);
  painter.setPen(colour.darker());
  painter.drawEllipse(1, 1, 14, 14);
  return pixmap;
}

QPushButton* Button(const char* caption, const QString& name) {
  auto* button = new QPushButton(caption);
  button->setObjectName(name);
  return button;
}

// One listener's group: lamps, elapsed time and its three buttons; `suffix` is "" for the HTTP
// listener's control names and "Secure" for the HTTPS one's.
ListenerControls MakeListenerGroup(const char* caption, const QString& suffix,
                                   const char* elapsedName) {
  // The struct only carries pointers; the layout gives the widgets to the group box, which deletes
  // them.
  ListenerControls c;
  c.Group = new QGroupBox(caption);
  c.Group->setObjectName(suffix.isEmpty() ? "HTTPGroupBox" : "HTTPSGroupBox");
  c.GreenImage = new QLabel;
  c.GreenImage->setObjectName("GreenImage" + suffix);
  c.GreenImage->setPixmap(Lamp(Qt::green));
  c.RedImage = new QLabel;
  c.RedImage->setObjectName("RedImage" + suffix);
  c.RedImage->setPixmap(Lamp(Qt::red));
  c.ElapsedLabel = new QLabel("Elapsed:");
  c.ElapsedLabel->setObjectName(elapsedName);
  // The suffix goes in the middle: "StartWebServerBitBtn" for HTTP, "StartSecureWebServerBitBtn"
  // for HTTPS.
  c.Start = Button("Start", "Start" + suffix + "WebServerBitBtn");
  c.Stop = Button("Stop", "Stop" + suffix + "WebServerBitBtn");
  c.Restart = Button("Restart", "Restart" + suffix + "WebServerBitBtn");
  auto* layout = new QHBoxLayout(c.Group);
  layout->addWidget(c.GreenImage);
  layout->addWidget(c.RedImage);
  layout->addWidget(c.ElapsedLabel, 1);
  layout->addWidget(c.Start);
  layout->addWidget(c.Stop);
  layout->addWidget(c.Restart);
  // Comes after the layout, since making a label visible while it has no parent would open it as a
  // window of its own.
  c.ShowStopped();
  return c;
}

}  // namespace

// Exactly one lamp is visible after this or ShowStopped. Restart stays enabled in both states.
void ListenerControls::ShowRunning() {
  GreenImage->setVisible(true);
  RedImage->setVisible(false);
  Start->setEnabled(false);
  Stop->setEnabled(true);
  Restart->setEnabled(true);
}

void ListenerControls::ShowStopped() {
  GreenImage->setVisible(false);
  RedImage->setVisible(true);
  Start->setEnabled(true);
  Stop->setEnabled(false);
  Restart->setEnabled(true);
}

// Leaves the lamps alone, so the last known state stays visible; ShowRunning or ShowStopped
// enables the buttons again.
void ListenerControls::DisableAll() {
  Start->setEnabled(false);
  Stop->setEnabled(false);
  Restart->setEnabled(false);
}

TStatusPage::TStatusPage(bool reverseProxy) {
  auto* layout = new QVBoxLayout(this);
  Http = MakeListenerGroup(reverseProxy ? "HTTP" : "HTTP/HTTPS", "", "HTTPElapsedLabel");
  layout->addWidget(Http.Group);
  // For a content proxy no HTTPS group is made, so Https must not be used there.
  if (reverseProxy) {
    Https = MakeListenerGroup("HTTPS (SSL)", "Secure", "SSLElapsedLabel");
    layout->addWidget(Https.Group);
  }
  auto* counters = new QFormLayout;
  ClientCountLabel = new QLabel("No user");
  ClientCountLabel->setObjectName("ClientCountLabel");
  counters->addRow(reverseProxy ? "Connected users:" : "Connected clients:", ClientCountLabel);
  TransferredHTTPKBDisplayLabel = new QLabel("none");
  TransferredHTTPKBDisplayLabel->setObjectName("TransferredHTTPKBDisplayLabel");
  counters->addRow("Transferred:", TransferredHTTPKBDisplayLabel);
  // Which request labels exist depends on the flag: two for a reverse proxy, otherwise only the
  // total. Code that updates them has to make the same distinction.
  if (reverseProxy) {
    HTTPRequestsLabel = new QLabel;
    HTTPRequestsLabel->setObjectName("HTTPRequestsLabel");
    counters->addRow("HTTP requests:", HTTPRequestsLabel);
    SSLRequestsLabel = new QLabel;
    SSLRequestsLabel->setObjectName("SSLRequestsLabel");
    counters->addRow("SSL requests:", SSLRequestsLabel);
  } else {
    TotalRequestsLabel = new QLabel;
    TotalRequestsLabel->setObjectName("TotalRequestsLabel");
    counters->addRow("Total requests:", TotalRequestsLabel);
  }
  layout->addLayout(counters);
  auto* buttons = new QHBoxLayout;
  if (reverseProxy) {
    WizardBitBtn = Button("Web Site Publishing Wizard", "WizardBitBtn");
    buttons->addWidget(WizardBitBtn);
  }
  buttons->addStretch();
  DeleteServerButton = Button(reverseProxy ? "Remove Reverse Proxy Server"
                                           : "Remove Content Proxy Server",
                              "DeleteServerButton");
  DeleteServerButton->setToolTip(reverseProxy ? "Removes the reverse proxy listener"
                                              : "Removes the content proxy listener");
  buttons->addWidget(DeleteServerButton);
  layout->addLayout(buttons);
  layout->addStretch();
}

}  // namespace zv
