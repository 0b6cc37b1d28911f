/*
 * Shows MIME type groups and their numbers as editable rows and turns them back into two parallel
 * comma lists. Fill loads the rows, the user edits cells, adds rows or opens the group editor, and
 * Lists reads the cells again. The cells are the only state, so an edit counts once it is in the
 * table.
 */
#include "admin_gui/proxy_pages/type_grid.h"

#include <QHeaderView>
#include <QKeyEvent>

#include <map>
#include <vector>

#include "admin_gui/client/site_entries.h"
#include "admin_gui/core/mime_types_form.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"

namespace zv {

TTypeGrid::TTypeGrid(const char* name, const QString& numberTitle) : QTableWidget(0, 2) {
  setObjectName(name);
  setHorizontalHeaderLabels({"MIME Types (delimited by space)", numberTitle});
  horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  FitColumnsToTitles(horizontalHeader());
}

std::string TTypeGrid::CellText(int row, int column) const {
  // A cell without an item reads as empty text.
  const QTableWidgetItem* cell = item(row, column);
  return cell != nullptr ? S(cell->text()) : std::string();
}

void TTypeGrid::Fill(const std::string& groups, const std::string& numbers) {
  const std::vector<std::string> keys = platform::ParseCommaText(groups);
  const std::vector<std::string> values = platform::ParseCommaText(numbers);
  setRowCount(0);
  for (size_t i = 0; i < keys.size(); ++i) {
    const int row = rowCount();
    insertRow(row);
    setItem(row, 0, new QTableWidgetItem(Q(keys[i])));
    setItem(row, 1, new QTableWidgetItem(i < values.size() ? Q(values[i]) : QString()));
  }
}

void TTypeGrid::Lists(std::string& groups, std::string& numbers) const {
  std::map<std::string, std::string> first;
  std::vector<std::string> keys, values;
  for (int row = 0; row < rowCount(); ++row) {
    const std::string group = CellText(row, 0);
    // emplace keeps the number stored first, so groups a, b, a with 5, 7, 9 give 5, 7, 5; the
    // repeated row stays.
    const auto known = first.emplace(group, std::to_string(ToIntDef(CellText(row, 1), 0)));
    keys.push_back(group);
    values.push_back(known.first->second);
  }
  groups = platform::CommaTextOf(keys);
  numbers = platform::CommaTextOf(values);
}

void TTypeGrid::AddRow() {
  const int row = rowCount();
  insertRow(row);
  setItem(row, 0, new QTableWidgetItem);
  setItem(row, 1, new QTableWidgetItem);
  setCurrentCell(row, 0);
}

void TTypeGrid::EditCurrentGroup(QWidget* owner) {
  const int row = currentRow();
  if (row < 0) return;
  // The inner block destroys the editor before the cell is rewritten from this string.
  std::string group = CellText(row, 0);
  {
    TImportExportMIMETypesForm editor(owner, group);
    editor.exec();
  }
  setItem(row, 0, new QTableWidgetItem(Q(group)));
}

void TTypeGrid::keyPressEvent(QKeyEvent* event) {
  // On an empty grid both sides are -1, so Down also creates the first row.
  if (event->key() == Qt::Key_Down && currentRow() == rowCount() - 1) {
    AddRow();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

}  // namespace zv
