/*
 * Keeps one unowned window pointer and passes dialog open and close notices on to it, switching
 * the tray's close item to match.
 */
#include "admin_gui/core/console_window.h"

namespace zv {

namespace {

ConsoleWindow* FCurrentWindow = nullptr;

}  // namespace

ConsoleWindow* CurrentConsoleWindow() { return FCurrentWindow; }

void SetCurrentConsoleWindow(ConsoleWindow* window) { FCurrentWindow = window; }

void NoteDialogOpened(QWidget* dialog) {
  if (FCurrentWindow == nullptr) return;
  FCurrentWindow->SetOpenDialog(dialog);
  FCurrentWindow->EnableTrayClose(false);
}

void NoteDialogClosed(QWidget* dialog) {
  // If dialog B was noted after A, closing A leaves B recorded and the tray item off.
  if (FCurrentWindow == nullptr || FCurrentWindow->OpenDialog() != dialog) return;
  FCurrentWindow->SetOpenDialog(nullptr);
  FCurrentWindow->EnableTrayClose(true);
}

}  // namespace zv
