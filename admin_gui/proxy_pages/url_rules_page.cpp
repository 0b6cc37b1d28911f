/*
 * Lets an administrator list, order and configure the URL rules of one listener, and holds the
 * dialog for a rule's country filter. Showing the page fetches the rule list, then the selected
 * rule's data fills the controls; each change goes back as a request naming that rule. The frame's
 * loading flag ties this together: it is raised while controls are filled or a guarded request is
 * out, and the handlers that test it return without sending. Changes to the set of rules reload
 * the whole list, while switches, limits and server assignments are sent on their own.
 */
#include "admin_gui/proxy_pages/url_rules_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "admin_gui/client/site_entries.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/proxy_pages/access_lists.h"
#include "admin_gui/proxy_pages/auth_pages.h"
#include "admin_gui/proxy_pages/server_dialogs.h"
#include "platform/vcl/ascii.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {


// Used by the prompt for plain rules only. The regex and edit prompts pass a default NameFilter
// instead, since an expression such as those in the usage help needs characters that are not named
// here, for example the caret and the backslash.
NameFilter URLRuleNameFilter() {
  NameFilter filter;
  filter.Restrict = true;
  filter.Star = filter.Minus = filter.Dot = filter.Slash = filter.Colon = filter.Percent =
      filter.Tilde = true;
  return filter;
}

namespace {

// The catch-all rule in its exact listed spelling. The list keeps it in the last row, and the page
// refuses to edit, delete or move it by comparing the item text with this constant.
constexpr const char* kDefaultRule = "*://*";
constexpr const char* kSelectFirst = "Please select an URL from the list view first.";
constexpr const char* kDefaultLast =
    "Default rule must have the lowest priority in order to be able to catch the requests that "
    "no other rule matches!";

// Returns the widget it was given, so that creating, naming and storing fit in one expression. The
// object name is also what findChild looks up later; without a hint the tooltip is left unset.
template <typename T>
T* Named(T* widget, const char* name, const char* hint = nullptr) {
  widget->setObjectName(name);
  if (hint != nullptr) widget->setToolTip(hint);
  return widget;
}

// Turns a comma list from a reply into display lines, one per item. CommaTextOfItems goes the
// other way for the requests.
QStringList Lines(const std::string& commaText) {
  QStringList lines;
  for (const std::string& line : platform::ParseCommaText(commaText)) lines << Q(line);
  return lines;
}

// Items are taken in row order, which matters for the rule list: the order in this text is the
// priority that gets saved.
std::string CommaTextOfItems(const QListWidget* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count(); ++i) items.push_back(S(list->item(i)->text()));
  return platform::CommaTextOf(items);
}

// Splitter3's drag check: a refused step puts the handle back where the press or the last
// accepted step left it.
class SplitterDragLimit : public QObject {
 public:
  // The splitter is the parent and so deletes this object. Handle 1 lies between the first and
  // second widget, so both panels must have been added before this runs.
  explicit SplitterDragLimit(QSplitter* splitter) : QObject(splitter), FSplitter(splitter) {
    splitter->handle(1)->installEventFilter(this);
    // The signal arrives after the handle has moved, so a refused step can only be undone, not
    // prevented. Index 0 is the upper panel and index 1 the lower one; their sum is the total
    // height the check expects.
    connect(splitter, &QSplitter::splitterMoved, this, [this] {
      const QList<int> sizes = FSplitter->sizes();
      if (TURLRulesPage::Splitter3CanResize(sizes[0] + sizes[1], sizes[1])) {
        FAccepted = sizes;
      } else if (!FAccepted.isEmpty()) {
        FSplitter->setSizes(FAccepted);
      }
    });
  }

 protected:
  // Takes the sizes at each press because they may have changed since the last drag, for example
  // when the window was resized. Going back to older sizes would make the handle jump. Returning
  // false lets the handle process the press and start the drag.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress && watched == FSplitter->handle(1)) FAccepted = FSplitter->sizes();
    return false;
  }

 private:
  QSplitter* FSplitter;
  QList<int> FAccepted;
};

}  // namespace

const char* const TURLRulesPage::kUsageHelpText =
    "URL rules that begin with \"/\" are regular expressions. All other rules use the plain pattern "
    "syntax, in which \"*\" is the only wildcard.\n\n"
    "Regular expression rules use \"any://\" to match both HTTP and HTTPS requests; plain rules use "
    "\"*://\" for the same.\n\n"
    "Examples:\n"
    "*.example.com/images/*  (plain: the images folder on every host of the domain)\n"
    "*://www.example.com  (plain: the host over HTTP and HTTPS)\n"
    "/^any://www\\.example\\.com  (regular expression: everything in the domain)\n"
    "/^ssl://.*.example\\.com  (regular expression: everything on the HTTPS port for the domain)";

const char* const TURLRulesPage::kUpgradeHelpText =
    "Before version 6.6R the only wildcard in URL rules was \"*\". Versions 6.6R to 7.2R used regular "
    "expressions only and converted older rules automatically.\n\n"
    "From version 7.3R on, rules that begin with \"/\" are regular expressions and all other rules "
    "use the old plain syntax again, for example http://www.example.com/path or "
    "ssl://www.example.com/path.\n\n"
    "If you upgrade from a version before 6.6R, your rules work without a change. If you used a "
    "version from 6.6 to 7.2, please check your URL rules one by one.";

// Both limits are strict: the lower panel needs at least 223 pixels and the upper one may have at
// most 231. With a total of 500, a lower height of 300 leaves 200 above and is accepted, while 260
// leaves 240 above and is refused.
bool TURLRulesPage::Splitter3CanResize(int totalHeight, int newLowerHeight) {
  return newLowerHeight > 222 && totalHeight - newLowerHeight < 232;
}

void TURLRulesPage::HelpBitBtnClick() { ShowInformationMessage(kUsageHelpText); }

void TURLRulesPage::UpgradeGuideBitBtnClick() { ShowInformationMessage(kUpgradeHelpText); }

// Builds the widgets and connects them, but requests no rules: the controls stay unfilled until
// TabSheetURLsHTTPShow runs. The splitter's limit object has to come last among the panel steps,
// because it needs the handle between the two finished panels.
TURLRulesPage::TURLRulesPage(ProxyFrameCommon& frame) : FramePage(frame) {
  auto* splitter = Named(new QSplitter(Qt::Vertical), "Splitter3");
  (new QVBoxLayout(this))->addWidget(splitter);

  // Upper panel: the rule list, its buttons and the per-rule switches and limits.
  auto* upper = new QWidget;
  auto* upperLayout = new QVBoxLayout(upper);
  auto* buttons = new QHBoxLayout;
  // The help buttons sit beside the list under "Up" and "Down": all seven on one row outgrow
  // the smallest window.
  auto* help = new QVBoxLayout;
  // Creates a named button, puts it in the button row and connects its click to a member of this
  // page. It returns the button so that the caller can place it as well.
  const auto button = [&](const char* name, const char* caption, const char* hint,
                          void (TURLRulesPage::*handler)()) {
    auto* b = Named(new QPushButton(caption), name, hint);
    buttons->addWidget(b);
    if (handler != nullptr) connect(b, &QPushButton::clicked, this, handler);
    return b;
  };
  button("AddURLBitBtn", "&Add", "Add an URL rule", &TURLRulesPage::AddURLBitBtnClick);
  button("AddRegexURLRuleBitBtn", "&Add regex", nullptr, &TURLRulesPage::AddRegexURLRuleBitBtnClick);
  button("EditURLBitBtn", "&Edit", "Edit the selected URL rule", &TURLRulesPage::EditURLBitBtnClick);
  button("RemoveURLBitBtn", "&Remove", "Remove selected URL rule", &TURLRulesPage::RemoveURLBitBtnClick);
  button("CopyURLBitBtn", "&Copy", "Clone selected URL rule", &TURLRulesPage::CopyURLBitBtnClick);
  buttons->addStretch();
  help->addWidget(button("HelpBitBtn", "Help for Usage", nullptr, &TURLRulesPage::HelpBitBtnClick));
  help->addWidget(button("UpgradeGuideBitBtn", "Upgrade Help", nullptr, &TURLRulesPage::UpgradeGuideBitBtnClick));
  upperLayout->addLayout(buttons);

  auto* listGroup = new QGroupBox("Request URL Rules (Regex Supported)");
  auto* listLayout = new QHBoxLayout(listGroup);
  URLsListBox = Named(new QListWidget, "URLsListBox",
                      "List of URL Rules that are assigned per each incoming request");
  URLsListBox->setSelectionMode(QAbstractItemView::SingleSelection);
  // Sends the list's key presses through this page's eventFilter, which handles Backspace and
  // Enter and loads the rule that the arrow keys move to.
  URLsListBox->installEventFilter(this);
  listLayout->addWidget(URLsListBox);
  auto* priority = new QVBoxLayout;
  auto* up = Named(new QPushButton("Up"), "SpeedButtonUp", "Increase priority of the selected URL");
  auto* down = Named(new QPushButton("Down"), "DownSpeedButton", "Decrease priority of the selected URL");
  priority->addWidget(up);
  priority->addWidget(down);
  priority->addStretch();
  priority->addLayout(help);
  listLayout->addLayout(priority);
  upperLayout->addWidget(listGroup);

  // Connects clicked rather than toggled. Qt emits clicked for the user's action but not for
  // setChecked, so filling the boxes from a reply, or clearing one box because another was set,
  // does not run these handlers and sends nothing by itself.
  const auto check = [this](const char* name, const char* caption, const char* hint,
                            void (TURLRulesPage::*handler)()) {
    auto* box = Named(new QCheckBox(caption), name, hint);
    connect(box, &QCheckBox::clicked, this, handler);
    return box;
  };
  ExactMatchURLRuleCheckBox = check("ExactMatchURLRuleCheckBox", "Exact Match URL Rule ",
                                    "Indicates selected URL Rule is matched exactly",
                                    &TURLRulesPage::ExactMatchURLRuleCheckBoxClick);
  URLRuleFilePathCheckBox = check("URLRuleFilePathCheckBox", "URL Rule Points to File (not Folder)",
                                  "Indicates selected URL Rule is a direct file path instead of a folder",
                                  &TURLRulesPage::URLRuleFilePathCheckBoxClick);
  URLRuleLinkTranslationCheckBox = check(
      "URLRuleLinkTranslationCheckBox", "301/302/307 Link Translation",
      "Translate 301/302/307 responses location header URL with respect to rules defined",
      &TURLRulesPage::URLRuleLinkTranslationCheckBoxClick);
  // Shares its handler with the link translation box, since both values travel in one request.
  URLRuleContentTranslationCheckBox = check(
      "URLRuleContentTranslationCheckBox", "HTML/CSS Content Translation",
      "Translates the HTML/CSS by buffering/parsing first", &TURLRulesPage::URLRuleLinkTranslationCheckBoxClick);
  auto* switches = new QGridLayout;
  switches->addWidget(ExactMatchURLRuleCheckBox, 0, 0);
  switches->addWidget(URLRuleFilePathCheckBox, 0, 1);
  switches->addWidget(URLRuleLinkTranslationCheckBox, 1, 0);
  switches->addWidget(URLRuleContentTranslationCheckBox, 1, 1);
  upperLayout->addLayout(switches);

  auto* limits = new QGroupBox;
  auto* limitsLayout = new QFormLayout(limits);
  // These fields have no change handler of their own. What is typed stays on the page until the
  // Apply Limits button sends all four together, and selecting another rule overwrites it.
  const auto limit = [&](const char* name, const char* label, int digits) {
    auto* edit = Named(new QLineEdit, name);
    LimitToDigits(edit, digits);
    limitsLayout->addRow(label, edit);
    return edit;
  };
  BandwidthLimitLabeledEdit = limit("BandwidthLimitLabeledEdit", "Total Bandwidth (KBps)", 5);
  ULBWLimitLabeledEdit = limit("ULBWLimitLabeledEdit", "UL Bandwidth/Connection (KBps)", 5);
  DLBWLimitLabeledEdit = limit("DLBWLimitLabeledEdit", "DL Bandwidth/Connection (KBps)", 5);
  ConnectionsPerIPLimitLabeledEdit = limit("ConnectionsPerIPLimitLabeledEdit", "Connections/IP", 4);
  auto* apply = Named(new QPushButton("Apply &Limits"), "SetBandwidthBitBtn",
                      "Applies the bandwidth limit for the URL rule");
  limitsLayout->addRow("No limit: 0", apply);
  connect(apply, &QPushButton::clicked, this, &TURLRulesPage::SetBandwidthBitBtnClick);
  upperLayout->addWidget(limits);
  splitter->addWidget(upper);

  // Lower panel: path and host handling, countries, the anonymous-proxy form, login, servers.
  auto* lower = Named(new QWidget, "PanelURLRulesBottom");
  auto* lowerLayout = new QGridLayout(lower);
  PreservePathCheckBox = check("PreservePathCheckBox", "Preserve Request Path",
                               "Ignore Web Server and URL Rule paths and forward the requests path directly",
                               &TURLRulesPage::PreservePathCheckBoxClick);
  PreserveWebServerPathCheckBox = check(
      "PreserveWebServerPathCheckBox", "Preserve Target Web Server Path",
      "Ignores the Request path and uses the target web server URL directly",
      &TURLRulesPage::PreserveWebServerPathCheckBoxClick);
  PreserveRequestHostHeaderCheckBox = check("PreserveRequestHostHeaderCheckBox",
                                            "Preserve Request Host Header", nullptr,
                                            &TURLRulesPage::PreserveRequestHostHeaderCheckBoxClick);
  URLRuleCountryRestrictionCheckBox = check(
      "URLRuleCountryRestrictionCheckBox", "Country Restriction",
      "Limit the URL Rule matching with respect to client geographical location with the built-in "
      "IP-->country resolver",
      &TURLRulesPage::URLRuleCountryRestrictionCheckBoxClick);
  URLRuleCountryRestrictionBitBtn = Named(
      new QPushButton("Specify Countries"), "URLRuleCountryRestrictionBitBtn",
      "Specify the country list to permit or deny for the selected URL Rule.");
  connect(URLRuleCountryRestrictionBitBtn, &QPushButton::clicked, this,
          &TURLRulesPage::URLRuleCountryRestrictionBitBtnClick);
  WebProxyThroughURLRuleCheckBox = check("WebProxyThroughURLRuleCheckBox",
                                         "Display HTML Form for Anonymous Proxy", nullptr,
                                         &TURLRulesPage::WebProxyThroughURLRuleCheckBoxClick);
  // The label is not kept in a member; WebProxyThroughURLRuleCheckBoxClick finds it by the name
  // Label18. Change the name in both places, or the lookup there returns null and is dereferenced.
  auto* memoLabel = Named(new QLabel("Additional HTML for Anonymous Proxy Form"), "Label18");
  WebProxyThroughURLRuleHTMLMemo = Named(new QPlainTextEdit, "WebProxyThroughURLRuleHTMLMemo");
  WebProxyThroughURLRuleHTMLPathApplyBitBtn =
      Named(new QPushButton("A&pply"), "WebProxyThroughURLRuleHTMLPathApplyBitBtn");
  connect(WebProxyThroughURLRuleHTMLPathApplyBitBtn, &QPushButton::clicked, this,
          &TURLRulesPage::WebProxyThroughURLRuleHTMLPathApplyBitBtnClick);
  lowerLayout->addWidget(PreservePathCheckBox, 0, 0);
  lowerLayout->addWidget(PreserveWebServerPathCheckBox, 1, 0);
  lowerLayout->addWidget(PreserveRequestHostHeaderCheckBox, 2, 0);
  lowerLayout->addWidget(URLRuleCountryRestrictionCheckBox, 3, 0);
  lowerLayout->addWidget(URLRuleCountryRestrictionBitBtn, 4, 0);
  lowerLayout->addWidget(WebProxyThroughURLRuleCheckBox, 5, 0);
  lowerLayout->addWidget(memoLabel, 6, 0);
  lowerLayout->addWidget(WebProxyThroughURLRuleHTMLMemo, 7, 0);
  lowerLayout->addWidget(WebProxyThroughURLRuleHTMLPathApplyBitBtn, 8, 0);
  LoginPanel = Named(new QWidget, "URLRuleLoginPanel");
  auto* loginLayout = new QVBoxLayout(LoginPanel);
  LoginControls = new TReverseProxyAuthControls(frame, LoginPanel);
  loginLayout->addWidget(LoginControls);
  // Column 0 holds nine rows, 0 to 8. In column 1 the login panel spans four from row 0 and the
  // server group five from row 4, so both columns end together; a new row on the left means
  // adjusting these spans.
  lowerLayout->addWidget(LoginPanel, 0, 1, 4, 1);
  auto* assigned = Named(new QGroupBox("Assigned Web Servers"), "AssignedIPsGroupBox");
  auto* assignedLayout = new QVBoxLayout(assigned);
  auto* editAssigned = Named(new QPushButton("Edit Assigned Web &Servers"), "EditAssignedIPsBitBtn",
                             "Edit assigned web servers to the selected URL rule");
  AssignedServersListBox = Named(new QListWidget, "AssignedServersListBox");
  assignedLayout->addWidget(editAssigned);
  assignedLayout->addWidget(AssignedServersListBox);
  lowerLayout->addWidget(assigned, 4, 1, 5, 1);
  connect(editAssigned, &QPushButton::clicked, this, &TURLRulesPage::EditAssignedIPsBitBtnClick);
  splitter->addWidget(lower);
  // No pointer is kept, because the splitter owns the object. Creating it before the lower panel
  // is added would leave no handle 1 to watch.
  new SplitterDragLimit(splitter);

  // A mouse click loads the rule through this signal. Key presses load it through eventFilter, and
  // code that sets the current row has to call URLsListBoxClick itself, as no handler is connected
  // to a change of the current row.
  connect(URLsListBox, &QListWidget::itemClicked, this, &TURLRulesPage::URLsListBoxClick);
  connect(URLsListBox, &QListWidget::itemDoubleClicked, this, &TURLRulesPage::EditURLBitBtnClick);
  connect(up, &QPushButton::clicked, this, &TURLRulesPage::SpeedButtonUpClick);
  connect(down, &QPushButton::clicked, this, &TURLRulesPage::DownSpeedButtonClick);
}

// An empty string means that no rule is selected, and the handlers test for that. The extra
// isSelected check matters because a list can have a current item that is not highlighted; such an
// item does not count.
std::string TURLRulesPage::SelectedRule() const {
  const QListWidgetItem* item = URLsListBox->currentItem();
  return item != nullptr && item->isSelected() ? S(item->text()) : std::string();
}

// Starts a request of the given type for the selected rule. The selection is read at the moment of
// the call and would give an empty URL if there were none, so callers check SelectedRule or
// RuleToChange first.
std::unique_ptr<QBData> TURLRulesPage::RuleRequest(std::string_view type) const {
  std::unique_ptr<QBData> request = Request(type);
  request->SetValue(qbw::URL, SelectedRule());
  return request;
}

// Reloads the list from the engine and shows the first rule's data. Besides showing the page, it
// is the common last step after a rule was added, edited, removed or copied, and the way back to
// the stored order when saving a move failed. The selection therefore returns to row 0 each time.
// If the request fails, the list stays as it was.
void TURLRulesPage::TabSheetURLsHTTPShow() {
  if (Frame().closing) return;
  std::unique_ptr<QBData> reply;
  if (!Send(*Request(qbw::GET_URL_LIST), reply)) return;
  // Raised only after the reply has arrived, so the early returns above need not reset it. Until
  // it is lowered, URLsListBoxClick ignores calls and cannot query a rule from a half-filled list.
  Frame().loading = true;
  URLsListBox->clear();
  URLsListBox->addItems(Lines(reply->GetValue(qbw::URLList)));
  // The default rule catches what no other rule matches: it stands last.
  const int count = URLsListBox->count();
  for (int i = 0; i + 1 < count; ++i) {
    if (URLsListBox->item(i)->text() == kDefaultRule) {
      const QString last = URLsListBox->item(count - 1)->text();
      URLsListBox->item(count - 1)->setText(kDefaultRule);
      URLsListBox->item(i)->setText(last);
      break;
    }
  }
  // Has to be lowered before the call to URLsListBoxClick below, which returns at once while the
  // flag is up and would leave the controls with old data. That call is also made for an empty
  // list, where it takes the branch for no selection.
  Frame().loading = false;
  if (count > 0) URLsListBox->setCurrentRow(0);
  URLsListBoxClick();
}

// Fetches the selected rule's data and fills both panels with it. The loading flag is up from the
// request until the controls are filled, so the two click handlers called on the way only adjust
// which controls are enabled and send nothing back.
void TURLRulesPage::URLsListBoxClick() {
  ProxyFrameCommon& frame = Frame();
  if (frame.loading) return;
  const std::string rule = SelectedRule();
  // Without a selection nothing is requested. The login controls are told so with an empty name,
  // and the proxy form box is cleared without triggering its handler.
  if (rule.empty()) {
    LoginControls->SetSelectedRule("");
    WebProxyThroughURLRuleCheckBox->setChecked(false);
    return;
  }
  frame.loading = true;
  std::unique_ptr<QBData> reply;
  if (!Send(*RuleRequest(qbw::GET_URL_DATA), reply)) {
    // The flag must come down on this path too; left up, it would block the later loads and most
    // of the change handlers of the page.
    frame.loading = false;
    return;
  }
  AssignedServersListBox->clear();
  AssignedServersListBox->addItems(Lines(reply->GetValue(qbw::serversAssignmentData)));
  LoginControls->SetSelectedRule(rule);
  // A mode that is not a number counts as 0.
  LoginControls->ShowRule(platform::StrToIntDef(reply->GetValue(qbw::authMode), 0),
                          reply->GetValue(qbw::authHTMLForm));
  WebProxyThroughURLRuleCheckBox->setChecked(IsTrue(reply->GetValue(qbw::webProxyThroughURLRuleEnabled)));
  // The HTML travels as a comma list with one item per line. Joining the items with newlines
  // reverses the split done by WebProxyThroughURLRuleHTMLPathApplyBitBtnClick.
  WebProxyThroughURLRuleHTMLMemo->setPlainText(Lines(reply->GetValue(qbw::webProxyThroughURLRuleHTML)).join("\n"));
  // Called for its enabling of the memo, its label and the Apply button. With the loading flag up,
  // the SendSwitch inside it returns early.
  WebProxyThroughURLRuleCheckBoxClick();
  BandwidthLimitLabeledEdit->setText(Q(reply->GetValue(qbw::bandwidthLimit)));
  ULBWLimitLabeledEdit->setText(Q(reply->GetValue(qbw::ulbwLimit)));
  DLBWLimitLabeledEdit->setText(Q(reply->GetValue(qbw::dlbwLimit)));
  ConnectionsPerIPLimitLabeledEdit->setText(Q(reply->GetValue(qbw::connectionsPerIP)));
  // Pairs each remaining box with the reply field that holds its state. A new switch of this kind
  // needs an entry here as well as a handler that sends it; otherwise it keeps showing the state
  // of the rule selected before.
  const std::pair<QCheckBox*, std::string_view> switches[] = {
      {PreservePathCheckBox, qbw::preservePath},
      {PreserveWebServerPathCheckBox, qbw::preserveTargetPath},
      {PreserveRequestHostHeaderCheckBox, qbw::preserveRequestHost},
      {URLRuleFilePathCheckBox, qbw::filePath},
      {ExactMatchURLRuleCheckBox, qbw::exactMatch},
      {URLRuleCountryRestrictionCheckBox, qbw::countryRestrictionEnabled},
      {URLRuleLinkTranslationCheckBox, qbw::URLTranslate},
      {URLRuleContentTranslationCheckBox, qbw::translateContent},
  };
  for (const auto& [box, field] : switches) box->setChecked(IsTrue(reply->GetValue(field)));
  // Only a name without wildcards after its first character can match exactly.
  const bool exactPossible = rule.size() < 2 || rule.find('*', 1) == std::string::npos;
  ExactMatchURLRuleCheckBox->setEnabled(exactPossible);
  // Clears the box on the page only; no request follows from it.
  if (!exactPossible) ExactMatchURLRuleCheckBox->setChecked(false);
  URLRuleFilePathCheckBox->setEnabled(rule != kDefaultRule && rule.find("*://* ") == std::string::npos);
  // The default rule has to catch what the others leave, so it cannot be limited to some
  // countries.
  URLRuleCountryRestrictionCheckBox->setEnabled(rule != kDefaultRule);
  // Brings the Specify Countries button in line with the box that was just filled. The flag is
  // still up, so nothing is sent.
  URLRuleCountryRestrictionCheckBoxClick();
  frame.loading = false;
  if (AssignedServersListBox->count() > 0) AssignedServersListBox->setCurrentRow(0);
  // Gives the keyboard back to the list, so that the arrow keys can go on to the next rule after
  // each load.
  URLsListBox->setFocus();
}

// Handles keys pressed in the rule list and passes other objects and events to the base class.
// Backspace deletes the rule and Enter on either key block edits it; both return true, so the list
// does not see them.
bool TURLRulesPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != URLsListBox || event->type() != QEvent::KeyPress) {
    return FramePage::eventFilter(watched, event);
  }
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key == Qt::Key_Backspace) {
    RemoveURLBitBtnClick();
    return true;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    EditURLBitBtnClick();
    return true;
  }
  // Moving with the keys loads the new selection once the list has moved.
  QMetaObject::invokeMethod(this, &TURLRulesPage::URLsListBoxClick, Qt::QueuedConnection);
  // False lets the list process the key. The queued call above runs only when control is back in
  // the event loop, by which time the selection has moved; a direct call would load the rule being
  // left. Any other key queues a load as well, even if the selection stays where it is.
  return false;
}

// Common end of both Add buttons. The message and the name are independent: a check can report
// something and still supply a name, which is then added, while an empty name ends the action. The
// list is reloaded only if the request succeeded and its result field is true.
void TURLRulesPage::AddChecked(const RuleNameCheck& check) {
  if (!check.Message.empty()) ShowInformationMessage(check.Message);
  if (check.Name.empty()) return;
  std::unique_ptr<QBData> request = Request(qbw::ADD_URL_DATA);
  request->SetValue(qbw::URL, check.Name);
  std::unique_ptr<QBData> reply;
  if (SendChange(*request, reply) && IsTrue(reply->GetValue(qbw::result))) TabSheetURLsHTTPShow();
}

void TURLRulesPage::AddURLBitBtnClick() {
  // The prompt starts with *:// and restricts the input with URLRuleNameFilter; the entry then
  // passes through the check for plain names before AddChecked sees it.
  AddChecked(CheckNewRuleName(
      ShowNameForm("URL w/o numeric IP or port (use http:// , ssl:// or *:// as prefix)", "*://",
                   false, URLRuleNameFilter())));
}

void TURLRulesPage::AddRegexURLRuleBitBtnClick() {
  // The prompt starts with the slash that marks a regular expression and uses an unrestricted
  // default filter. The entry goes through the regex check, not the one for plain rules.
  AddChecked(CheckRegexRuleName(
      ShowNameForm("Regex URL w/o numeric IP (use * instead) or port", "/", false, NameFilter{})));
}

// Returns the selected rule if it may be edited or deleted. Otherwise it tells the user why and
// returns an empty string, so callers need only stop on that. The argument completes the sentence:
// "edited" gives "The default URL cannot be edited."
std::string TURLRulesPage::RuleToChange(const char* what) const {
  const std::string rule = SelectedRule();
  if (rule.empty()) {
    ShowInformationMessage(kSelectFirst);
    return "";
  }
  if (platform::AsciiEqualNoCase(rule, kDefaultRule)) {
    ShowInformationMessage(std::string("The default URL cannot be ") + what +
                           ". It must be present with lowest priority to catch all unmatched cases.");
    return "";
  }
  return rule;
}

void TURLRulesPage::EditURLBitBtnClick() {
  const std::string rule = RuleToChange("edited");
  if (rule.empty()) return;
  // The prompt offers the name without its suffix, but the check and the request both use the full
  // listed text as the old name. The default filter is passed because the rule may be plain or a
  // regular expression.
  const RuleNameCheck check = CheckEditedRuleName(
      rule, ShowNameForm("Enter the final URL rule (w/o numeric IP or port)",
                         StripRuleNameSuffix(rule), false, NameFilter{}));
  if (!check.Message.empty()) ShowInformationMessage(check.Message);
  if (check.Name.empty()) return;
  std::unique_ptr<QBData> request = Request(qbw::EDIT_URL_DATA);
  // URL names the rule to change and URLTo its new name; exchanging the two would ask the engine
  // to change a rule by a name it does not know yet.
  request->SetValue(qbw::URL, rule);
  request->SetValue(qbw::URLTo, check.Name);
  if (SendChange(*request)) TabSheetURLsHTTPShow();
}

void TURLRulesPage::RemoveURLBitBtnClick() {
  if (RuleToChange("deleted").empty()) return;
  if (SendChange(*RuleRequest(qbw::REMOVE_URL_DATA))) TabSheetURLsHTTPShow();
}

void TURLRulesPage::CopyURLBitBtnClick() {
  // Tests only for a selection, not with RuleToChange, so the default rule can be copied although
  // it cannot be edited or deleted.
  if (SelectedRule().empty()) {
    ShowInformationMessage(kSelectFirst);
    return;
  }
  std::unique_ptr<QBData> reply;
  if (!Send(*RuleRequest(qbw::COPY_URL_DATA), reply)) return;
  // Send only delivers the reply, so a refusal is recognised here and reported with a warning
  // specific to cloning. The list is reloaded only after an accepted copy.
  if (IsRefusal(*reply)) {
    ShowWarningMessage("An error has occurred during URL Rule cloning!");
    return;
  }
  TabSheetURLsHTTPShow();
}

// Moves the selected rule by one place, -1 for up and 1 for down, and saves the new order at once.
// It exchanges the texts of two rows and lets the selection follow the moved rule, so the data on
// the page still belongs to the selected rule and need not be loaded again.
void TURLRulesPage::MoveSelected(int step) {
  ProxyFrameCommon& frame = Frame();
  if (frame.loading) return;
  const int row = URLsListBox->currentRow();
  const int target = row + step;
  // Leaves silently without a selection or at either end. With three rules, moving row 0 up gives
  // target -1 and moving row 2 down gives target 3; both stop here, before the lookups by row
  // below.
  if (SelectedRule().empty() || target < 0 || target >= URLsListBox->count()) return;
  // Nothing moves onto or off the last place of the default rule.
  if (URLsListBox->item(step < 0 ? row : target)->text() == kDefaultRule) {
    ShowWarningMessage(kDefaultLast);
    return;
  }
  frame.loading = true;
  const QString moved = URLsListBox->item(row)->text();
  URLsListBox->item(row)->setText(URLsListBox->item(target)->text());
  URLsListBox->item(target)->setText(moved);
  URLsListBox->setCurrentRow(target);
  // Saved while the flag is still up, so that another move or load cannot start in between. The
  // flag comes down before a possible reload, because URLsListBoxClick at the end of the reload
  // does nothing while it is up.
  const bool saved = SaveURLRuleOrder();
  frame.loading = false;
  // The page never shows an order the engine does not have.
  if (!saved) TabSheetURLsHTTPShow();
}

void TURLRulesPage::SpeedButtonUpClick() { MoveSelected(-1); }

void TURLRulesPage::DownSpeedButtonClick() { MoveSelected(1); }

// Sends the complete list of names in row order, not just the pair that moved. True is returned
// only if the request went through and the reply's result is exactly qbw::True; MoveSelected
// reloads the list on anything else.
bool TURLRulesPage::SaveURLRuleOrder() {
  std::unique_ptr<QBData> request = Request(qbw::SET_URL_LIST);
  request->SetValue(qbw::URLList, CommaTextOfItems(URLsListBox));
  std::unique_ptr<QBData> reply;
  return SendChange(*request, reply) && reply->GetValue(qbw::result) == qbw::True;
}

void TURLRulesPage::SetBandwidthBitBtnClick() {
  // Pressing Apply without a selected rule, or during a load, does nothing.
  if (Frame().loading || SelectedRule().empty()) return;
  Frame().loading = true;
  for (QLineEdit* edit : {BandwidthLimitLabeledEdit, ULBWLimitLabeledEdit, DLBWLimitLabeledEdit,
                          ConnectionsPerIPLimitLabeledEdit}) {
    // An empty field becomes 0, which the form labels as no limit, so the page shows the same
    // value that is sent.
    if (edit->text().isEmpty()) edit->setText("0");
  }
  std::unique_ptr<QBData> request = RuleRequest(qbw::SET_BANDWIDTH_LIMIT);
  // All four limits go out in one request, so changing one field also writes the values shown in
  // the other three.
  request->SetValue(qbw::bandwidthLimit, S(BandwidthLimitLabeledEdit->text()));
  request->SetValue(qbw::connectionsPerIP, S(ConnectionsPerIPLimitLabeledEdit->text()));
  request->SetValue(qbw::ulbwLimit, S(ULBWLimitLabeledEdit->text()));
  request->SetValue(qbw::dlbwLimit, S(DLBWLimitLabeledEdit->text()));
  SendChange(*request);
  Frame().loading = false;
}

// Sends one switch of the selected rule as a single field. It does nothing while the page is
// loading, and this is what allows URLsListBoxClick to call click handlers just to update enabled
// states. With raiseLoading the flag stays up until the request returns, so other guarded handlers
// do not send in the meantime.
void TURLRulesPage::SendSwitch(std::string_view type, std::string_view field, bool on,
                               bool raiseLoading) {
  ProxyFrameCommon& frame = Frame();
  if (frame.loading || SelectedRule().empty()) return;
  if (raiseLoading) frame.loading = true;
  std::unique_ptr<QBData> request = RuleRequest(type);
  request->SetValue(field, TrueFalse(on));
  SendChange(*request);
  if (raiseLoading) frame.loading = false;
}

void TURLRulesPage::ExactMatchURLRuleCheckBoxClick() {
  SendSwitch(qbw::SET_URL_EXACT_MATCH, qbw::exactMatch, ExactMatchURLRuleCheckBox->isChecked());
}

void TURLRulesPage::URLRuleFilePathCheckBoxClick() {
  SendSwitch(qbw::SET_URL_FILE_PATH, qbw::filePath, URLRuleFilePathCheckBox->isChecked());
}

// Sends the three path and host options together, read from the boxes as they stand. A handler
// that changes a second box must therefore do so before calling this.
void TURLRulesPage::SendURLRuleOptions() {
  ProxyFrameCommon& frame = Frame();
  if (frame.loading || SelectedRule().empty()) return;
  frame.loading = true;
  std::unique_ptr<QBData> request = RuleRequest(qbw::SET_URL_RULE_OPTIONS);
  request->SetValue(qbw::preservePath, TrueFalse(PreservePathCheckBox->isChecked()));
  request->SetValue(qbw::preserveTargetPath, TrueFalse(PreserveWebServerPathCheckBox->isChecked()));
  request->SetValue(qbw::preserveRequestHost, TrueFalse(PreserveRequestHostHeaderCheckBox->isChecked()));
  SendChange(*request);
  frame.loading = false;
}

void TURLRulesPage::PreservePathCheckBoxClick() {
  // Repeats the guard of SendURLRuleOptions because the next line changes another box; without it,
  // that box could be cleared although nothing is sent.
  if (Frame().loading || SelectedRule().empty()) return;
  // The two path options exclude each other, so switching one on clears the other before the
  // request reads both. With the target path on, a click here sends preservePath true and
  // preserveTargetPath false. Clearing the box does not start a second request.
  if (PreservePathCheckBox->isChecked()) PreserveWebServerPathCheckBox->setChecked(false);
  SendURLRuleOptions();
}

void TURLRulesPage::PreserveWebServerPathCheckBoxClick() {
  if (Frame().loading || SelectedRule().empty()) return;
  // The counterpart of the exclusion in PreservePathCheckBoxClick. Switching this box off leaves
  // the other as it is, so both may be off.
  if (PreserveWebServerPathCheckBox->isChecked()) PreservePathCheckBox->setChecked(false);
  SendURLRuleOptions();
}

void TURLRulesPage::PreserveRequestHostHeaderCheckBoxClick() { SendURLRuleOptions(); }

// Serves both translation boxes and sends both states, whichever was clicked. It also stops when
// the frame is closing, and unlike SendSwitch's raised mode it leaves the loading flag alone.
void TURLRulesPage::URLRuleLinkTranslationCheckBoxClick() {
  ProxyFrameCommon& frame = Frame();
  if (frame.loading || frame.closing || SelectedRule().empty()) return;
  std::unique_ptr<QBData> request = RuleRequest(qbw::SET_RPROXY_URL_RULE_TRANSLATION_OPTIONS);
  request->SetValue(qbw::URLTranslate, TrueFalse(URLRuleLinkTranslationCheckBox->isChecked()));
  request->SetValue(qbw::translateContent, TrueFalse(URLRuleContentTranslationCheckBox->isChecked()));
  SendChange(*request);
}

// The button follows the box even when nothing is sent, which is the effect URLsListBoxClick
// relies on when it calls this during a load.
void TURLRulesPage::URLRuleCountryRestrictionCheckBoxClick() {
  URLRuleCountryRestrictionBitBtn->setEnabled(URLRuleCountryRestrictionCheckBox->isChecked());
  SendSwitch(qbw::SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_ENABLED, qbw::countryRestrictionEnabled,
             URLRuleCountryRestrictionCheckBox->isChecked());
}

// Enables or disables the controls of the HTML form first and then sends the switch. During a load
// only the first part takes effect.
void TURLRulesPage::WebProxyThroughURLRuleCheckBoxClick() {
  const bool on = WebProxyThroughURLRuleCheckBox->isChecked();
  WebProxyThroughURLRuleHTMLMemo->setEnabled(on);
  WebProxyThroughURLRuleHTMLPathApplyBitBtn->setEnabled(on);
  findChild<QLabel*>("Label18")->setEnabled(on);
  SendSwitch(qbw::SET_WEBPROXY_THROUGH_URL_RULE_ENABLED, qbw::webProxyThroughURLRuleEnabled, on);
}

// Sends the memo's text, which ticking the box does not do. The text is split at newlines and
// packed as a comma list, blank lines included, so that loading the rule gives the same lines
// back.
void TURLRulesPage::WebProxyThroughURLRuleHTMLPathApplyBitBtnClick() {
  if (Frame().loading || SelectedRule().empty()) return;
  Frame().loading = true;
  std::vector<std::string> lines;
  for (const QString& line : WebProxyThroughURLRuleHTMLMemo->toPlainText().split('\n')) lines.push_back(S(line));
  std::unique_ptr<QBData> request = RuleRequest(qbw::SET_WEBPROXY_THROUGH_URL_RULE_HTML_FORM);
  request->SetValue(qbw::webProxyThroughURLRuleHTML, platform::CommaTextOf(lines));
  SendChange(*request);
  Frame().loading = false;
}

// The dialog loads and saves the country list by itself, using the rule and listener names passed
// here. This page shows only whether the restriction is on, so nothing is reloaded afterwards.
void TURLRulesPage::URLRuleCountryRestrictionBitBtnClick() {
  const std::string rule = SelectedRule();
  if (rule.empty()) return;
  TCountryRestrictionSettingsForm dialog(window(), rule, Frame().ListenerName());
  dialog.exec();
}

// Hands the dialog a copy of the assigned names and takes over its result only when it was
// accepted; cancelling leaves both the list and the engine unchanged.
void TURLRulesPage::EditAssignedIPsBitBtnClick() {
  const std::string rule = SelectedRule();
  if (rule.empty()) return;
  std::vector<std::string> assigned;
  for (int i = 0; i < AssignedServersListBox->count(); ++i) {
    assigned.push_back(S(AssignedServersListBox->item(i)->text()));
  }
  TServerIPAddForm dialog(window(), rule, assigned, Frame().ListenerName());
  if (dialog.exec() != QDialog::Accepted) return;
  AssignedServersListBox->clear();
  for (const std::string& name : dialog.Result()) AssignedServersListBox->addItem(Q(name));
  SaveAssignedServers();
}

// Sends the whole list shown on the page, so the list must already hold the new names. It belongs
// to the rule selected now, which is the one the dialog was opened for.
void TURLRulesPage::SaveAssignedServers() {
  if (SelectedRule().empty()) return;
  std::unique_ptr<QBData> request = RuleRequest(qbw::SET_URL_DATA);
  request->SetValue(qbw::serversAssignmentData, CommaTextOfItems(AssignedServersListBox));
  SendChange(*request);
}

// ---- Country dialog ----------------------------------------------------------------------

TCountryRestrictionSettingsForm::TCountryRestrictionSettingsForm(QWidget* owner,
                                                                 const std::string& ruleName,
                                                                 const std::string& listenerName)
    : QDialog(owner), FRuleName(ruleName), FListenerName(listenerName) {
  // Builds the dialog and then fills it with the rule's stored mode and countries. The rule and
  // listener names are kept as copies, so loading and saving address the same rule for as long as
  // the dialog lives.
  setObjectName("CountryRestrictionSettingsForm");
  setWindowTitle(Q("Country Restriction for the URL Rule: " + ruleName));
  resize(409, 257);
  auto* layout = new QGridLayout(this);
  CountryModeComboBox = Named(new QComboBox, "CountryModeComboBox", "Sets the country filtering schema");
  // The position of an entry is the value stored as the filter mode: 0 applies the rule only to
  // the listed countries, 1 to all except them. Reordering the entries would reverse the meaning
  // of saved filters.
  CountryModeComboBox->addItems({"URL Rule only applies to clients from the countries below",
                                 "URL Rule applies to clients from all countries except the below"});
  layout->addWidget(CountryModeComboBox, 0, 0, 1, 2);
  auto* add = new QGroupBox("Add Rule");
  auto* addLayout = new QVBoxLayout(add);
  CountryFilterComboBox = Named(new QComboBox, "CountryFilterComboBox",
                                "Select the country the URL Rule should apply here");
  CountryFilterComboBox->addItems(CountryChoices());
  auto* addButton = Named(new QPushButton("Add >>"), "AddCountryButton",
                          "Adds the country filter rule to the rule list");
  addLayout->addWidget(CountryFilterComboBox);
  addLayout->addWidget(addButton);
  auto* remove = new QGroupBox("Delete Rule(s)");
  auto* removeLayout = new QVBoxLayout(remove);
  auto* deleteSelected = Named(new QPushButton("Delete Selected <<"), "DeleteSelectedCountryButton",
                               "Deletes the selected country filter rule");
  auto* deleteAll = Named(new QPushButton("Delete All"), "DeleteAllCountryButton",
                          "Deletes all country filter rules");
  removeLayout->addWidget(deleteSelected);
  removeLayout->addWidget(deleteAll);
  auto* left = new QVBoxLayout;
  left->addWidget(add);
  left->addWidget(remove);
  layout->addLayout(left, 1, 0);
  CountryListBox = Named(new QListWidget, "CountryListBox");
  // Keeps the countries sorted however they are added, so their order in the saved list is
  // alphabetical and carries no priority.
  CountryListBox->setSortingEnabled(true);
  layout->addWidget(CountryListBox, 1, 1);
  auto* buttons = new QHBoxLayout;
  SaveAndApplyCountryFilterButton = Named(new QPushButton("Save && Apply"), "SaveAndApplyCountryFilterButton",
                                          "Applies and saves the country filter rules");
  SaveAndApplyCountryFilterButton->setDefault(true);
  CancelBitBtn = Named(new QPushButton("&Cancel"), "CancelBitBtn");
  buttons->addStretch();
  buttons->addWidget(SaveAndApplyCountryFilterButton);
  buttons->addWidget(CancelBitBtn);
  layout->addLayout(buttons, 2, 0, 1, 2);
  connect(addButton, &QPushButton::clicked, this, &TCountryRestrictionSettingsForm::AddCountryButtonClick);
  connect(deleteSelected, &QPushButton::clicked, this,
          &TCountryRestrictionSettingsForm::DeleteSelectedCountryButtonClick);
  connect(deleteAll, &QPushButton::clicked, this, &TCountryRestrictionSettingsForm::DeleteAllCountryButtonClick);
  connect(SaveAndApplyCountryFilterButton, &QPushButton::clicked, this,
          &TCountryRestrictionSettingsForm::SaveAndApplyCountryFilterButtonClick);
  connect(CancelBitBtn, &QPushButton::clicked, this, &QDialog::reject);

  // Requested only after all widgets exist, as the reply is written straight into them.
  QBData request(qbw::GET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA, true);
  request.SetValue(qbw::serverName, FListenerName);
  request.SetValue(qbw::URL, FRuleName);
  std::unique_ptr<QBData> reply;
  if (!FramePage::Send(request, reply)) return;
  const int mode = ToIntDef(reply->GetValue(qbw::filterMode), 0);
  // Only 1 selects the second entry; 0, text that is not a number and any other value select the
  // first.
  CountryModeComboBox->setCurrentIndex(mode == 1 ? 1 : 0);
  CountryListBox->addItems(Lines(reply->GetValue(qbw::filterData)));
}

// Adds a country, or every country of a continent, to the list. Nothing is sent before Save &
// Apply.
void TCountryRestrictionSettingsForm::AddCountryButtonClick() {
  const std::string chosen = S(CountryFilterComboBox->currentText());
  // The choices contain this separator line, which is not a country.
  if (chosen == "-----") return;
  std::vector<std::string> names = GetCountriesOfContinent(chosen);
  // An empty result means that the choice was not a continent, so it is added as a single country.
  if (names.empty()) names.push_back(chosen);
  // The set merges the new names with those already listed and drops repeats: adding a continent
  // of which two countries are listed keeps one entry for each. The list is then rebuilt from the
  // set.
  std::set<std::string> merged(names.begin(), names.end());
  for (int i = 0; i < CountryListBox->count(); ++i) merged.insert(S(CountryListBox->item(i)->text()));
  CountryListBox->clear();
  for (const std::string& name : merged) CountryListBox->addItem(Q(name));
}

void TCountryRestrictionSettingsForm::DeleteSelectedCountryButtonClick() {
  // Deleting a QListWidgetItem also takes it out of its list, and with no current item this
  // deletes null, which does nothing. Selecting the first row afterwards lets repeated presses
  // empty the list.
  delete CountryListBox->currentItem();
  if (CountryListBox->count() > 0) CountryListBox->setCurrentRow(0);
  CountryListBox->setFocus();
}

// Clears the dialog's list only; the stored filter changes when the dialog is saved, and Cancel
// drops the deletion.
void TCountryRestrictionSettingsForm::DeleteAllCountryButtonClick() { CountryListBox->clear(); }

// Sends the mode and the complete country list, which stand for the whole filter rather than for
// the differences. The mode is the index of the chosen entry, the same number the constructor
// reads back.
void TCountryRestrictionSettingsForm::SaveAndApplyCountryFilterButtonClick() {
  QBData request(qbw::SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA, true);
  request.SetValue(qbw::serverName, FListenerName);
  request.SetValue(qbw::URL, FRuleName);
  request.SetValue(qbw::filterMode, std::to_string(CountryModeComboBox->currentIndex()));
  request.SetValue(qbw::filterData, CommaTextOfItems(CountryListBox));
  // A refusal keeps the dialog with its choices open.
  if (SendChange(request)) accept();
}

}  // namespace zv
