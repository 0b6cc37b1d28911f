// The Error Pages page of both frames: the files on the engine's computer that replace the
// engine's built-in error pages, and the administrator's contact address they show. An empty
// path (the built-in page) is shown as "<default>".
#pragma once

#include <vector>

#include "admin_gui/proxy_pages/frame_page.h"

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace zv {

inline constexpr const char* kDefaultPageMarker = "<default>";

class TErrorPagesPage : public FramePage {
  Q_OBJECT
 public:
  explicit TErrorPagesPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetErrorPagesHTTPShow(); }
  void TabSheetErrorPagesHTTPShow();
  void ErrorPagesApplyBitBtnClick();

  // One page slot: its group, path edit, buttons and wire field ("" for a slot never sent).
  struct Slot {
    QGroupBox* Group;
    QLineEdit* Edit;
    QPushButton* Browse;
    QPushButton* Default;
    std::string_view Field;
    bool Marker;  // an empty path shows as "<default>"
  };
  std::vector<Slot> Slots;
  QLineEdit* AdminEmailLabeledEdit;
  QPushButton* ErrorPagesApplyBitBtn;
};

}  // namespace zv
