#pragma once
// The result grid's operations over a QTableWidget. Rows and columns count from 1.
#include <QString>

class QTableWidget;

namespace att::ui {

class QueryGrid {
public:
    explicit QueryGrid(QTableWidget *table) : m_table(table) {}

    void HeadingText(int column, const QString &text);
    void ColumnCount(int count);
    // The last row and column that may hold text; 0 when none can.
    int RowExtent() const;
    int ColumnExtent() const;
    // Removes the text of every cell of the block (mode 1: the text and the cell).
    void ClearCells(int row1, int col1, int row2, int col2, int mode);
    // Writes a cell; writing below the last row extends the sheet.
    void CellText(int row, int column, const QString &text);
    QString cellText(int row, int column) const;

    QTableWidget *table() const { return m_table; }

private:
    QTableWidget *m_table;
};

} // namespace att::ui
