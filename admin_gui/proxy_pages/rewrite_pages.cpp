/*
 * Builds three reverse-proxy pages: regular-expression URL rewriting for each URL rule, header
 * rewriting, and hotlink protection. They work alike: the show handler sends a GET and fills the
 * controls from the reply, the enabling check box greys the controls that depend on it, and the
 * save button sends the controls' whole state in one SET. Rule memos travel as comma text, one
 * entry for each line. The URL rewrite page has one more step, since its show handler loads only
 * the list of rules and picking a rule loads that rule's settings.
 */
#include "admin_gui/proxy_pages/rewrite_pages.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "admin_gui/client/gui_utils.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

QPlainTextEdit* NamedMemo(const char* name) {
  auto* memo = new QPlainTextEdit;
  memo->setObjectName(name);
  // Each line of these memos is one entry, so wrapping is off to keep one entry from looking like
  // two.
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  return memo;
}

// Read-only rather than disabled, so the text keeps its normal look and an example can be selected
// and copied.
QPlainTextEdit* FixedText(const char* name, const QStringList& lines) {
  QPlainTextEdit* memo = NamedMemo(name);
  memo->setReadOnly(true);
  memo->setPlainText(lines.join('\n'));
  return memo;
}

// A memo holding "r1\nr2\n" gives two entries, not three, because MemoLines drops the empty piece
// after the final line break.
std::string MemoCommaText(const QPlainTextEdit* memo) { return platform::CommaTextOf(MemoLines(memo)); }

// Replaces the whole memo, so anything typed and not saved is lost when a reply is loaded.
void SetMemoCommaText(QPlainTextEdit* memo, const std::string& commaText) {
  SetMemoLines(memo, platform::ParseCommaText(commaText));
}

}  // namespace

// The left side picks a URL rule and the right side edits that rule's rewrite settings. Widgets
// are created without a parent and get one when a layout or the splitter takes them, after which
// Qt deletes them with the page.
TURLRewritePage::TURLRewritePage(ProxyFrameCommon& frame) : FramePage(frame) {
  URLRewriteGroupBox = new QGroupBox("URL Rules");
  URLRewriteGroupBox->setObjectName("URLRewriteGroupBox");
  URLRewriteURLRulesListView = new QListWidget;
  URLRewriteURLRulesListView->setObjectName("URLRewriteURLRulesListView");
  (new QVBoxLayout(URLRewriteGroupBox))->addWidget(URLRewriteURLRulesListView);
  // Together with the splitter's non-collapsible children this keeps the rule list in view:
  // dragging the handle cannot shrink it to nothing.
  URLRewriteGroupBox->setMinimumWidth(160);

  URLRewriteEnabledCheckBox = NamedCheckBox("URLRewriteEnabledCheckBox", "&Enable URL Rewrite for Selected URL Rule");
  URLRewriteMemo = NamedMemo("URLRewriteMemo");
  URLRewriteIncludeDomainCheckBox = NamedCheckBox("URLRewriteIncludeDomainCheckBox", "Rules Include &Domain Name");
  ApplyAndSaveURLRewriteBitBtn =
      NamedButton("ApplyAndSaveURLRewriteBitBtn", "&Save && Apply", "Save and apply URL rewrite rules.");
  auto* test = new QGroupBox("Test Regular Expression");
  auto* testLayout = new QFormLayout(test);
  TestFromURLRewriteLabeledEdit = NamedEdit("TestFromURLRewriteLabeledEdit");
  TestToURLRewriteLabeledEdit = NamedEdit("TestToURLRewriteLabeledEdit");
  RunTestURLRewriteBitBtn = NamedButton("RunTestURLRewriteBitBtn", "&Run");
  testLayout->addRow("Input:", TestFromURLRewriteLabeledEdit);
  testLayout->addRow("Output:", TestToURLRewriteLabeledEdit);
  testLayout->addRow(RunTestURLRewriteBitBtn);

  auto* editing = new QWidget;
  auto* editLayout = new QVBoxLayout(editing);
  editLayout->addWidget(URLRewriteEnabledCheckBox);
  // The stretch factor gives spare height to the rules memo before the rows around it.
  editLayout->addWidget(URLRewriteMemo, 1);
  auto* row = new QHBoxLayout;
  row->addWidget(URLRewriteIncludeDomainCheckBox);
  row->addStretch();
  row->addWidget(ApplyAndSaveURLRewriteBitBtn);
  editLayout->addLayout(row);
  editLayout->addWidget(test);
  // In the example the pattern and its replacement are separated by a space. For /products/125/
  // the group ([0-9]*) captures 125, and $1 puts it into /productinfo.php?prodID=125.
  editLayout->addWidget(FixedText("MemoURLRewrite", {
      "URL rewrite enables transformation of request URLs such as,", "/products/125/ ---> /productinfo.php?prodID=125", "",
      "based on the regular expression rule,", "^/products/([0-9]*)/$ /productinfo.php?prodID=$1 ", "",
      "Consult the user guide for more explanation of regular expressions."}));
  auto* splitter = new QSplitter;
  splitter->setObjectName("URLRewriteSplitter");
  splitter->setChildrenCollapsible(false);
  splitter->addWidget(URLRewriteGroupBox);
  splitter->addWidget(editing);
  (new QVBoxLayout(this))->addWidget(splitter);
  // Sets the first enabled state by hand, as no signal has fired yet: the box starts unchecked, so
  // the memo and the domain box start greyed.
  URLRewriteEnabledCheckBoxClick();

  // The signal follows the current row, so moving through the list with the arrow keys loads a
  // rule just as a click does.
  connect(URLRewriteURLRulesListView, &QListWidget::currentRowChanged, this,
          &TURLRewritePage::URLRewriteURLRulesListViewChange);
  connect(URLRewriteEnabledCheckBox, &QCheckBox::toggled, this, &TURLRewritePage::URLRewriteEnabledCheckBoxClick);
  connect(ApplyAndSaveURLRewriteBitBtn, &QPushButton::clicked, this, &TURLRewritePage::ApplyAndSaveURLRewriteBitBtnClick);
  connect(RunTestURLRewriteBitBtn, &QPushButton::clicked, this, &TURLRewritePage::RunTestURLRewriteBitBtnClick);
}

// Reloads the list of rules and selects the earlier one again if it is still there. The settings
// on the right are not requested here but by the selection handler.
void TURLRewritePage::TabSheetURLRewriteShow() {
  if (Frame().closing) return;
  std::unique_ptr<QBData> reply;
  // `closing` is tested again after the request because it can be set while the request is under
  // way, and the widgets must then be left alone.
  if (!Send(*Request(qbw::GET_RPROXY_DOMAIN_LIST), reply) || Frame().closing) return;
  // Clearing and refilling can change the current row, and the flag keeps the selection handler
  // from sending a request for each such change.
  FFilling = true;
  URLRewriteURLRulesListView->clear();
  for (const std::string& rule : platform::ParseCommaText(reply->GetValue(qbw::domainList))) {
    URLRewriteURLRulesListView->addItem(Q(rule));
  }
  FFilling = false;
  // Needs an exact match, since a partial one could select a different rule whose name merely
  // contains this one.
  const QList<QListWidgetItem*> same = URLRewriteURLRulesListView->findItems(Q(FRule), Qt::MatchExactly);
  // FRule is empty until a rule has been picked, and then there is nothing to select again. When
  // the same rule is found, the handler sees an unchanged name and returns, so the settings on
  // screen stay as they are.
  if (!FRule.empty() && !same.isEmpty()) URLRewriteURLRulesListView->setCurrentItem(same.first());
  URLRewriteURLRulesListView->setFocus();
}

void TURLRewritePage::URLRewriteURLRulesListViewChange() {
  QListWidgetItem* item = URLRewriteURLRulesListView->currentItem();
  // The item is null when the list has no current row, for example after it was cleared. Comparing
  // with FRule avoids a second request for the rule already shown.
  if (item == nullptr || FFilling || S(item->text()) == FRule) return;
  FFilling = true;
  FRule = S(item->text());
  // Only the title gets the shortened name; FRule keeps the full text, which the requests need.
  URLRewriteGroupBox->setTitle(Q("Rule: " + ShortenText(FRule, 20, true)));
  FFilling = false;
  std::unique_ptr<QBData> request = Request(qbw::GET_REG_EX_RULES);
  request->SetValue(qbw::URL, FRule);
  std::unique_ptr<QBData> reply;
  if (!Send(*request, reply)) return;
  URLRewriteEnabledCheckBox->setChecked(IsTrue(reply->GetValue(qbw::urlRewriteEnabled)));
  SetMemoCommaText(URLRewriteMemo, reply->GetValue(qbw::regExRules));
  URLRewriteIncludeDomainCheckBox->setChecked(IsTrue(reply->GetValue(qbw::regExIncludesDomain)));
  // `toggled` fires only when the state changes, so loading a rule with the same setting as the
  // last one would not run the handler. The direct call covers both cases.
  URLRewriteEnabledCheckBoxClick();
}

// Only greys the controls; the memo keeps its text, so ticking the box again brings the same rules
// back into use.
void TURLRewritePage::URLRewriteEnabledCheckBoxClick() {
  const bool on = URLRewriteEnabledCheckBox->isChecked();
  URLRewriteMemo->setEnabled(on);
  URLRewriteIncludeDomainCheckBox->setEnabled(on);
}

// Sends the memo and the domain box even while they are greyed, so a save with rewriting switched
// off still carries the typed rules.
void TURLRewritePage::ApplyAndSaveURLRewriteBitBtnClick() {
  std::unique_ptr<QBData> request = Request(qbw::SET_REG_EX_RULES);
  request->SetValue(qbw::URL, FRule);
  request->SetValue(qbw::urlRewriteEnabled, TrueFalse(URLRewriteEnabledCheckBox->isChecked()));
  request->SetValue(qbw::regExRules, MemoCommaText(URLRewriteMemo));
  request->SetValue(qbw::regExIncludesDomain, TrueFalse(URLRewriteIncludeDomainCheckBox->isChecked()));
  SendChange(*request);
}

// Sends the rules as they stand in the memo, so they can be tried before they are saved. The
// enabling box and the domain box are not part of the test request.
void TURLRewritePage::RunTestURLRewriteBitBtnClick() {
  std::unique_ptr<QBData> request = Request(qbw::TEST_REG_EX);
  request->SetValue(qbw::URL, FRule);
  request->SetValue(qbw::regExRules, MemoCommaText(URLRewriteMemo));
  request->SetValue(qbw::regExTestInput, S(TestFromURLRewriteLabeledEdit->text()));
  std::unique_ptr<QBData> reply;
  // The output changes only when the request succeeds; after a failure the result of the previous
  // test stays in the field.
  if (Send(*request, reply)) TestToURLRewriteLabeledEdit->setText(Q(reply->GetValue(qbw::regExTestOutput)));
}

THeaderRewritePage::THeaderRewritePage(ProxyFrameCommon& frame) : FramePage(frame) {
  // The layout makes the memo a child of its group box, and the page layout then takes the box, so
  // both are deleted with the page.
  const auto group = [](const char* caption, QPlainTextEdit* memo) {
    auto* box = new QGroupBox(caption);
    (new QVBoxLayout(box))->addWidget(memo);
    return box;
  };
  RequestRewriteMemo = NamedMemo("RequestRewriteMemo");
  ResponseRewriteMemo = NamedMemo("ResponseRewriteMemo");
  LineByLineRewriteCheckBox = NamedCheckBox("LineByLineRewriteCheckBox", "Line-By-Line Rewrite");
  HeaderRewriteEnabledCheckBox = NamedCheckBox("HeaderRewriteEnabledCheckBox", "Enable Header Rewrite");
  ApplyAndSaveHeaderRewriteBitBtn =
      NamedButton("ApplyAndSaveHeaderRewriteBitBtn", "&Save && Apply", "Save and apply header rewrite rules.");
  auto* layout = new QVBoxLayout(this);
  // Equal stretch factors share the height evenly between the request and the response rules.
  layout->addWidget(group("Request Header Rewrite Rules", RequestRewriteMemo), 1);
  layout->addWidget(group("Response Header Rewrite Rules", ResponseRewriteMemo), 1);
  auto* row = new QHBoxLayout;
  row->addWidget(HeaderRewriteEnabledCheckBox);
  row->addWidget(LineByLineRewriteCheckBox);
  row->addStretch();
  row->addWidget(ApplyAndSaveHeaderRewriteBitBtn);
  layout->addLayout(row);
  // Called before the signal is connected, so that the memos start out greyed to match the
  // unchecked box.
  HeaderRewriteEnabledCheckBoxClick();
  connect(HeaderRewriteEnabledCheckBox, &QCheckBox::toggled, this, &THeaderRewritePage::HeaderRewriteEnabledCheckBoxClick);
  connect(ApplyAndSaveHeaderRewriteBitBtn, &QPushButton::clicked, this,
          &THeaderRewritePage::ApplyAndSaveHeaderRewriteBitBtnClick);
}

void THeaderRewritePage::TabSheetHeaderRewriteShow() {
  std::unique_ptr<QBData> reply;
  // When the request fails the handler returns before touching a control, so the page keeps what
  // it showed before.
  if (!Send(*Request(qbw::GET_HEADER_REWRITE_RULES), reply)) return;
  HeaderRewriteEnabledCheckBox->setChecked(IsTrue(reply->GetValue(qbw::headerRewriteEnabled)));
  SetMemoCommaText(RequestRewriteMemo, reply->GetValue(qbw::requestRewriteRules));
  SetMemoCommaText(ResponseRewriteMemo, reply->GetValue(qbw::responseRewriteRules));
  LineByLineRewriteCheckBox->setChecked(IsTrue(reply->GetValue(qbw::rewriteRulesLineByLine)));
  // Needed when the loaded state equals the one already shown, as setChecked then emits no signal.
  HeaderRewriteEnabledCheckBoxClick();
}

// One switch governs both directions: request and response rules cannot be enabled separately.
void THeaderRewritePage::HeaderRewriteEnabledCheckBoxClick() {
  const bool on = HeaderRewriteEnabledCheckBox->isChecked();
  RequestRewriteMemo->setEnabled(on);
  ResponseRewriteMemo->setEnabled(on);
  LineByLineRewriteCheckBox->setEnabled(on);
}

// Both rule lists and both flags go in one request, so saving a change to the response rules also
// sends the request rules as they stand in their memo.
void THeaderRewritePage::ApplyAndSaveHeaderRewriteBitBtnClick() {
  std::unique_ptr<QBData> request = Request(qbw::SET_HEADER_REWRITE_RULES);
  request->SetValue(qbw::requestRewriteRules, MemoCommaText(RequestRewriteMemo));
  request->SetValue(qbw::responseRewriteRules, MemoCommaText(ResponseRewriteMemo));
  request->SetValue(qbw::rewriteRulesLineByLine, TrueFalse(LineByLineRewriteCheckBox->isChecked()));
  request->SetValue(qbw::headerRewriteEnabled, TrueFalse(HeaderRewriteEnabledCheckBox->isChecked()));
  // The engine names rule lines it cannot use; the typed rules stay in the memos.
  SendChange(*request);
}

// The page holds one switch, one line of extensions and one memo of exempt sites. The word FOLDER
// in the extensions line stands for addresses without an extension, as the tool tip says.
TAntiHotLinkPage::TAntiHotLinkPage(ProxyFrameCommon& frame) : FramePage(frame) {
  AntiHotLinkCheckBox = NamedCheckBox("AntiHotLinkCheckBox", "Enable Anti-Hotlinking");
  AntiHotLinkCheckBox->setToolTip("Enable/disable anti-hotlinking feature");
  LabeledEditAntiHotLink = NamedEdit("LabeledEditAntiHotLink");
  LabeledEditAntiHotLink->setToolTip("File extensions to block when linked from other web sites (use FOLDER for no extension)");
  LabelAntiHotlink = new QLabel("Sites to Whitelist (one per line, wildcard character * enabled)");
  LabelAntiHotlink->setObjectName("LabelAntiHotlink");
  AntiHotLinkWhitelistMemo = NamedMemo("AntiHotLinkWhitelistMemo");
  AntiHotLinkWhitelistMemo->setToolTip(
      "Using the wildcard *, here you can specify which sites will be kept out of the restriction");
  SaveAndApplyAntiHotLinkBitBtn = NamedButton("SaveAndApplyAntiHotLinkBitBtn", "&Save && Apply",
                                              "Save and apply anti hot-linking settings");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(AntiHotLinkCheckBox);
  layout->addWidget(new QLabel("Extensions to Block (delimited by space)"));
  layout->addWidget(LabeledEditAntiHotLink);
  layout->addWidget(LabelAntiHotlink);
  layout->addWidget(AntiHotLinkWhitelistMemo, 1);
  auto* row = new QHBoxLayout;
  // The explanation takes all the spare width of the last row, which leaves the save button at its
  // natural size in the bottom corner.
  row->addWidget(FixedText("AntiHotLinkMemo", {"Anti Hotlinking prevents other sites to link to the ",
                                               "files on your proxy server with the defined file ",
                                               "extensions. Whitelisted ", "sites are exceptions."}),
                 1);
  row->addWidget(SaveAndApplyAntiHotLinkBitBtn, 0, Qt::AlignBottom);
  layout->addLayout(row);
  AntiHotLinkCheckBoxClick();
  connect(AntiHotLinkCheckBox, &QCheckBox::toggled, this, &TAntiHotLinkPage::AntiHotLinkCheckBoxClick);
  connect(SaveAndApplyAntiHotLinkBitBtn, &QPushButton::clicked, this, &TAntiHotLinkPage::SaveAndApplyAntiHotLinkBitBtnClick);
}

void TAntiHotLinkPage::TabSheetAntiHotLinkShow() {
  // A frame that is being closed sends no request for a page nobody will see.
  if (Frame().closing) return;
  std::unique_ptr<QBData> reply;
  if (!Send(*Request(qbw::GET_ANTI_HOTLINK_SETTINGS), reply)) return;
  AntiHotLinkCheckBox->setChecked(IsTrue(reply->GetValue(qbw::antiHotlinkEnabled)));
  LabeledEditAntiHotLink->setText(Q(reply->GetValue(qbw::antiHotlinkExtensions)));
  SetMemoCommaText(AntiHotLinkWhitelistMemo, reply->GetValue(qbw::hotlinkWhitelist));
  // Brings the greyed state into line with the reply even when the box did not change and so sent
  // no signal.
  AntiHotLinkCheckBoxClick();
}

void TAntiHotLinkPage::AntiHotLinkCheckBoxClick() {
  const bool on = AntiHotLinkCheckBox->isChecked();
  LabeledEditAntiHotLink->setEnabled(on);
  AntiHotLinkWhitelistMemo->setEnabled(on);
  // The whitelist's caption is greyed with its memo, which is why that label is kept as a member,
  // unlike the caption above the extensions.
  LabelAntiHotlink->setEnabled(on);
}

// The current state of all three controls is sent, whether or not the feature is enabled, so
// switching it off does not blank the lists in the request.
void TAntiHotLinkPage::SaveAndApplyAntiHotLinkBitBtnClick() {
  std::unique_ptr<QBData> request = Request(qbw::SET_ANTI_HOTLINK_SETTINGS);
  request->SetValue(qbw::antiHotlinkEnabled, TrueFalse(AntiHotLinkCheckBox->isChecked()));
  // The extensions go out as the single line typed, with spaces between them, while the whitelist
  // is split into lines and sent as comma text. TabSheetAntiHotLinkShow reads both back in the
  // same forms.
  request->SetValue(qbw::antiHotlinkExtensions, S(LabeledEditAntiHotLink->text()));
  request->SetValue(qbw::hotlinkWhitelist, MemoCommaText(AntiHotLinkWhitelistMemo));
  SendChange(*request);
}

}  // namespace zv
