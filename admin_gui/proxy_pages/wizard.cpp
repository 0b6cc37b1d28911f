/*
 * Builds an eight-step dialog from a table of texts and walks a step index over it with Back and
 * Next, showing one panel at a time. The constructor turns each table entry into a panel and adds
 * the controls that belong to it, picked by the panel's name. The handlers that add a server run a
 * modal dialog, load the listener's current list, append one entry and send the whole list back.
 * Each change goes out as soon as it is made, so going back or closing the dialog does not undo
 * it. The listener name kept for the dialog's life goes into each request.
 */
#include "admin_gui/proxy_pages/wizard.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "admin_gui/client/site_entries.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/proxy_pages/frame_page.h"
#include "admin_gui/proxy_pages/server_dialogs.h"
#include "admin_gui/proxy_pages/url_rules_page.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// One page: its panel name, heading, lines (a line starting with "!" is a bold heading).
struct StepText {
  // Serves twice: as the panel's object name and as the key the constructor compares to choose the
  // controls. Changing it here alone still builds, but the page then comes up without its button
  // or check box.
  const char* Panel;
  std::vector<const char*> Lines;
};

// The order of the entries is the order of the steps, because FStep indexes the panels built from
// them. kLastStep must stay one less than the number of entries (8 entries, last step 7): a new
// entry without it is not reached, and a removed one makes ShowStep index past the end.
const StepText kSteps[] = {
    {"PanelWelcome",
     {"!Welcome to Zv Reverse Proxy Web Site Publishing Wizard",
      "This wizard will guide you in conducting the following tasks:",
      "1. Create routed web servers", "2. Create redirected web servers",
      "3. Create URL Rules and assign web servers to it", "4. Preventing hacker attacks",
      "5. Getting the highest performance out of Zv Reverse Proxy",
      "6. Creating/purchasing a SSL certificate for Zv Proxy Server for protecting sensitive data",
      "Click on the \"next\" button to start!"}},
    {"PanelRoutedServers",
     {"!Create Routed Web Servers",
      "Let's create some web server entries to be assigned to the URL Rules you will create",
      "A routed web server differs from purely redirected ones as in routing all the traffic still",
      "passes through the reverse proxy which enables header-checks/caching/compression ",
      "as well as failover to function properly."}},
    {"PanelRedirectedServers",
     {"!Create Redirected Web Servers",
      "A redirected web server gets the traffic without Zv Reverse Proxy being in the middle",
      "after the first request. The mechanism used is pure HTTP 301/302/307 redirection.",
      "You may proceed with no redirected web servers added if you don't need global ",
      "load-balancing."}},
    {"PanelURLRule",
     {"!Create a URL Rule",
      "Each request arriving to the reverse proxy port must match a URL Rule to be routed/",
      "redirected. The default undeletable URL Rule *://* catches all the unmatched traffic.",
      "If you need additional URL Rules for cases such as having different sets of assigned",
      "web servers for different scenarios, then you can create one below with the following",
      "syntax:", "![protocol://]domain/[path]/[file]", "in which,",
      "protocol is either \"http\" or \"ssl\" or * (any)",
      "domain is either a hostname (not numeric IP) or * (wildcard)",
      "path and file name is case-insensitive and may include the wildcard *",
      "(notice that there is no \"port\" in URL Rule definitions)",
      "!Do you wish to create a URL Rule other than the default *://* now?"}},
    {"PanelHackers",
     {"!How to Deal with Hackers with Zv Proxy Server Firewall",
      "Currently Zv Reverse Proxy supports four ways of firewalling of which the most commonly",
      "used ones are the DDoS and Country firewalls. With the DDoS firewall, all you need is to ",
      "click the checkbox to prevent denial of service attacks by bots.  When you enable it, stress",
      "testing the reverse proxy will not be allowed as well."}},
    {"PanelPerformance",
     {"!How to Further Improve Zv Reverse Proxy Performance",
      "Zv Reverse Proxy has built-in mechanisms for handling 15,000 requests/sec of speed",
      "such as the RAM/DISK cache, GZip compression for uncompressed file types and an",
      "advanced threading architecture. ",
      "Zv Reverse Proxy by default tries to translate URLs in HTML and CSS MIME types in case",
      "there are absolute URLs. The translated output is also cached however you may still want",
      "to turn off \"content translation\" for extra speed expecially in the presence of \"no-cache\" ",
      "directive in your scripts and when you are sure the URLs in your site are all relative."}},
    {"PanelSSL",
     {"!How to Enable SSL/TLS with SNI Support",
      "SSL is the industry-standard protocol all browsers support for securing transmitted data.",
      "SNI (Server Name Indication) enables multiple SSL certificates on single IP/port!",
      "Zv Reverse Proxy has the SSL/TLS tabsheet for configuring the SSL certificates and other ",
      "details required for it to function. "}},
    {"PanelDone",
     {"!Done!",
      "Please beware that the settings you have configured in this wizard is just the tip of the",
      "iceberg when compared to the whole set of features Zv Reverse Proxy provides.",
      "When you click on \"exit\", this wizard will end."}},
};

// A request of the listener's with `serverName` set.
QBData SiteRequest(std::string_view type, const std::string& listenerName) {
  QBData request(type, true);
  request.SetValue(qbw::serverName, listenerName);
  return request;
}

// The list in `field` of the reply to `getType`, or false when the exchange failed.
bool LoadList(std::string_view getType, std::string_view field, const std::string& listenerName,
              std::vector<std::string>& entries) {
  std::unique_ptr<QBData> reply;
  // On a failed exchange `entries` keeps what it held, so a caller must stop on false. Going on
  // would send a list made of the new entry alone in place of the stored one.
  if (!FramePage::Send(SiteRequest(getType, listenerName), reply)) return false;
  entries = platform::ParseCommaText(reply->GetValue(field));
  return true;
}

}  // namespace

// Creates all panels up front, then steps through them once to measure the tallest, and ends on
// step 0 with a fixed size. Widgets are made without a parent; adding them to a layout gives them
// one, so they are deleted with the dialog.
TWebSitePublishingWizardForm::TWebSitePublishingWizardForm(QWidget* owner,
                                                           const std::string& listenerName)
    : QDialog(owner), FListenerName(listenerName) {
  setObjectName("WebSitePublishingWizardForm");
  setWindowTitle("Web Site Publishing Wizard");
  auto* layout = new QVBoxLayout(this);
  for (const StepText& step : kSteps) {
    auto* panel = new QWidget;
    panel->setObjectName(step.Panel);
    // Without this a child widget leaves its background to the parent, and the white set in the
    // palette would not be painted.
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, Qt::white);
    panel->setPalette(palette);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setSpacing(1);
    for (const char* line : step.Lines) {
      auto* label = new QLabel(line[0] == '!' ? line + 1 : line);
      // Wrapping makes a label's height depend on its width, which is why the size below is asked
      // for with totalHeightForWidth.
      label->setWordWrap(true);
      if (line[0] == '!') {
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
      }
      panelLayout->addWidget(label);
    }
    // Captures by reference the locals of this pass of the loop, so it must not outlive the pass.
    // The click is connected to the member function handed in.
    const auto addButton = [&](const char* name, const char* caption,
                               void (TWebSitePublishingWizardForm::*handler)()) {
      auto* button = new QPushButton(caption);
      button->setObjectName(name);
      panelLayout->addWidget(button, 0, Qt::AlignLeft);
      connect(button, &QPushButton::clicked, this, handler);
    };
    // A string_view, so the comparisons below look at the characters; comparing the plain pointers
    // would look at where the literals are stored.
    const std::string_view name = step.Panel;
    if (name == "PanelRoutedServers") {
      addButton("AddRoutedServerBitBtn", "Add Routed Web Server",
                &TWebSitePublishingWizardForm::AddRoutedServerBitBtnClick);
    } else if (name == "PanelRedirectedServers") {
      addButton("AddRedirectedServerBitBtn", "&Add Redirected Server",
                &TWebSitePublishingWizardForm::AddRedirectedServerBitBtnClick);
    } else if (name == "PanelURLRule") {
      addButton("CreateURLRuleBitBtn", "Create a new URL Rule",
                &TWebSitePublishingWizardForm::CreateURLRuleBitBtnClick);
    } else if (name == "PanelHackers") {
      EnableDDoSFirewallCheckBox = new QCheckBox("Enable DDoS firewall now!");
      EnableDDoSFirewallCheckBox->setObjectName("EnableDDoSFirewallCheckBox");
      panelLayout->addWidget(EnableDDoSFirewallCheckBox);
      // `clicked` fires for the user's own clicks and not when code calls setChecked, so filling
      // the box from code would send no command.
      connect(EnableDDoSFirewallCheckBox, &QCheckBox::clicked, this,
              &TWebSitePublishingWizardForm::EnableDDoSFirewallCheckBoxClick);
      for (const char* line :
           {"The Country firewall first determines the country of the client IP from the built-in database.",
            "To enable the country firewall, please go to the RProxy->Firewall->Country tabsheet after",
            "this wizard exits."}) {
        auto* label = new QLabel(line);
        label->setWordWrap(true);
        panelLayout->addWidget(label);
      }
    } else if (name == "PanelPerformance") {
      DisableContentTranslationCheckBox = new QCheckBox("Turn off Content Translation now!");
      DisableContentTranslationCheckBox->setObjectName("DisableContentTranslationCheckBox");
      panelLayout->addWidget(DisableContentTranslationCheckBox);
      connect(DisableContentTranslationCheckBox, &QCheckBox::clicked, this,
              &TWebSitePublishingWizardForm::DisableContentTranslationCheckBoxClick);
    }
    // Takes up the spare height under the last line, so that a short page keeps its lines together
    // at the top.
    panelLayout->addStretch();
    // The stretch of 1 gives the visible panel all the height that the button row leaves; hidden
    // panels take no room in the layout.
    layout->addWidget(panel, 1);
    FPanels.push_back(panel);
  }
  auto* buttons = new QHBoxLayout;
  BackBitBtn = new QPushButton("&Back");
  BackBitBtn->setObjectName("BackBitBtn");
  NextBitBtn = new QPushButton("&Next");
  NextBitBtn->setObjectName("NextBitBtn");
  buttons->addStretch();
  buttons->addWidget(BackBitBtn);
  buttons->addWidget(NextBitBtn);
  layout->addLayout(buttons);
  connect(BackBitBtn, &QPushButton::clicked, this, &TWebSitePublishingWizardForm::BackBitBtnClick);
  connect(NextBitBtn, &QPushButton::clicked, this, &TWebSitePublishingWizardForm::NextBitBtnClick);
  // 520 x 352 at the least; taller (or wider) where the platform's font needs it for the longest
  // page, whose texts then wrap whole at the dialog's width.
  const int width = std::max(kMinWidth, layout->totalMinimumSize().width());
  // Starts from the smallest height and grows to the tallest page. If the longest page needs 380
  // pixels at this width the dialog becomes 380 high; if no page needs more than 352 it stays at
  // 352.
  int height = kMinHeight;
  // The loop runs on the member itself because ShowStep reads it. A layout leaves hidden widgets
  // out, so each page has to be shown before its height can be measured.
  for (FStep = 0; FStep <= kLastStep; ++FStep) {
    ShowStep();
    height = std::max(height, layout->totalHeightForWidth(width));
  }
  // The loop leaves FStep at kLastStep + 1, which is past the last panel, so it has to go back to
  // 0 before ShowStep uses it again.
  FStep = 0;
  ShowStep();
  // One size for all steps keeps Back and Next in the same place while the user pages through.
  setFixedSize(width, height);
}

// Brings panels and buttons in line with FStep, so it has to follow each change of the step. It
// first sets the look of a middle step and then corrects it for the two ends; that restores the
// Back button and the "Next" caption when the user leaves an end.
void TWebSitePublishingWizardForm::ShowStep() {
  for (QWidget* panel : FPanels) panel->hide();
  NextBitBtn->setText("Next");
  BackBitBtn->show();
  // The index is not checked here: callers keep FStep within 0 to kLastStep.
  FPanels[static_cast<size_t>(FStep)]->show();
  if (FStep == 0) BackBitBtn->hide();
  if (FStep == kLastStep) NextBitBtn->setText("Exit");
}

void TWebSitePublishingWizardForm::NextBitBtnClick() {
  if (FStep == kLastStep) {
    // Set before accept() ends the dialog's loop, so the caller finds it when exec() returns.
    // Closing the window in another way leaves it false.
    FFinished = true;
    accept();
    return;
  }
  ++FStep;
  ShowStep();
}

void TWebSitePublishingWizardForm::BackBitBtnClick() {
  // The button is hidden on the first step; the test also covers a direct call, which would
  // otherwise take the index to -1.
  if (FStep == 0) return;
  --FStep;
  ShowStep();
}

// Adds one back-end server in two commands: the server list with the new entry, then that server's
// own connection settings.
void TWebSitePublishingWizardForm::AddRoutedServerBitBtnClick() {
  RouteServer server;
  // Starts with no host, so that an accepted dialog in which none was entered is recognised by the
  // test below.
  server.Host.clear();
  ConnectionOptions options;
  bool accepted = false;
  {
    TServerIPEditForm dialog(this, server, options);
    accepted = dialog.exec() == QDialog::Accepted;
  }
  // An accepted dialog without a host counts as cancelled: nothing is loaded or sent.
  if (!accepted || server.Host.empty()) return;
  std::vector<std::string> entries;
  // Loaded after the dialog has closed, so the entry is added to the list as it is now and not as
  // it was before the user began typing.
  if (!LoadList(qbw::GET_SERVERS_DATA, qbw::serversData, FListenerName, entries)) return;
  // Has to come before both the entry and the name are made from `server`, so that the settings
  // sent below name the server in the form in which it was listed.
  server.Path = EnsureLeadingSlash(server.Path);
  server.Ssl = options.UseSsl;
  server.Ping = "Untested";
  entries.push_back(RouteServerEntry(server));
  QBData set = SiteRequest(qbw::SET_SERVERS_DATA, FListenerName);
  set.SetValue(qbw::serversData, platform::CommaTextOf(entries));
  // The settings are keyed by the server's name, so they are sent after the list that introduces
  // it, and not at all when that change failed.
  if (!SendChange(set)) return;
  QBData settings = SiteRequest(qbw::SET_SERVER_SETTINGS, FListenerName);
  settings.SetValue(qbw::serverURL, RouteServerName(server));
  settings.SetValue(qbw::serverSettings, options.SettingsText());
  SendChange(settings);
}

// Takes the same path as the routed servers but with the redirection list, and stops after it:
// there is no second command for connection settings.
void TWebSitePublishingWizardForm::AddRedirectedServerBitBtnClick() {
  RedirServer server;
  bool accepted = false;
  {
    TServerRedirectURLForm dialog(this, server);
    accepted = dialog.exec() == QDialog::Accepted;
  }
  if (!accepted || server.Host.empty()) return;
  std::vector<std::string> entries;
  if (!LoadList(qbw::GET_REDIRECT_SERVERS_DATA, qbw::redirectServersData, FListenerName, entries)) return;
  server.Path = EnsureLeadingSlash(server.Path);
  server.Ping = "Untested";
  entries.push_back(RedirServerEntry(server));
  QBData set = SiteRequest(qbw::SET_REDIRECT_SERVERS_DATA, FListenerName);
  set.SetValue(qbw::redirectServersData, platform::CommaTextOf(entries));
  SendChange(set);
}

// Works in two stages: the rule is created first, then servers are assigned to it by name.
// Cancelling the second dialog keeps the new rule and sends no assignment.
void TWebSitePublishingWizardForm::CreateURLRuleBitBtnClick() {
  const std::string name =
      NormalizeURLRuleScheme(ShowNameForm("URL w/o port or numeric IP", "", false, URLRuleNameFilter()));
  // A name typed without a scheme gets "*://" put in front, so an empty box can come back as just
  // that. A bare scheme names no domain, and no rule is added for it.
  if (name.empty() || name == "*://" || name == "http://" || name == "ssl://") return;
  QBData add = SiteRequest(qbw::ADD_URL_DATA, FListenerName);
  add.SetValue(qbw::URL, name);
  std::unique_ptr<QBData> reply;
  // The engine refuses only when the listener has gone; a repeated name gets a suffix.
  if (!SendChange(add, reply) || !IsTrue(reply->GetValue(qbw::result))) return;
  ShowInformationMessage("The URL Rule " + name +
                         " has been created successfully!\r\n\r\nNext you will be prompted for "
                         "assigning web servers to it.");
  TServerIPAddForm dialog(this, name, {}, FListenerName);
  if (dialog.exec() != QDialog::Accepted) return;
  QBData set = SiteRequest(qbw::SET_URL_DATA, FListenerName);
  set.SetValue(qbw::URL, name);
  set.SetValue(qbw::serversAssignmentData, platform::CommaTextOf(dialog.Result()));
  SendChange(set);
}

void TWebSitePublishingWizardForm::EnableDDoSFirewallCheckBoxClick() {
  QBData request = SiteRequest(qbw::SET_RPROXY_DDOS_FIREWALL_ENABLED, FListenerName);
  // Sends the box's state after the click, so clearing the box again switches the guard off.
  request.SetValue(qbw::ddosFirewallEnabled, TrueFalse(EnableDDoSFirewallCheckBox->isChecked()));
  SendChange(request);
}

void TWebSitePublishingWizardForm::DisableContentTranslationCheckBoxClick() {
  QBData request = SiteRequest(qbw::ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION, FListenerName);
  // Inverted because the box says "turn off" while the field says "translate": a checked box sends
  // the false value.
  request.SetValue(qbw::translateContent, TrueFalse(!DisableContentTranslationCheckBox->isChecked()));
  SendChange(request);
}

}  // namespace zv
