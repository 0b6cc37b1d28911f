// The URL Rules page of a reverse-proxy site: the rules in the order the engine tries them,
// add (plain or regular expression), rename, clone, remove and reorder, and the selected
// rule's switches, limits, country list, anonymous-proxy form and assigned servers. The page
// keeps no rule data of its own: every change is one command sent at once.
//
// The rule's login controls (TReverseProxyAuthControls) live in LoginPanel and are filled with
// the selected rule's data.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "admin_gui/client/gui_utils.h"
#include "admin_gui/client/site_entries.h"
#include "admin_gui/proxy_pages/frame_page.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace zv {

class TReverseProxyAuthControls;

class TURLRulesPage : public FramePage {
  Q_OBJECT
 public:
  explicit TURLRulesPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetURLsHTTPShow(); }
  void TabSheetURLsHTTPShow();
  void URLsListBoxClick();
  void AddURLBitBtnClick();
  void AddRegexURLRuleBitBtnClick();
  void EditURLBitBtnClick();
  void RemoveURLBitBtnClick();
  void CopyURLBitBtnClick();
  void SpeedButtonUpClick();
  void DownSpeedButtonClick();
  void SetBandwidthBitBtnClick();
  void ExactMatchURLRuleCheckBoxClick();
  void URLRuleFilePathCheckBoxClick();
  void PreservePathCheckBoxClick();
  void PreserveWebServerPathCheckBoxClick();
  void PreserveRequestHostHeaderCheckBoxClick();
  void URLRuleLinkTranslationCheckBoxClick();
  void URLRuleCountryRestrictionCheckBoxClick();
  void WebProxyThroughURLRuleCheckBoxClick();
  void WebProxyThroughURLRuleHTMLPathApplyBitBtnClick();
  void URLRuleCountryRestrictionBitBtnClick();
  void EditAssignedIPsBitBtnClick();
  // The two boxes on the rule syntax: today's, and what changed with the versions.
  static const char* const kUsageHelpText;
  static const char* const kUpgradeHelpText;
  void HelpBitBtnClick();
  void UpgradeGuideBitBtnClick();
  // Splitter3: a drag that leaves the lower panel `newLowerHeight` of the two panels'
  // `totalHeight` is accepted only with the lower panel over 222 and the upper under 232 pixels.
  static bool Splitter3CanResize(int totalHeight, int newLowerHeight);
  // SET_URL_LIST with the list's order; whether the engine took it.
  bool SaveURLRuleOrder();
  void SendURLRuleOptions();
  void SaveAssignedServers();

  // The selected rule's name; empty when none is selected.
  std::string SelectedRule() const;

  QListWidget* URLsListBox = nullptr;
  QCheckBox* ExactMatchURLRuleCheckBox;
  QCheckBox* URLRuleFilePathCheckBox;
  QCheckBox* URLRuleLinkTranslationCheckBox;
  QCheckBox* URLRuleContentTranslationCheckBox;
  QLineEdit* BandwidthLimitLabeledEdit;
  QLineEdit* ULBWLimitLabeledEdit;
  QLineEdit* DLBWLimitLabeledEdit;
  QLineEdit* ConnectionsPerIPLimitLabeledEdit;
  QCheckBox* PreservePathCheckBox;
  QCheckBox* PreserveWebServerPathCheckBox;
  QCheckBox* PreserveRequestHostHeaderCheckBox;
  QCheckBox* URLRuleCountryRestrictionCheckBox;
  QPushButton* URLRuleCountryRestrictionBitBtn;
  QCheckBox* WebProxyThroughURLRuleCheckBox;
  QPlainTextEdit* WebProxyThroughURLRuleHTMLMemo;
  QPushButton* WebProxyThroughURLRuleHTMLPathApplyBitBtn;
  QListWidget* AssignedServersListBox;
  // The rule's login controls and the panel that holds them.
  QWidget* LoginPanel;
  TReverseProxyAuthControls* LoginControls;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Shows the check's message, or adds the rule it names and reloads.
  void AddChecked(const RuleNameCheck& check);
  // The selected rule, or "" after the message for no selection or the default rule
  // ("cannot be " + what).
  std::string RuleToChange(const char* what) const;
  // Sends one switch of the selected rule (nothing while loading or without a selection).
  void SendSwitch(std::string_view type, std::string_view field, bool on, bool raiseLoading = true);
  void MoveSelected(int step);
  std::unique_ptr<QBData> RuleRequest(std::string_view type) const;
};

class TCountryRestrictionSettingsForm : public QDialog {
  Q_OBJECT
 public:
  TCountryRestrictionSettingsForm(QWidget* owner, const std::string& ruleName,
                                  const std::string& listenerName);

  void AddCountryButtonClick();
  void DeleteSelectedCountryButtonClick();
  void DeleteAllCountryButtonClick();
  void SaveAndApplyCountryFilterButtonClick();

  QComboBox* CountryModeComboBox;
  QComboBox* CountryFilterComboBox;
  QListWidget* CountryListBox;
  QPushButton* SaveAndApplyCountryFilterButton;
  QPushButton* CancelBitBtn;

 private:
  std::string FRuleName, FListenerName;
};

// What the boxes that ask for a new rule name let through: letters, digits, "_" and "-*./:%~".
NameFilter URLRuleNameFilter();

}  // namespace zv
