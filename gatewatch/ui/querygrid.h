#pragma once
// The result grid: a sheet of text cells under column headings, shown by a
// table view over a model that holds the rows as plain text, so a view of
// tens of thousands of rows appears at once. QueryGrid gives the sheet
// operations the query window uses; rows and columns count from 1.
#include <QAbstractTableModel>
#include <QStringList>
#include <QTableView>
#include <QVector>

namespace att::ui {

class SheetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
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

private:
    QVector<QStringList> m_rows;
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

    SheetView *table() const { return m_table; }

private:
    SheetView *m_table;
};

} // namespace att::ui
