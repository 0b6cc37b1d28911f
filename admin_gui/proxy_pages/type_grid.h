// The grid of MIME type groups with a number per group that the Compression and Cache Options
// pages edit (factor or verify period). It travels as two comma lists of equal length. Down in
// the last row adds a row; a group is edited line by line in the MIME type list editor.
#pragma once

#include <QTableWidget>

#include <string>

namespace zv {

class TTypeGrid : public QTableWidget {
  Q_OBJECT
 public:
  TTypeGrid(const char* name, const QString& numberTitle);

  // Replaces the rows: group i with number i (empty where the numbers run out).
  void Fill(const std::string& groups, const std::string& numbers);
  // The rows in order as two comma lists; every number whole (0 for any other text), rows with
  // equal groups all taking the first one's number (the engine uses the first match).
  void Lists(std::string& groups, std::string& numbers) const;
  // Appends an empty row and makes it the current one.
  void AddRow();
  // The current row's group through the MIME type list editor.
  void EditCurrentGroup(QWidget* owner);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::string CellText(int row, int column) const;
};

}  // namespace zv
