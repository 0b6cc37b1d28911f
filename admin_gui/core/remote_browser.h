// TFolderSelectionForm: the remote file and folder browser. Every path the console asks for
// names a file or folder on the engine's computer; this dialog browses that file system one
// folder at a time through GET_FOLDER_LIST and confirms the choice with
// GET_FOLDER_LIST_NO_DEFAULT. It never touches the local file system.
//
// Tree nodes carry their folder path (no trailing "/", the root is "/"); children appear in the
// order the engine lists them. Single-threaded; created for one modal run by its caller.
#pragma once

#include <QDialog>

#include <string>
#include <string_view>

class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace zv {

// The folder with a trailing "/" ensured (an empty folder becomes "/"), followed by the name
// with one leading "/" removed.
std::string JoinRemotePath(std::string_view folder, std::string_view name);

class TFolderSelectionForm : public QDialog {
  Q_OBJECT
 public:
  // `result` receives the chosen path ("" for nothing chosen) and must outlive the dialog.
  TFolderSelectionForm(QWidget* owner, std::string& result, bool selectFile, bool newFileName,
                       const std::string& startPath);
  ~TFolderSelectionForm() override;

  // The node of a path, added with its chain of parents when missing.
  QTreeWidgetItem* FindOrAddPathNode(std::string path);
  static std::string NodePath(const QTreeWidgetItem* node);

  // Handlers (public so tests drive them as the desktop would).
  void TreeViewClick();
  void GoBitBtnClick();
  void CBitBtnClick();
  void OkBitBtnClick();
  void CancelBitBtnClick();
  void HelpBitBtnClick();
  void FileNameEditChange();

  QTreeWidget* TreeView;
  QListWidget* ListView;
  QLineEdit* FolderPathEdit;
  QLineEdit* FileNameEdit;
  QPushButton* OkBitBtn;
  QPushButton* CancelBitBtn;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void done(int result) override;

 private:
  void BrowseSelected();
  void EnableControls(bool enabled);
  void Unregister();
  void FailAndCloseAll();

  std::string& FResult;
  bool FSelectFile;
  bool FNewFileName;
  std::string FStartPath;
  bool FShownOnce = false;
  QWidget* TopPanel;
  QWidget* PanelFileSelection;
  QWidget* NewFilePanel;
  QPushButton* GoBitBtn;
  QPushButton* CBitBtn;
  QPushButton* HelpBitBtn;
};

// The calling pattern of every page: browse from "/" and put a result longer than two
// characters into the edit; anything shorter leaves it unchanged.
void BrowseRemotePathInto(QWidget* owner, QLineEdit* target, bool selectFile, bool newFileName);

}  // namespace zv
