#include "querygrid.h"

#include <QTableWidget>

namespace att::ui {

void QueryGrid::HeadingText(int column, const QString &text)
{
    if (column < 1) return;
    if (m_table->columnCount() < column) m_table->setColumnCount(column);
    m_table->setHorizontalHeaderItem(column - 1, new QTableWidgetItem(text));
}

void QueryGrid::ColumnCount(int count) { m_table->setColumnCount(std::max(0, count)); }

int QueryGrid::RowExtent() const { return m_table->rowCount(); }

int QueryGrid::ColumnExtent() const { return m_table->rowCount() > 0 ? m_table->columnCount() : 0; }

void QueryGrid::ClearCells(int row1, int col1, int row2, int col2, int)
{
    row1 = std::max(row1, 1);
    col1 = std::max(col1, 1);
    row2 = std::min(row2, m_table->rowCount());
    col2 = std::min(col2, m_table->columnCount());
    if (row1 == 1 && col1 == 1 && row2 == m_table->rowCount() && col2 == m_table->columnCount()) {
        m_table->setRowCount(0); // the whole sheet: no empty rows are left behind
        return;
    }
    for (int r = row1; r <= row2; ++r)
        for (int c = col1; c <= col2; ++c) delete m_table->takeItem(r - 1, c - 1);
}

void QueryGrid::CellText(int row, int column, const QString &text)
{
    if (row < 1 || column < 1) return;
    if (m_table->rowCount() < row) m_table->setRowCount(row);
    if (m_table->columnCount() < column) m_table->setColumnCount(column);
    auto *item = m_table->item(row - 1, column - 1);
    if (!item) {
        item = new QTableWidgetItem(text);
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        m_table->setItem(row - 1, column - 1, item);
    } else {
        item->setText(text);
    }
}

QString QueryGrid::cellText(int row, int column) const
{
    const auto *item = m_table->item(row - 1, column - 1);
    return item ? item->text() : QString();
}

} // namespace att::ui
