/*
 * Browses the engine's file system through the administration client and hands one path back in
 * the caller's string. The tree grows as folders are opened: BrowseSelected asks the engine about
 * the current node, turns the returned folders into nodes and refills the file list. The path edit
 * follows each successful listing but can also be typed into, so OK has the engine check its text
 * again before building the result. A failed exchange, unlike a refused path, closes both the
 * dialog and the main window.
 */
#include "admin_gui/core/remote_browser.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/console_window.h"
#include "admin_gui/core/dialogs.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Each node keeps its full path under this role, since its visible text is only the last part.
constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kFolderImage = 0, kOpenFolderImage = 1;

void DropTrailingSlash(std::string& path) {
  // "/usr/" becomes "/usr", while "/" stays whole because of the size test. Only one slash is
  // dropped.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
}

QIcon Image(int index) {
  const QStyle* style = QApplication::style();
  switch (index) {
    case kFolderImage: return style->standardIcon(QStyle::SP_DirClosedIcon);
    case kOpenFolderImage: return style->standardIcon(QStyle::SP_DirOpenIcon);
    // Every index other than the two folder images gives the file icon.
    default: return style->standardIcon(QStyle::SP_FileIcon);
  }
}

void CollapseAll(QTreeWidgetItem* node) {
  // Children are closed too, so that opening the node again shows one level and not the old depth.
  for (int i = 0; i < node->childCount(); ++i) CollapseAll(node->child(i));
  node->setExpanded(false);
}

QTreeWidgetItem* FindNode(QTreeWidgetItem* node, const std::string& path) {
  // Compares the stored full path, not the visible text, because folders in different places can
  // share a name.
  if (TFolderSelectionForm::NodePath(node) == path) return node;
  for (int i = 0; i < node->childCount(); ++i) {
    if (QTreeWidgetItem* found = FindNode(node->child(i), path)) return found;
  }
  return nullptr;
}

constexpr const char* kHelpText =
    "Folder path could be any folder or file on the engine's computer that the engine's service "
    "account may read (the user that the ZvService.service unit runs the engine as), not just "
    "the root folder. \r\n\r\nYou can enter the path you wish to explore to the edit box at the "
    "top.\r\n\r\nIf you choose and enabled to enter a new file name, the list view will disable. "
    "When it is enabled and you enter space in file name, it will be enabled again.";

}  // namespace

// Puts exactly one slash at the joint: "/etc" and "hosts" give "/etc/hosts", and "/" and "/hosts"
// give "/hosts". An empty folder counts as the root.
std::string JoinRemotePath(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (joined.empty() || joined.back() != '/') joined += '/';
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  joined += name;
  return joined;
}

TFolderSelectionForm::TFolderSelectionForm(QWidget* owner, std::string& result, bool selectFile,
                                           bool newFileName, const std::string& startPath)
    : QDialog(owner, Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint),
      FResult(result),
      FSelectFile(selectFile),
      FNewFileName(newFileName),
      FStartPath(startPath) {
  setObjectName("FolderSelectionForm");
  setWindowTitle(selectFile ? "Select File: " : "Select Remote File/Folder");

  TopPanel = new QWidget(this);
  TopPanel->setObjectName("TopPanel");
  FolderPathEdit = new QLineEdit(TopPanel);
  FolderPathEdit->setObjectName("FolderPathEdit");
  // Enter in this edit must browse the typed path; without the filter it would go on to the
  // default button, OK.
  FolderPathEdit->installEventFilter(this);
  GoBitBtn = new QPushButton("Browse", TopPanel);
  GoBitBtn->setObjectName("GoBitBtn");
  GoBitBtn->setAutoDefault(false);
  CBitBtn = new QPushButton("/", TopPanel);
  CBitBtn->setObjectName("CBitBtn");
  CBitBtn->setAutoDefault(false);
  auto* top = new QHBoxLayout(TopPanel);
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(new QLabel("Folder path:", TopPanel));
  top->addWidget(FolderPathEdit, 1);
  top->addWidget(GoBitBtn);
  top->addWidget(CBitBtn);

  TreeView = new QTreeWidget(this);
  TreeView->setObjectName("TreeView");
  TreeView->setHeaderHidden(true);
  TreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeView->setMouseTracking(true);

  PanelFileSelection = new QWidget(this);
  PanelFileSelection->setObjectName("PanelFileSelection");
  ListView = new QListWidget(PanelFileSelection);
  ListView->setObjectName("ListView");
  ListView->setSortingEnabled(true);
  ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView->installEventFilter(this);
  NewFilePanel = new QWidget(PanelFileSelection);
  NewFilePanel->setObjectName("NewFilePanel");
  FileNameEdit = new QLineEdit(NewFilePanel);
  FileNameEdit->setObjectName("FileNameEdit");
  FileNameEdit->installEventFilter(this);
  auto* newFile = new QHBoxLayout(NewFilePanel);
  newFile->setContentsMargins(0, 0, 0, 0);
  newFile->addWidget(new QLabel("New file name:", NewFilePanel));
  newFile->addWidget(FileNameEdit, 1);
  auto* files = new QVBoxLayout(PanelFileSelection);
  files->setContentsMargins(0, 0, 0, 0);
  files->addWidget(ListView, 1);
  files->addWidget(NewFilePanel);
  NewFilePanel->setVisible(newFileName);
  // In folder mode the file widgets are hidden but still created, so the other methods use them
  // without a null test.
  if (!selectFile) {
    ListView->hide();
    NewFilePanel->hide();
    PanelFileSelection->setFixedHeight(0);
  }

  OkBitBtn = new QPushButton("OK", this);
  OkBitBtn->setObjectName("OkBitBtn");
  OkBitBtn->setDefault(true);
  CancelBitBtn = new QPushButton("&Close", this);
  CancelBitBtn->setObjectName("CancelBitBtn");
  CancelBitBtn->setAutoDefault(false);
  HelpBitBtn = new QPushButton("Help", this);
  HelpBitBtn->setObjectName("HelpBitBtn");
  HelpBitBtn->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkBitBtn);
  buttons->addWidget(CancelBitBtn);
  buttons->addWidget(HelpBitBtn);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(TopPanel);
  layout->addWidget(TreeView, 1);
  layout->addWidget(PanelFileSelection, selectFile ? 1 : 0);
  layout->addLayout(buttons);
  resize(520, selectFile ? 520 : 400);

  connect(TreeView, &QTreeWidget::itemClicked, this, [this] { TreeViewClick(); });
  connect(GoBitBtn, &QPushButton::clicked, this, &TFolderSelectionForm::GoBitBtnClick);
  connect(CBitBtn, &QPushButton::clicked, this, &TFolderSelectionForm::CBitBtnClick);
  connect(OkBitBtn, &QPushButton::clicked, this, &TFolderSelectionForm::OkBitBtnClick);
  connect(CancelBitBtn, &QPushButton::clicked, this, &TFolderSelectionForm::CancelBitBtnClick);
  connect(HelpBitBtn, &QPushButton::clicked, this, &TFolderSelectionForm::HelpBitBtnClick);
  connect(ListView, &QListWidget::itemDoubleClicked, this, [this] { OkBitBtnClick(); });
  connect(FileNameEdit, &QLineEdit::textChanged, this, &TFolderSelectionForm::FileNameEditChange);

  // Paired with Unregister, which runs from both done and the destructor.
  NoteDialogOpened(this);
}

// Covers a dialog destroyed without having been closed. After a normal close this is the second
// call for the same dialog, so NoteDialogClosed has to accept that.
TFolderSelectionForm::~TFolderSelectionForm() { Unregister(); }

void TFolderSelectionForm::Unregister() { NoteDialogClosed(this); }

// accept and reject both end here, so the dialog is unregistered as soon as it closes and not only
// when it is destroyed.
void TFolderSelectionForm::done(int result) {
  Unregister();
  QDialog::done(result);
}

std::string TFolderSelectionForm::NodePath(const QTreeWidgetItem* node) {
  return S(node->data(0, kPathRole).toString());
}

// Returns the node of `path`, first creating any missing parents by recursion. For "/usr/lib" in
// an empty tree it asks for "/usr/", which is trimmed to "/usr" and asks for "/"; then the nodes
// "/", "usr" and "lib" are made in that order, each storing its full path.
QTreeWidgetItem* TFolderSelectionForm::FindOrAddPathNode(std::string path) {
  if (path.empty()) path.assign(1, '/');  // not = "/": GCC 12 at -O3 warns falsely
  DropTrailingSlash(path);
  // Linux paths differ by letter case, so nodes are matched exactly.
  for (int i = 0; i < TreeView->topLevelItemCount(); ++i) {
    if (QTreeWidgetItem* found = FindNode(TreeView->topLevelItem(i), path)) return found;
  }
  QTreeWidgetItem* node = nullptr;
  const size_t slash = path.rfind('/');
  // Ends the recursion: the root, or a text without a slash, becomes a top-level node.
  if (slash == std::string::npos || path == "/") {
    node = new QTreeWidgetItem(TreeView, QStringList{Q(path)});
  } else {
    // The slash is kept so that the parent of "/usr" comes out as "/"; the recursive call trims it
    // from longer paths.
    std::string parentPath = path.substr(0, slash + 1);
    QTreeWidgetItem* parent = FindOrAddPathNode(parentPath);
    node = new QTreeWidgetItem(parent, QStringList{Q(path.substr(slash + 1))});
  }
  node->setIcon(0, Image(kFolderImage));
  node->setData(0, kPathRole, Q(path));
  return node;
}

void TFolderSelectionForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can receive more than one show event; only the first may select the start path and
  // list it.
  if (FShownOnce) return;
  FShownOnce = true;
  TreeView->setCurrentItem(FindOrAddPathNode(FStartPath));
  // Listed once the window is on screen, so a failure can close it.
  QMetaObject::invokeMethod(this, &TFolderSelectionForm::BrowseSelected, Qt::QueuedConnection);
}

void TFolderSelectionForm::EnableControls(bool enabled) {
  TopPanel->setEnabled(enabled);
  OkBitBtn->setEnabled(enabled);
  CancelBitBtn->setEnabled(enabled);
}

// For an exchange that failed, not for a path the engine refused. The dialog is rejected before
// the main window closes, so its exec can return.
void TFolderSelectionForm::FailAndCloseAll() {
  EnableControls(true);
  reject();
  if (ConsoleWindow* window = CurrentConsoleWindow()) window->CloseForGood();
}

void TFolderSelectionForm::TreeViewClick() {
  QTreeWidgetItem* node = TreeView->currentItem();
  if (node == nullptr) return;
  if (TreeView->isVisible() && TreeView->isEnabled()) TreeView->setFocus();
  // A click on an open folder only closes it and sends nothing; the next click lists it afresh
  // from the engine.
  if (node->isExpanded()) {
    CollapseAll(node);
    return;
  }
  BrowseSelected();
}

// Lists the folder of the current node, so callers select the node first. The controls switched
// off here must be switched on again on every way out; the failure path does that in
// FailAndCloseAll.
void TFolderSelectionForm::BrowseSelected() {
  QTreeWidgetItem* node = TreeView->currentItem();
  if (node == nullptr || AdminClientInstance == nullptr) return;
  EnableControls(false);
  if (ListView->isVisible() && ListView->isEnabled()) ListView->setFocus();
  // Copied because the node may be deleted below.
  const std::string path = NodePath(node);
  QBData request(qbw::GET_FOLDER_LIST, true);
  request.SetValue(qbw::path, path);
  request.SetValue(qbw::selectFile, FSelectFile ? qbw::True : qbw::False);
  std::unique_ptr<QBData> reply;
  if (!AdminClientInstance->SendRequest(request, reply)) {
    FailAndCloseAll();
    return;
  }
  if (platform::SameText(reply->GetValue(qbw::result), qbw::True)) {
    FolderPathEdit->setText(Q(path));
    // The entries are full paths. Folders already in the tree are found and reused, so listing a
    // folder twice adds no duplicate nodes.
    for (const std::string& folder : platform::ParseCommaText(reply->GetValue(qbw::pathList))) {
      FindOrAddPathNode(folder);
    }
    ListView->clear();
    for (std::string file : platform::ParseCommaText(reply->GetValue(qbw::fileList))) {
      // The trailing slash goes first, or the part after the last slash would be empty:
      // "/etc/hosts" is shown as "hosts".
      DropTrailingSlash(file);
      const size_t slash = file.rfind('/');
      auto* item = new QListWidgetItem(
          Image(2), Q(slash == std::string::npos ? file : file.substr(slash + 1)));
      ListView->addItem(item);
    }
    // The expanded state is also what TreeViewClick tests to choose between closing and listing.
    node->setExpanded(true);
    node->setIcon(0, Image(kOpenFolderImage));
  } else {
    const LoginData* login = AdminClientInstance->Login();
    ShowWarningMessage("Invalid folder path: " + path + " for the user " +
                           (login != nullptr ? login->userName : std::string()) + ".",
                       true);
    // Deleting the item also takes it and its children out of the tree. Parents made for a typed
    // path stay: if "/a/b" is refused, "b" goes and "a" remains. `node` must not be used after
    // this.
    delete node;
  }
  EnableControls(true);
  if (TreeView->isVisible() && TreeView->isEnabled()) TreeView->setFocus();
}

void TFolderSelectionForm::GoBitBtnClick() {
  // Makes the typed path the current node, because BrowseSelected reads its folder from there. An
  // empty text leads to the root.
  TreeView->setCurrentItem(FindOrAddPathNode(S(FolderPathEdit->text())));
  BrowseSelected();
}

void TFolderSelectionForm::CBitBtnClick() {
  // The button's caption doubles as the path to open.
  FolderPathEdit->setText(CBitBtn->text());
  GoBitBtnClick();
}

void TFolderSelectionForm::OkBitBtnClick() {
  // With the focus in the tree, OK acts as a click on the current node, so Enter there opens or
  // closes a folder and leaves the dialog up.
  if (TreeView->isVisible() && TreeView->hasFocus()) {
    TreeViewClick();
    return;
  }
  if (AdminClientInstance == nullptr) return;
  // Taken from the edit and not from the tree, as the text may have been typed and never browsed;
  // hence the check by the engine before it is used.
  const std::string folder = S(FolderPathEdit->text());
  QBData request(qbw::GET_FOLDER_LIST_NO_DEFAULT, true);
  request.SetValue(qbw::path, folder);
  std::unique_ptr<QBData> reply;
  if (!AdminClientInstance->SendRequest(request, reply)) {
    FailAndCloseAll();
    return;
  }
  if (!platform::SameText(reply->GetValue(qbw::result), qbw::True)) {
    ShowWarningMessage(
        "The path is not valid for this admin user or the path does not exist at all.", true);
    return;
  }
  const QListWidgetItem* file = ListView->currentItem();
  // A list can keep a current item that is no longer selected; such an item does not count as a
  // choice.
  if (file != nullptr && !file->isSelected()) file = nullptr;
  // Folder mode returns the folder alone. Otherwise a selected file wins over a typed new name:
  // "/etc" with "hosts" selected gives "/etc/hosts". With neither allowed nor chosen, the result
  // is empty, and the dialog still closes as accepted.
  if (!FSelectFile) {
    FResult = folder;
  } else if (file != nullptr) {
    FResult = JoinRemotePath(folder, S(file->text()));
  } else if (FNewFileName) {
    FResult = JoinRemotePath(folder, S(FileNameEdit->text()));
  } else {
    FResult.clear();
  }
  accept();
}

void TFolderSelectionForm::CancelBitBtnClick() {
  // The caller looks at the string and not at the dialog's code, so closing has to empty it.
  FResult.clear();
  reject();
}

void TFolderSelectionForm::HelpBitBtnClick() { ShowInformationMessage(kHelpText); }

void TFolderSelectionForm::FileNameEditChange() {
  // A typed name and a pick from the list exclude each other; clearing the name brings the list
  // back.
  ListView->setEnabled(FileNameEdit->text().isEmpty());
}

bool TFolderSelectionForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  const int key = static_cast<QKeyEvent*>(event)->key();
  // Other keys go on to the watched widget untouched. Returning true below consumes Enter, so the
  // dialog does not also press its default button.
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  if (watched == FolderPathEdit) {
    GoBitBtnClick();
    return true;
  }
  if (watched == FileNameEdit || watched == ListView) {
    OkBitBtnClick();
    return true;
  }
  return false;
}

// Runs the dialog from the root and copies its result into `target`. A cancelled dialog leaves an
// empty result, and `target` then keeps its text.
void BrowseRemotePathInto(QWidget* owner, QLineEdit* target, bool selectFile, bool newFileName) {
  std::string result;
  {
    TFolderSelectionForm form(owner, result, selectFile, newFileName, "/");
    form.exec();
  }
  if (result.size() > 2) target->setText(Q(result));
}

}  // namespace zv
