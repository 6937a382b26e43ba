/*
 * Holds the result sheet and draws it. SheetModel has two modes: with m_pages set, rows come from
 * the database pages and m_rows stays empty; otherwise m_rows holds the text. Writing a cell or a
 * row count goes through leavePages first, which drops the paged view. QueryGrid takes positions
 * counted from 1 and passes them to the model counted from 0.
 */
#include "querygrid.h"

#include "common/core/days.h"

#include <QPainter>

#include <QHeaderView>

namespace att::ui {

QStringList SheetModel::pageRow(int row) const
{
    const SheetRow *r = m_pages->row(row);
    if (!r) {
        // Told once until a page is read again; said after the paint.
        if (!m_toldPageFailed && !m_pages->error().text.isEmpty()) {
            // Set before the signal is queued, as one paint asks for many cells and each would
            // otherwise queue its own message.
            m_toldPageFailed = true;
            // The error is copied into the call because m_pages may be replaced before it runs.
            // With the model as context, Qt drops the call if the model is destroyed first.
            QMetaObject::invokeMethod(
                const_cast<SheetModel *>(this), [this, e = m_pages->error()] { emit const_cast<SheetModel *>(this)->pageFailed(e); }, Qt::QueuedConnection);
        }
        return {};
    }
    m_toldPageFailed = false;
    return {r->empId, r->empName, r->empDept, r->day.isValid() ? shortDateText(r->day) : QString(), r->inOut, r->ioSum};
}

int SheetModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid()) return 0;
    return m_pages ? int(m_pages->count()) : int(m_rows.size());
}

QVariant SheetModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        const QString t = m_pages ? pageRow(index.row()).value(index.column()) : m_rows[index.row()].value(index.column());
        // Only longer texts get a tooltip: 19 characters give none, 20 give the whole text.
        if (role == Qt::ToolTipRole && t.size() < 20) return {};
        return t;
    }
    return {};
}

QVariant SheetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return m_headings.value(section);
    return section + 1;
}

void SheetModel::setColumns(int n)
{
    n = std::max(0, n);
    if (n == m_columns) return;
    beginResetModel();
    m_columns = n;
    // Cells cut off here are gone for good, but m_headings is left alone, so widening the sheet
    // again brings the old headings back.
    for (QStringList &r : m_rows)
        while (r.size() > n)
            r.removeLast();
    endResetModel();
}

void SheetModel::setHeading(int column, const QString &text)
{
    if (column < 0) return;
    // Widened first, so that the change signalled below names a column the views already know.
    if (column >= m_columns) setColumns(column + 1);
    while (m_headings.size() <= column)
        m_headings << QString();
    m_headings[column] = text;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

// What a view read from the database showed becomes plain rows: none.
void SheetModel::leavePages()
{
    // Plain rows return here, so an ordinary cell write causes no model reset.
    if (!m_pages) return;
    beginResetModel();
    m_pages.reset();
    m_rows.clear();
    endResetModel();
}

void SheetModel::setPages(std::unique_ptr<SheetPages> pages)
{
    beginResetModel();
    m_rows.clear();
    m_pages = std::move(pages);
    m_toldPageFailed = false;
    // pageRow gives six texts a row; a sheet already wider keeps its width.
    m_columns = std::max(m_columns, 6);
    endResetModel();
}

void SheetModel::setRowCount(int n)
{
    leavePages();
    n = std::max(0, n);
    if (n == m_rows.size()) return;
    if (n < m_rows.size()) {
        // Qt takes the first and last row inclusive: going from 10 rows to 7 announces rows 7 to
        // 9.
        beginRemoveRows({}, n, int(m_rows.size()) - 1);
        m_rows.resize(n);
        endRemoveRows();
    } else {
        beginInsertRows({}, int(m_rows.size()), n - 1);
        m_rows.resize(n);
        endInsertRows();
    }
}

void SheetModel::setCell(int row, int column, const QString &text)
{
    if (row < 0 || column < 0) return;
    leavePages();
    if (column >= m_columns) setColumns(column + 1);
    if (row >= m_rows.size()) setRowCount(row + 1);
    // Taken only after the sheet has grown, since resizing m_rows can move its rows. On an empty
    // sheet, setCell(4, 2) makes 3 columns and 5 rows, then pads row 4 to 3 texts; rows 0 to 3
    // stay empty lists, which read as empty text.
    QStringList &r = m_rows[row];
    while (r.size() <= column)
        r << QString();
    r[column] = text;
    const QModelIndex i = index(row, column);
    emit dataChanged(i, i);
}

QString SheetModel::cell(int row, int column) const
{
    if (row < 0 || row >= rowCount()) return {};
    if (m_pages) return pageRow(row).value(column);
    return m_rows[row].value(column);
}

void SheetModel::setRows(QVector<QStringList> rows)
{
    beginResetModel();
    m_pages.reset();
    m_rows = std::move(rows);
    for (const QStringList &r : std::as_const(m_rows))
        m_columns = std::max(m_columns, int(r.size()));
    endResetModel();
}

SheetView::SheetView(QWidget *parent) : QTableView(parent), m_model(new SheetModel(this))
{
    setModel(m_model);
    // Every row the same height: the view never measures the rows.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setWordWrap(false);
}

void SheetView::paintEvent(QPaintEvent *e)
{
    QTableView::paintEvent(e);
    if (!hasFocus() || m_model->rowCount() > 0) return;
    // The style's own focus frame draws nothing over an empty view: a dotted
    // frame in the selection's colour inside its edge.
    QPainter painter(viewport());
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
    // drawRect's outline reaches one pixel past the rectangle's width and height, so -3 on the
    // right and bottom matches 2 on the left and top: in a viewport 100 wide the lines fall at x 2
    // and 97.
    painter.drawRect(viewport()->rect().adjusted(2, 2, -3, -3));
}

const HeadingItem *SheetView::horizontalHeaderItem(int column) const
{
    if (column < 0 || column >= m_model->columnCount()) return nullptr;
    // The view owns the item, so callers must not delete it. It keeps the heading as it was at
    // this call and does not follow later changes.
    m_headingItems.push_back(std::make_unique<HeadingItem>(m_model->heading(column)));
    return m_headingItems.back().get();
}

void QueryGrid::HeadingText(int column, const QString &text)
{
    if (column >= 1) m_table->sheet()->setHeading(column - 1, text);
}

void QueryGrid::ColumnCount(int count)
{
    m_table->sheet()->setColumns(count);
}

int QueryGrid::RowExtent() const
{
    return m_table->rowCount();
}

int QueryGrid::ColumnExtent() const
{
    // Headings alone do not count: with no rows the extent is 0 however many columns are set.
    return m_table->rowCount() > 0 ? m_table->columnCount() : 0;
}

void QueryGrid::clearBlock(int row1, int col1, int row2, int col2)
{
    SheetModel *m = m_table->sheet();
    row1 = std::max(row1, 1);
    col1 = std::max(col1, 1);
    // Clamped to the sheet, so the setCell calls below cannot grow it. On 10 rows by 6 columns, a
    // block from 0, 0 to 999, 999 becomes 1, 1 to 10, 6 and counts as the whole sheet.
    row2 = std::min(row2, m->rowCount());
    col2 = std::min(col2, m->columnCount());
    if (row1 == 1 && col1 == 1 && row2 == m->rowCount() && col2 == m->columnCount()) {
        m->setRowCount(0); // the whole sheet: no empty rows are left behind
        return;
    }
    for (int r = row1; r <= row2; ++r)
        for (int c = col1; c <= col2; ++c)
            m->setCell(r - 1, c - 1, QString());
}

void QueryGrid::setCell(int row, int column, const QString &text)
{
    if (row >= 1 && column >= 1) m_table->sheet()->setCell(row - 1, column - 1, text);
}

QString QueryGrid::cell(int row, int column) const
{
    // Row or column 0 becomes -1, for which the model returns empty text.
    return m_table->sheet()->cell(row - 1, column - 1);
}

void QueryGrid::SetRows(QVector<QStringList> rows)
{
    m_table->sheet()->setRows(std::move(rows));
}

void QueryGrid::SetPages(std::unique_ptr<SheetPages> pages)
{
    m_table->sheet()->setPages(std::move(pages));
}

} // namespace att::ui
