// What the pages and dialogs of this module ask of the main window they stand in. TMainForm
// implements it and builds the pages; the pages hold this interface and never include the main
// window's header, so only the main window knows its pages.
#pragma once

#include <string>

#include "admin_gui/client/gui_settings.h"

class QWidget;

namespace zv {

class ConsoleWindow {
 public:
  // The window itself: the owner of the pages' dialogs, message boxes and helpers.
  virtual QWidget* Window() = 0;
  // The window's stored options (the pages' own check boxes and the skipped version among them).
  virtual MainWindowOptions& Options() = 0;
  // The engine's address as the login window took it.
  virtual const std::string& LoginHost() const = 0;

  // The dialog open over the window, nullptr when none; the timer sends nothing while one is
  // open and restoring the window from the tray brings it back to the front.
  virtual QWidget* OpenDialog() const = 0;
  virtual void SetOpenDialog(QWidget* dialog) = 0;
  // The tray menu's "Close Connection" item, off while a dialog is open.
  virtual void EnableTrayClose(bool enabled) = 0;

  virtual void ShowWarning(const std::string& text) = 0;
  // The administration client's ERROR path: the window closes for good.
  virtual void CloseForGood() = 0;

  // INITIALIZE: the listener tabs and the title; false (window closed) when it failed.
  virtual bool InitializeSession() = 0;
  virtual void AddReverseProxyTab(const std::string& name) = 0;
  virtual void AddContentProxyTab(const std::string& name) = 0;
  // The number of tabs, the fixed ones first and the listeners' after them.
  virtual int TabCount() const = 0;
  // Shows the tab at index without the tab-change checks, then runs the change handler.
  virtual void ShowTab(int index) = 0;

 protected:
  ~ConsoleWindow() = default;
};

// The main window of the login window's session, nullptr when none (the main window sets it).
ConsoleWindow* CurrentConsoleWindow();
void SetCurrentConsoleWindow(ConsoleWindow* window);

// Marks dialog as the one open over the session's window; NoteDialogClosed undoes it while it
// still is. Both do nothing without a window.
void NoteDialogOpened(QWidget* dialog);
void NoteDialogClosed(QWidget* dialog);

}  // namespace zv
