/*
 * Builds the Error Pages form from a table of slots, one table per kind of proxy, and moves the
 * paths between the edits and the engine. The constructor creates the controls and fills Slots;
 * the texts come from the engine when the page is shown. Loading and saving both walk Slots, so a
 * table row with a wire field takes part in both without further code. Saving sends the paths and
 * the contact address in one request, and an accepted change leads on to the restart step.
 */
#include "admin_gui/proxy_pages/error_pages_page.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin_gui/core/remote_browser.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// One row of the tables below, from which the constructor makes a group box, a path edit and two
// buttons.
struct SlotSpec {
  const char* Caption;
  const char* Number;  // names the controls: Error<Number>Edit ...
  const char* EditHint;
  const char* BrowseHint;
  const char* DefaultHint;
  const char* DefaultName;  // the forms name some "Default" buttons ...DefaultBitBtn
  // When empty, the slot is built but skipped on both load and save.
  std::string_view Field;
  bool Marker;
  // A hidden slot still gets its controls and its place in Slots, so the reverse proxy's 501 row,
  // which has a wire field, is loaded and sent back unseen.
  bool Hidden;
};

const char* const k404Browse = "Browse for 404 error page";
const char* const k404Default = "Use the default 404 error page";

// The reverse proxy's 404 slot holds the page a client gets when no web server can answer the
// request, which the engine sends as "503 Server Unavailable": captioned for when it is seen.
const SlotSpec kReverseSlots[] = {
    {"401 Require Authentication", "401", "Enter path of the 401 error page here", "Browse for 401 error page",
     "Use the default 401 error page", "Error401DefaultButton", qbw::Error401Page, true, false},
    {"403 Content Blocked", "403", "Enter path of the 403 error page", "Browse for 403 error page",
     "Use the default 403 error page", "Error403DefaultBitBtn", qbw::Error403Page, true, false},
    {"503 Server Unavailable", "404", "Enter path of the 404 error page here", k404Browse, k404Default,
     "Error404DefaultButton", qbw::Error404Page, true, false},
    {"501 Not Implemented", "501", "Enter path of the 404 error page", k404Browse, k404Default,
     "Error501DefaultButton", qbw::Error501Page, false, true},
};

const SlotSpec kContentSlots[] = {
    {"403 Client/Content Blocked", "403", "Enter path of the 403 error page", "Browse for 403 error page",
     "Use the default 403 error page", "Error403DefaultBitBtn", qbw::Error403Page, true, false},
    {"404 Target Server Not Found", "404", "Enter path of the 404 error page here", k404Browse, k404Default,
     "Error404DefaultButton", qbw::Error404Page, true, false},
    {"407 Require Authentication", "407", "Enter path of the 407 error page here", k404Browse, k404Default,
     "Error407DefaultButton", qbw::Error407Page, true, false},
    {"501 Not Implemented", "501", "Enter path of the 404 error page", k404Browse, k404Default,
     "Error501DefaultButton", "", false, true},
};

// Makes a control's object name: "404" with "BrowseBitBtn" gives "Error404BrowseBitBtn".
std::string Name(const char* number, const char* suffix) { return std::string("Error") + number + suffix; }

}  // namespace

TErrorPagesPage::TErrorPagesPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = frame.Kind() == ListenerKind::ReverseProxy;
  auto* layout = new QVBoxLayout(this);
  const SlotSpec* first = reverse ? std::begin(kReverseSlots) : std::begin(kContentSlots);
  const SlotSpec* last = reverse ? std::end(kReverseSlots) : std::end(kContentSlots);
  for (const SlotSpec* spec = first; spec != last; ++spec) {
    Slot slot{new QGroupBox(spec->Caption), NamedEdit(Name(spec->Number, "Edit").c_str()),
              NamedButton(Name(spec->Number, "BrowseBitBtn").c_str(), "...", spec->BrowseHint),
              NamedButton(spec->DefaultName, "Default", spec->DefaultHint), spec->Field, spec->Marker};
    slot.Edit->setToolTip(spec->EditHint);
    auto* row = new QHBoxLayout(slot.Group);
    row->addWidget(slot.Edit, 1);
    row->addWidget(slot.Browse);
    row->addWidget(slot.Default);
    slot.Group->setVisible(!spec->Hidden);
    layout->addWidget(slot.Group);
    // The click handlers outlive this pass of the loop, so they capture copies of the pointer and
    // the flag, not the local slot.
    QLineEdit* edit = slot.Edit;
    const bool marker = spec->Marker;
    connect(slot.Browse, &QPushButton::clicked, this, [this, edit] { BrowseRemotePathInto(window(), edit, true, false); });
    connect(slot.Default, &QPushButton::clicked, this, [edit, marker] { edit->setText(marker ? kDefaultPageMarker : ""); });
    Slots.push_back(slot);
  }
  auto* contact = new QHBoxLayout;
  AdminEmailLabeledEdit = NamedEdit("AdminEmailLabeledEdit");
  AdminEmailLabeledEdit->setToolTip("Enter the admin email to be contacted in case of a problem by end users");
  contact->addWidget(new QLabel("Admin Contact Email"));
  contact->addWidget(AdminEmailLabeledEdit, 1);
  // In Qt button text "&&" shows one ampersand, while a single "&" makes the next letter a
  // shortcut; the reverse proxy's caption has both.
  ErrorPagesApplyBitBtn = NamedButton("ErrorPagesApplyBitBtn", reverse ? "&Save && Restart" : "Save && Restart",
                                      "Set error pages and restart server engine");
  contact->addWidget(ErrorPagesApplyBitBtn);
  layout->addLayout(contact);
  layout->addStretch();
  connect(ErrorPagesApplyBitBtn, &QPushButton::clicked, this, &TErrorPagesPage::ErrorPagesApplyBitBtnClick);
}

void TErrorPagesPage::TabSheetErrorPagesHTTPShow() {
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> request = Request(reverse ? qbw::GET_RPROXY_ERROR_PAGES : qbw::GET_CPROXY_ERROR_PAGES);
  // The reverse proxy's pages belong to a domain. Load and save both take it from LogRule, so a
  // save goes to the domain loaded as long as LogRule stays the same in between.
  if (reverse) request->SetValue(qbw::domainName, Frame().LogRule);
  std::unique_ptr<QBData> reply;
  // After a failed request the edits keep the text they had.
  if (!Send(*request, reply)) return;
  for (const Slot& slot : Slots) {
    if (slot.Field.empty()) continue;
    const std::string path = reply->GetValue(slot.Field);
    slot.Edit->setText(path.empty() && slot.Marker ? QString(kDefaultPageMarker) : Q(path));
  }
  AdminEmailLabeledEdit->setText(Q(reply->GetValue(qbw::adminEmail)));
}

void TErrorPagesPage::ErrorPagesApplyBitBtnClick() {
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> request = Request(reverse ? qbw::SET_RPROXY_ERROR_PAGES : qbw::SET_CPROXY_ERROR_PAGES);
  if (reverse) request->SetValue(qbw::domainName, Frame().LogRule);
  for (const Slot& slot : Slots) {
    if (slot.Field.empty()) continue;
    const QString text = slot.Edit->text();
    // Undoes the load's translation: an exact "<default>" goes out as an empty path, other text as
    // typed. A slot loaded as empty and left alone is therefore saved as empty again.
    request->SetValue(slot.Field, slot.Marker && text == kDefaultPageMarker ? std::string() : S(text));
  }
  request->SetValue(qbw::adminEmail, S(AdminEmailLabeledEdit->text()));
  // A refused change stops here, with the typed paths still in the edits.
  if (SendChange(*request)) RestartAskingEach();
}

}  // namespace zv
