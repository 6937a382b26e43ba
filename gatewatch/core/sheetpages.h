#pragma once
// A punch-count view of EmpSheet read a page at a time, in the view's order
// (employee ID, day), so that showing a view of millions of rows costs the
// rows on screen. Pages are found by their neighbours' keys (an index walk
// of one page each), the last page from the end; only a jump far from every
// page held counts its way there. A bounded number of pages is kept.
#include "common/core/db.h"
#include "gatewatch/core/summary.h"

#include <QDate>
#include <functional>
#include <map>

namespace att {

struct SheetPageSizes {
    qint64 pageRows = 256; // about ten screens
    size_t pagesKept = 64;
};

class SheetPages {
public:
    using Sizes = SheetPageSizes;
    // A statement the pages run; the window's reads reconnect a lost session.
    using QueryFn = std::function<Result<ResultSet>(const QString &sql, const QVariantList &params)>;

    SheetPages(QueryFn query, const Engine &engine, int option, Sizes sizes = {});

    // Counts the view's rows of the days (as the connection binds them,
    // Connection::dayParam) and reads its first page; the count.
    Result<qint64> open(const QVariant &fromDay, const QVariant &toDay);
    qint64 count() const { return m_count; }
    // Row n (0-based), read with its page when not held; nullptr when n is
    // outside the view or its page could not be read (error() says why).
    const SheetRow *row(qint64 n);
    const Error &error() const { return m_error; }
    // Pages read from the database so far (for the benchmark and tests).
    qint64 pagesRead() const { return m_pagesRead; }

private:
    struct Key {
        QVariant empId, day, stored;
    };
    struct Page {
        QVector<SheetRow> rows;
        Key first, last;
        quint64 used = 0;
    };
    enum class From { Start, After, Before, End };

    bool read(qint64 page);
    Result<QVector<std::pair<SheetRow, Key>>> select(From from, const Key *key, qint64 skip, qint64 limit);
    QString selectSql(From from, qint64 skip, qint64 limit) const;
    void keep(qint64 page, QVector<std::pair<SheetRow, Key>> rows);

    QueryFn m_query;
    const Engine &m_engine;
    int m_option;
    Sizes m_sizes;
    QVariant m_fromParam, m_toParam;
    qint64 m_count = 0;
    std::map<qint64, Page> m_pages;
    quint64 m_clock = 0;
    qint64 m_pagesRead = 0;
    Error m_error;
};

} // namespace att
