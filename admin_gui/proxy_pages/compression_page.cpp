/*
 * Shows and saves a listener's compression table and size range, with one command pair for the
 * reverse proxy and another for the content proxy. Showing the page empties the grid, sends the
 * GET and spreads the reply over the grid and the two size edits; saving collects the same widgets
 * into a SET and then decides about the restart. Nothing is kept outside the widgets, so unsaved
 * edits are replaced when a later show succeeds.
 */
#include "admin_gui/proxy_pages/compression_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin_gui/core/dialogs.h"
#include "protocol/protocol_words.h"

namespace zv {

TCompressionPage::TCompressionPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = frame.Kind() == ListenerKind::ReverseProxy;
  auto* layout = new QVBoxLayout(this);
  ValueListEditorCompression = new TTypeGrid("ValueListEditorCompression", "Factor");
  layout->addWidget(ValueListEditorCompression);
  auto* sizes = new QHBoxLayout;
  // Each call appends its edit to the row, so the order of calls is the order on screen: label,
  // minimum, dash, maximum, unit. The edits start without a parent and get one when the row joins
  // the page's layout.
  const auto sizeEdit = [sizes](const char* name, const char* hint) {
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
  // In a caption "&&" shows one ampersand, while a single "&" makes the next letter the shortcut:
  // "&Save && Restart" reads "Save & Restart" and answers to Alt+S.
  ApplySaveCompressionBitBtn = new QPushButton(reverse ? "&Save && Restart" : "Save && Restart");
  ApplySaveCompressionBitBtn->setObjectName("ApplySaveCompressionBitBtn");
  ApplySaveCompressionBitBtn->setToolTip("Set compression ratios per file type");
  sizes->addStretch();
  sizes->addWidget(edit);
  sizes->addWidget(ApplySaveCompressionBitBtn);
  layout->addLayout(sizes);
  auto* note = new QLabel(
      "Compression will only work if the HTTP clients used support GZip. Most browsers support HTTP compression \n"
      "implicitly. A value of 0 means no compression on proxy and it is up to the web servers. 9 means the smallest \n"
      "bandwidth consumption but highest CPU use. If none of the rules match, it will assume as 0. \n"
      "Hit down arrow key on keyboard in the last line to a add new rule.");
  // Its lines wrap further where the page is narrower than they are.
  note->setWordWrap(true);
  layout->addWidget(note);
  connect(edit, &QPushButton::clicked, this, &TCompressionPage::EditCompressionMIMETypesBitBtnClick);
  connect(ApplySaveCompressionBitBtn, &QPushButton::clicked, this,
          &TCompressionPage::ApplySaveCompressionBitBtnClick);
}

void TCompressionPage::TabSheetCompressionHTTPShow() {
  if (Frame().closing) return;
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  // The rows go before the request is sent, so a failed GET shows an empty table and not the rows
  // of an earlier show.
  ValueListEditorCompression->setRowCount(0);
  std::unique_ptr<QBData> request =
      Request(reverse ? qbw::GET_RPROXY_COMPRESSION_TYPES : qbw::GET_CPROXY_COMPRESSION_TYPES);
  std::unique_ptr<QBData> reply;
  if (!Send(*request, reply)) return;
  MaxFileSizeCompressedEdit->setText(Q(reply->GetValue(qbw::compressionMaxSize)));
  MinFileSizeCompressedEdit->setText(Q(reply->GetValue(qbw::compressionMinSize)));
  // The two lists are parallel: the first level belongs to the first group, and so on.
  ValueListEditorCompression->Fill(reply->GetValue(qbw::compressionExtensions), reply->GetValue(qbw::compressionLevels));
}

void TCompressionPage::ApplySaveCompressionBitBtnClick() {
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  std::string groups, levels;
  ValueListEditorCompression->Lists(groups, levels);
  std::unique_ptr<QBData> request =
      Request(reverse ? qbw::SET_RPROXY_COMPRESSION_TYPES : qbw::SET_CPROXY_COMPRESSION_TYPES);
  if (reverse) request->SetValue(qbw::domainName, "");
  request->SetValue(qbw::compressionExtensions, groups);
  request->SetValue(qbw::compressionLevels, levels);
  request->SetValue(qbw::compressionMaxSize, S(MaxFileSizeCompressedEdit->text()));
  request->SetValue(qbw::compressionMinSize, S(MinFileSizeCompressedEdit->text()));
  // A refusal changed nothing; else the content proxy restarts whatever the reply, the reverse
  // proxy only after it.
  std::unique_ptr<QBData> reply;
  const bool answered = Send(*request, reply);
  // The reply is read only when the request was answered. An answered request without a refusal
  // restarts either kind of proxy; an unanswered one restarts the content proxy alone.
  if (answered && ShowRefusal(*reply)) return;
  if (answered || !reverse) RestartAskingEach();
}

void TCompressionPage::EditCompressionMIMETypesBitBtnClick() {
  ValueListEditorCompression->EditCurrentGroup(window());
}

}  // namespace zv
