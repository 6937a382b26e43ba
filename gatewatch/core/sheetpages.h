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
    // Runs work on the connection and gives back its failure (empty when it
    // succeeded); the window's reader reconnects a lost session.
    using Work = std::function<Error(Connection &)>;
    using Reader = std::function<Error(const Work &)>;

    // The view of option over the days; runId: the summary run whose rows it
    // shows (0: any), so that a page read after another run is refused.
    SheetPages(Reader reader, int option, QDate from, QDate to, qint64 runId, Sizes sizes = {});

    // Counts the view's rows and reads its first page; the count.
    Result<qint64> open();
    qint64 count() const { return m_count; }
    // Row n (0-based), read with its page when not held; nullptr when n is
    // outside the view or its page could not be read (error() says why:
    // ErrSheetRebuilt when another run replaced the sheet's rows).
    const SheetRow *row(qint64 n);
    const Error &error() const { return m_error; }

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
    // The sheet still holds the rows of the run shown: refused when another
    // run has rebuilt it; run, when given, gets this run's record.
    Error stillTheRun(Connection &cn, SummaryRunInfo *run = nullptr) const;
    Result<QVector<std::pair<SheetRow, Key>>> select(Connection &cn, From from, const Key *key, qint64 skip, qint64 limit) const;
    QString selectSql(const Engine &engine, From from, qint64 skip, qint64 limit) const;
    void keep(qint64 page, QVector<std::pair<SheetRow, Key>> rows);

    Reader m_reader;
    int m_option;
    QDate m_from, m_to;
    qint64 m_runId;
    Sizes m_sizes;
    qint64 m_count = 0;
    std::map<qint64, Page> m_pages;
    quint64 m_clock = 0;
    Error m_error;
};

} // namespace att
