// The Compression page of both frames: gzip levels by MIME type group and the size range of
// the bodies that are compressed. One GET fills the grid; "Save && Restart" sends the table as
// two lists of equal length and runs the restart step.
#pragma once

#include "admin_gui/proxy_pages/frame_page.h"
#include "admin_gui/proxy_pages/type_grid.h"

class QLineEdit;
class QPushButton;

namespace zv {

class TCompressionPage : public FramePage {
  Q_OBJECT
 public:
  explicit TCompressionPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetCompressionHTTPShow(); }
  void TabSheetCompressionHTTPShow();
  void ApplySaveCompressionBitBtnClick();
  void EditCompressionMIMETypesBitBtnClick();

  TTypeGrid* ValueListEditorCompression;
  QLineEdit* MinFileSizeCompressedEdit;
  QLineEdit* MaxFileSizeCompressedEdit;
  QPushButton* ApplySaveCompressionBitBtn;
};

}  // namespace zv
