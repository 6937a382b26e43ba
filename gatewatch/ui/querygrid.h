#pragma once
// The result grid: a sheet of text cells under column headings, shown by a
// table view over a model. The model either holds a few rows as plain text
// or reads a view of the summary from the database a page at a time, so a
// view of millions of rows appears at once and costs the rows on screen.
// QueryGrid gives the sheet operations the query window uses; rows and
// columns count from 1.
#include "gatewatch/core/sheetpages.h"

#include <QAbstractTableModel>
#include <QStringList>
#include <QTableView>
#include <QVector>
#include <memory>

namespace att::ui {

class SheetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : m_columns; }
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void setColumns(int n);
    void setHeading(int column, const QString &text); // 0-based
    QString heading(int column) const { return m_headings.value(column); }
    void setRowCount(int n);
    void setCell(int row, int column, const QString &text); // 0-based; grows the sheet
    QString cell(int row, int column) const;
    // Replaces every row at once.
    void setRows(QVector<QStringList> rows);
    // Shows a view read from the database as it is scrolled to; writing a
    // cell or a row count afterwards leaves it for rows of plain text.
    void setPages(std::unique_ptr<SheetPages> pages);
    const SheetPages *pages() const { return m_pages.get(); }

signals:
    // A page could not be read: its rows show empty, the cause told once.
    void pageFailed(const att::Error &cause);

private:
    QStringList pageRow(int row) const;
    void leavePages();

    QVector<QStringList> m_rows;
    std::unique_ptr<SheetPages> m_pages;
    mutable bool m_toldPageFailed = false;
    QStringList m_headings;
    int m_columns = 0;
};

// The heading of a column as a table widget hands it out.
class HeadingItem {
public:
    explicit HeadingItem(QString text) : m_text(std::move(text)) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

// The grid control: a table view with the sheet model and the few
// table-widget calls the window's callers use.
class SheetView : public QTableView {
    Q_OBJECT
public:
    explicit SheetView(QWidget *parent = nullptr);
    SheetModel *sheet() const { return m_model; }
    int rowCount() const { return m_model->rowCount(); }
    int columnCount() const { return m_model->columnCount(); }
    const HeadingItem *horizontalHeaderItem(int column) const;

protected:
    // An empty sheet that has the focus shows it, as a cell would.
    void paintEvent(QPaintEvent *e) override;

private:
    SheetModel *m_model;
    mutable std::vector<std::unique_ptr<HeadingItem>> m_headingItems;
};

class QueryGrid {
public:
    explicit QueryGrid(SheetView *table) : m_table(table) {}

    void HeadingText(int column, const QString &text);
    void ColumnCount(int count);
    // The last row and column that may hold text; 0 when none can.
    int RowExtent() const;
    int ColumnExtent() const;
    // Empties the cells of the block (1-based, inclusive); the whole sheet: no rows left.
    void clearBlock(int row1, int col1, int row2, int col2);
    // Writes a cell; writing below the last row extends the sheet.
    void setCell(int row, int column, const QString &text);
    QString cell(int row, int column) const;
    // Writes whole rows from row 1 on, replacing the sheet's rows, in one step.
    void SetRows(QVector<QStringList> rows);
    // The sheet's rows become a view read from the database a page at a time.
    void SetPages(std::unique_ptr<SheetPages> pages);

    SheetView *table() const { return m_table; }

private:
    SheetView *m_table;
};

} // namespace att::ui
