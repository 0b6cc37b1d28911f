#include "admin_gui/proxy_pages/compression_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <map>

#include "admin_gui/client/site_entries.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/mime_types_form.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

std::string CellText(const QTableWidget* grid, int row, int column) {
  const QTableWidgetItem* item = grid->item(row, column);
  return item != nullptr ? S(item->text()) : std::string();
}

}  // namespace

TCompressionPage::TCompressionPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = frame.Kind() == ListenerKind::ReverseProxy;
  auto* layout = new QVBoxLayout(this);
  ValueListEditorCompression = new QTableWidget(0, 2);
  ValueListEditorCompression->setObjectName("ValueListEditorCompression");
  ValueListEditorCompression->setHorizontalHeaderLabels({"MIME Types (delimited by space)", "Factor"});
  ValueListEditorCompression->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  ValueListEditorCompression->installEventFilter(this);
  layout->addWidget(ValueListEditorCompression);
  auto* sizes = new QHBoxLayout;
  const auto sizeEdit = [this, sizes](const char* name, const char* hint) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setToolTip(hint);
    edit->setAlignment(Qt::AlignRight);
    LimitToDigits(edit, 6);
    sizes->addWidget(edit);
    return edit;
  };
  sizes->addWidget(new QLabel(reverse ? "Compress file sizes between:" : "Compress file sizes:"));
  MinFileSizeCompressedEdit = sizeEdit("MinFileSizeCompressedEdit", "Minimum document size (in kBytes) for compression");
  sizes->addWidget(new QLabel("-"));
  MaxFileSizeCompressedEdit = sizeEdit("MaxFileSizeCompressedEdit", "Maximum document size (in kBytes) for compression");
  sizes->addWidget(new QLabel("KB"));
  auto* edit = new QPushButton(reverse ? "&Edit" : "Edit");
  edit->setObjectName("EditCompressionMIMETypesBitBtn");
  ApplySaveCompressionBitBtn = new QPushButton(reverse ? "&Save && Restart" : "Save && Restart");
  ApplySaveCompressionBitBtn->setObjectName("ApplySaveCompressionBitBtn");
  ApplySaveCompressionBitBtn->setToolTip("Set compression ratios per file type");
  sizes->addStretch();
  sizes->addWidget(edit);
  sizes->addWidget(ApplySaveCompressionBitBtn);
  layout->addLayout(sizes);
  layout->addWidget(new QLabel(
      "Compression will only work if the HTTP clients used support GZip. Most browsers support HTTP compression \n"
      "implicitly. A value of 0 means no compression on proxy and it is up to the web servers. 9 means the smallest \n"
      "bandwidth consumption but highest CPU use. If none of the rules match, it will assume as 0. \n"
      "Hit down arrow key on keyboard in the last line to a add new rule."));
  connect(edit, &QPushButton::clicked, this, &TCompressionPage::EditCompressionMIMETypesBitBtnClick);
  connect(ApplySaveCompressionBitBtn, &QPushButton::clicked, this,
          &TCompressionPage::ApplySaveCompressionBitBtnClick);
}

void TCompressionPage::TabSheetCompressionHTTPShow() {
  if (Frame().closing) return;
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  ValueListEditorCompression->setRowCount(0);
  std::unique_ptr<QBData> request =
      Request(reverse ? qbw::GET_RPROXY_COMPRESSION_TYPES : qbw::GET_CPROXY_COMPRESSION_TYPES);
  std::unique_ptr<QBData> reply;
  if (!Send(*request, reply)) return;
  const std::vector<std::string> groups = platform::ParseCommaText(reply->GetValue(qbw::compressionExtensions));
  const std::vector<std::string> levels = platform::ParseCommaText(reply->GetValue(qbw::compressionLevels));
  MaxFileSizeCompressedEdit->setText(Q(reply->GetValue(qbw::compressionMaxSize)));
  MinFileSizeCompressedEdit->setText(Q(reply->GetValue(qbw::compressionMinSize)));
  for (size_t i = 0; i < groups.size(); ++i) {
    const int row = ValueListEditorCompression->rowCount();
    ValueListEditorCompression->insertRow(row);
    ValueListEditorCompression->setItem(row, 0, new QTableWidgetItem(Q(groups[i])));
    ValueListEditorCompression->setItem(row, 1, new QTableWidgetItem(i < levels.size() ? Q(levels[i]) : QString()));
  }
}

void TCompressionPage::ApplySaveCompressionBitBtnClick() {
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  // Rows with equal groups all take the first one's factor: the engine uses the first match.
  std::map<std::string, std::string> firstFactor;
  std::vector<std::string> groups, levels;
  for (int row = 0; row < ValueListEditorCompression->rowCount(); ++row) {
    const std::string group = CellText(ValueListEditorCompression, row, 0);
    const auto known = firstFactor.emplace(
        group, std::to_string(ToIntDef(CellText(ValueListEditorCompression, row, 1), 0)));
    groups.push_back(group);
    levels.push_back(known.first->second);
  }
  std::unique_ptr<QBData> request =
      Request(reverse ? qbw::SET_RPROXY_COMPRESSION_TYPES : qbw::SET_CPROXY_COMPRESSION_TYPES);
  if (reverse) request->SetValue(qbw::domainName, "");
  request->SetValue(qbw::compressionExtensions, platform::CommaTextOf(groups));
  request->SetValue(qbw::compressionLevels, platform::CommaTextOf(levels));
  request->SetValue(qbw::compressionMaxSize, S(MaxFileSizeCompressedEdit->text()));
  request->SetValue(qbw::compressionMinSize, S(MinFileSizeCompressedEdit->text()));
  // The content proxy restarts whatever the reply; the reverse proxy only after it.
  if (Send(*request) || !reverse) RestartAskingEach();
}

void TCompressionPage::EditCompressionMIMETypesBitBtnClick() {
  const int row = ValueListEditorCompression->currentRow();
  if (row < 0) return;
  std::string group = CellText(ValueListEditorCompression, row, 0);
  {
    TImportExportMIMETypesForm editor(window(), group);
    editor.exec();
  }
  ValueListEditorCompression->setItem(row, 0, new QTableWidgetItem(Q(group)));
}

bool TCompressionPage::eventFilter(QObject* watched, QEvent* event) {
  // Down in the last row adds a row.
  if (watched == ValueListEditorCompression && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down &&
      ValueListEditorCompression->currentRow() == ValueListEditorCompression->rowCount() - 1) {
    const int row = ValueListEditorCompression->rowCount();
    ValueListEditorCompression->insertRow(row);
    ValueListEditorCompression->setCurrentCell(row, 0);
    return true;
  }
  return FramePage::eventFilter(watched, event);
}

}  // namespace zv
