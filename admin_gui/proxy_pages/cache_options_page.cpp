/*
 * Builds a listener's cache settings page, fills it from a GET reply and sends its contents back
 * with a SET, picking the commands by whether the frame is a reverse or a content proxy. The
 * widgets hold the only copy of the settings here: showing the page writes the reply into them and
 * saving reads them back, so both paths must use the same wire fields. One check box governs the
 * verify period controls, through a handler that sends nothing. The restart step runs only after
 * the change has gone through.
 */
#include "admin_gui/proxy_pages/cache_options_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin_gui/proxy_pages/page_support.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// A check box and the wire field it travels in.
struct Switch {
  QCheckBox* Box;
  // The view does not own its characters, so it must point at a protocol word that outlives the
  // table.
  std::string_view Field;
};

}  // namespace

TCacheOptionsPage::TCacheOptionsPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = frame.Kind() == ListenerKind::ReverseProxy;
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(reverse ? "Cache Options below apply only for this reverse proxy listener."
                                       : "Cache Options below apply only for this content proxy listener."));
  EnableRAMCacheCheckBox = NamedCheckBox("EnableRAMCacheCheckBox", "Enable RAM caching");
  EnableDiskCacheCheckBox = NamedCheckBox("EnableDiskCacheCheckBox", "Enable DISK caching");
  auto* tiers = new QHBoxLayout;
  tiers->addWidget(EnableRAMCacheCheckBox);
  tiers->addWidget(EnableDiskCacheCheckBox);
  tiers->addStretch();
  layout->addLayout(tiers);
  layout->addWidget(new QLabel("Excluded Extensions (example: folder php asp xml)"));
  CacheExceptionsLabeledEdit = NamedEdit("CacheExceptionsLabeledEdit");
  CacheExceptionsLabeledEdit->setToolTip(
      "Files with these extensions will not be cached. Delimite extensions with space.");
  layout->addWidget(CacheExceptionsLabeledEdit);
  ServeFromStaleCacheCheckBox =
      NamedCheckBox("ServeFromStaleCacheCheckBox", "Serve stale cache file when target server unavailable ");
  layout->addWidget(ServeFromStaleCacheCheckBox);
  // On a content proxy these two boxes are not created and their pointers stay null. Code that
  // touches them, here and in the show and save methods, must sit behind the same test.
  if (reverse) {
    GoogleAdwordsModeCheckBox = NamedCheckBox("GoogleAdwordsModeCheckBox", "Unify all Google Adwords redirection URLs in cache");
    IgnoreRequestNoCacheCheckBox = NamedCheckBox("IgnoreRequestNoCacheCheckBox", "Ignore no-cache in request header");
    layout->addWidget(GoogleAdwordsModeCheckBox);
    layout->addWidget(IgnoreRequestNoCacheCheckBox);
  }
  VerifyFrequencyCheckBox = NamedCheckBox("VerifyFrequencyCheckBox",
                                          "Override web server cache expiration policy (default value is 2 secs)");
  layout->addWidget(VerifyFrequencyCheckBox);
  ValueListEditorVerifyPeriod = new TTypeGrid("ValueListEditorVerifyPeriod", "Cache Verify Period (in secs)");
  ValueListEditorVerifyPeriod->setEnabled(false);
  // The stretch of 1 gives the page's spare height to the grid, since the other rows are added
  // with none.
  layout->addWidget(ValueListEditorVerifyPeriod, 1);
  layout->addWidget(new QLabel("To add a new row, click on the last row and hit the down arrow key on keyboard."));
  EditCacheMIMETypesBitBtn = NamedButton("EditCacheMIMETypesBitBtn", "&Edit MIME Line");
  // The form spells this name with a dotless i.
  AddNewCacheMimeTypeLineBitBtn = NamedButton("AddNewCacheM\u0131meTypeLineBitBtn", "Add New Line");
  DoNotOverrideCacheExpiresHeaderCheckBox =
      NamedCheckBox("DoNotOverrideCacheExpiresHeaderCheckBox", "Preserve original Expires response header");
  auto* gridButtons = new QHBoxLayout;
  gridButtons->addWidget(EditCacheMIMETypesBitBtn);
  gridButtons->addWidget(AddNewCacheMimeTypeLineBitBtn);
  gridButtons->addWidget(DoNotOverrideCacheExpiresHeaderCheckBox);
  gridButtons->addStretch();
  layout->addLayout(gridButtons);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel("Timeout for web server connection (to open a new one):"));
  CacheWaitTimeoutEdit = NamedEdit("CacheWaitTimeoutEdit");
  CacheWaitTimeoutEdit->setAlignment(Qt::AlignRight);
  CacheWaitTimeoutEdit->setMaximumWidth(80);
  InstallNumericFilter(CacheWaitTimeoutEdit, 5);
  bottom->addWidget(CacheWaitTimeoutEdit);
  bottom->addWidget(new QLabel("ms"));
  bottom->addStretch();
  SaveAndApplyCacheOptionsBitBtn = NamedButton("SaveAndApplyCacheOptionsBitBtn", "Save && Restart",
                                               "Apply && save options by restarting the HTTP/HTTPS listeners");
  SaveAndApplyCacheOptionsBitBtn->setDefault(true);
  bottom->addWidget(SaveAndApplyCacheOptionsBitBtn);
  layout->addLayout(bottom);
  // The new check box is off and no signal has fired yet, so this call puts the dependent controls
  // into the matching disabled state before the page is first filled.
  VerifyFrequencyCheckBoxClick();

  // The toggled signal also follows setChecked, so the dependent controls react to a value loaded
  // from the server as well as to the user's click.
  connect(VerifyFrequencyCheckBox, &QCheckBox::toggled, this, &TCacheOptionsPage::VerifyFrequencyCheckBoxClick);
  if (reverse) {
    connect(IgnoreRequestNoCacheCheckBox, &QCheckBox::clicked, this, &TCacheOptionsPage::VerifyFrequencyCheckBoxClick);
  }
  connect(AddNewCacheMimeTypeLineBitBtn, &QPushButton::clicked, ValueListEditorVerifyPeriod, &TTypeGrid::AddRow);
  // The lambda looks up window() at the click, not now, because the page may be placed in its
  // final window after construction.
  connect(EditCacheMIMETypesBitBtn, &QPushButton::clicked, this,
          [this] { ValueListEditorVerifyPeriod->EditCurrentGroup(window()); });
  connect(SaveAndApplyCacheOptionsBitBtn, &QPushButton::clicked, this,
          &TCacheOptionsPage::SaveAndApplyCacheOptionsBitBtnClick);
}

void TCacheOptionsPage::TabSheetCacheOptionsShow() {
  if (Frame().closing) return;
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> reply;
  // The widgets are written only after a successful reply, so a failed request leaves the page
  // showing what it had.
  if (!Send(*Request(reverse ? qbw::GET_RPROXY_CACHE_OPTIONS : qbw::GET_CPROXY_CACHE_OPTIONS), reply)) return;
  // This table pairs the boxes with their reply fields. A new switch needs a row here and a
  // matching SetValue in the save method, or it would be shown but not saved.
  std::vector<Switch> switches = {
      {EnableRAMCacheCheckBox, qbw::enableRAMCache},
      {EnableDiskCacheCheckBox, qbw::enableDiskCache},
      {ServeFromStaleCacheCheckBox, qbw::serveStaleCache},
      {VerifyFrequencyCheckBox, qbw::overrideServerFrequency},
      {DoNotOverrideCacheExpiresHeaderCheckBox, qbw::cachePreserveExpiresHeader},
  };
  if (reverse) {
    switches.push_back({GoogleAdwordsModeCheckBox, qbw::GoogleAdwordsMode});
    switches.push_back({IgnoreRequestNoCacheCheckBox, qbw::ignoreRequestNoCache});
  }
  // Setting VerifyFrequencyCheckBox runs its handler in the middle of this loop. That does no
  // harm, because the handler only enables or disables controls.
  for (const Switch& s : switches) s.Box->setChecked(IsTrue(reply->GetValue(s.Field)));
  CacheExceptionsLabeledEdit->setText(Q(reply->GetValue(qbw::cacheExceptionsExtensions)));
  CacheWaitTimeoutEdit->setText(Q(reply->GetValue(qbw::cacheWaitTimeout)));
  ValueListEditorVerifyPeriod->Fill(reply->GetValue(qbw::verifyFrequencyExtensions), reply->GetValue(qbw::frequencyLevels));
  // The toggled signal stays silent when the loaded value equals the old one, so the dependent
  // controls are set once more from the final state.
  VerifyFrequencyCheckBoxClick();
}

// Derives the state of the dependent controls from the check box alone, so it can be called at any
// time and repeatedly with the same result.
void TCacheOptionsPage::VerifyFrequencyCheckBoxClick() {
  const bool on = VerifyFrequencyCheckBox->isChecked();
  ValueListEditorVerifyPeriod->setEnabled(on);
  EditCacheMIMETypesBitBtn->setEnabled(on);
  DoNotOverrideCacheExpiresHeaderCheckBox->setEnabled(on);
}

void TCacheOptionsPage::SaveAndApplyCacheOptionsBitBtnClick() {
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> request = Request(reverse ? qbw::SET_RPROXY_CACHE_OPTIONS : qbw::SET_CPROXY_CACHE_OPTIONS);
  std::string groups, periods;
  // Lists fills both strings from the grid. They are sent even when the override switch is off:
  // disabling the grid does not empty it, so its rows travel along with the off switch.
  ValueListEditorVerifyPeriod->Lists(groups, periods);
  request->SetValue(qbw::serveStaleCache, TrueFalse(ServeFromStaleCacheCheckBox->isChecked()));
  request->SetValue(qbw::cacheExceptionsExtensions, S(CacheExceptionsLabeledEdit->text()));
  request->SetValue(qbw::overrideServerFrequency, TrueFalse(VerifyFrequencyCheckBox->isChecked()));
  request->SetValue(qbw::verifyFrequencyExtensions, groups);
  request->SetValue(qbw::frequencyLevels, periods);
  request->SetValue(qbw::cachePreserveExpiresHeader, TrueFalse(DoNotOverrideCacheExpiresHeaderCheckBox->isChecked()));
  request->SetValue(qbw::enableRAMCache, TrueFalse(EnableRAMCacheCheckBox->isChecked()));
  request->SetValue(qbw::enableDiskCache, TrueFalse(EnableDiskCacheCheckBox->isChecked()));
  request->SetValue(qbw::cacheWaitTimeout, S(CacheWaitTimeoutEdit->text()));
  if (reverse) {
    request->SetValue(qbw::GoogleAdwordsMode, TrueFalse(GoogleAdwordsModeCheckBox->isChecked()));
    request->SetValue(qbw::ignoreRequestNoCache, TrueFalse(IgnoreRequestNoCacheCheckBox->isChecked()));
  }
  // Without a successful change there is nothing new to apply, so the listeners are not restarted.
  if (SendChange(*request)) RestartAskingEach();
}

}  // namespace zv
