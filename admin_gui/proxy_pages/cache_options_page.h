// The Cache Options page of both frames: how this listener uses the engine's shared cache (RAM
// and disk tiers, extensions never cached, stale copies, verify periods per MIME type group,
// the web server's Expires header, the wait for a web-server connection). The reverse proxy
// has two more switches.
#pragma once

#include "admin_gui/proxy_pages/frame_page.h"
#include "admin_gui/proxy_pages/type_grid.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace zv {

class TCacheOptionsPage : public FramePage {
  Q_OBJECT
 public:
  explicit TCacheOptionsPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetCacheOptionsShow(); }
  void TabSheetCacheOptionsShow();
  void VerifyFrequencyCheckBoxClick();
  void SaveAndApplyCacheOptionsBitBtnClick();

  QCheckBox* EnableRAMCacheCheckBox;
  QCheckBox* EnableDiskCacheCheckBox;
  QLineEdit* CacheExceptionsLabeledEdit;
  QCheckBox* ServeFromStaleCacheCheckBox;
  QCheckBox* VerifyFrequencyCheckBox;
  TTypeGrid* ValueListEditorVerifyPeriod;
  QCheckBox* DoNotOverrideCacheExpiresHeaderCheckBox;
  QLineEdit* CacheWaitTimeoutEdit;
  QCheckBox* GoogleAdwordsModeCheckBox = nullptr;     // reverse proxy only
  QCheckBox* IgnoreRequestNoCacheCheckBox = nullptr;  // reverse proxy only
  QPushButton* EditCacheMIMETypesBitBtn;
  QPushButton* AddNewCacheMimeTypeLineBitBtn;
  QPushButton* SaveAndApplyCacheOptionsBitBtn;
};

}  // namespace zv
