// The reverse proxy's request-transforming pages, each loaded by one GET when shown and saved
// by one SET; the engine applies them at once (no restart):
//   URL Rewrite: per URL rule, regular-expression rules that turn request URLs into others, with
//     a tester that runs a sample URL through the typed rules on the engine;
//   Header Rewrite: the listener's rules for request and response headers;
//   Anti-Hotlink: refuses files of given extensions to other sites' links, with a whitelist.
#pragma once

#include <string>

#include "admin_gui/proxy_pages/frame_page.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace zv {

class TURLRewritePage : public FramePage {
  Q_OBJECT
 public:
  explicit TURLRewritePage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetURLRewriteShow(); }
  void TabSheetURLRewriteShow();
  void URLRewriteURLRulesListViewChange();
  void URLRewriteEnabledCheckBoxClick();
  void ApplyAndSaveURLRewriteBitBtnClick();
  void RunTestURLRewriteBitBtnClick();

  QGroupBox* URLRewriteGroupBox;
  QListWidget* URLRewriteURLRulesListView;
  QCheckBox* URLRewriteEnabledCheckBox;
  QPlainTextEdit* URLRewriteMemo;
  QCheckBox* URLRewriteIncludeDomainCheckBox;
  QPushButton* ApplyAndSaveURLRewriteBitBtn;
  QLineEdit* TestFromURLRewriteLabeledEdit;
  QLineEdit* TestToURLRewriteLabeledEdit;
  QPushButton* RunTestURLRewriteBitBtn;

 private:
  std::string FRule;  // the rule whose rewrite rules are shown
  bool FFilling = false;
};

class THeaderRewritePage : public FramePage {
  Q_OBJECT
 public:
  explicit THeaderRewritePage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetHeaderRewriteShow(); }
  void TabSheetHeaderRewriteShow();
  void HeaderRewriteEnabledCheckBoxClick();
  void ApplyAndSaveHeaderRewriteBitBtnClick();

  QPlainTextEdit* RequestRewriteMemo;
  QPlainTextEdit* ResponseRewriteMemo;
  QCheckBox* LineByLineRewriteCheckBox;
  QCheckBox* HeaderRewriteEnabledCheckBox;
  QPushButton* ApplyAndSaveHeaderRewriteBitBtn;
};

class TAntiHotLinkPage : public FramePage {
  Q_OBJECT
 public:
  explicit TAntiHotLinkPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetAntiHotLinkShow(); }
  void TabSheetAntiHotLinkShow();
  void AntiHotLinkCheckBoxClick();
  void SaveAndApplyAntiHotLinkBitBtnClick();

  QCheckBox* AntiHotLinkCheckBox;
  QLineEdit* LabeledEditAntiHotLink;
  QLabel* LabelAntiHotlink;
  QPlainTextEdit* AntiHotLinkWhitelistMemo;
  QPushButton* SaveAndApplyAntiHotLinkBitBtn;
};

}  // namespace zv
