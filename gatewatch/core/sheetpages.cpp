/*
 * Reads a long view of EmpSheet page by page and hands out single rows by their number. open
 * counts the rows and loads page 0, and must come before row, which answers nullptr while the
 * count is 0. row looks in m_pages and on a miss calls read, which picks the nearest known place,
 * runs select through the reader and passes the result to keep. The keys that keep stores with a
 * page are where later reads can start, so evicting a page may also lengthen the way to its
 * neighbours.
 */
#include "sheetpages.h"

#include "common/core/days.h"
#include "common/core/dialect.h"

#include <algorithm>

namespace att {

SheetPages::SheetPages(Reader reader, int option, QDate from, QDate to, qint64 runId, Sizes sizes)
    : m_reader(std::move(reader)), m_option(option), m_from(from), m_to(to), m_runId(runId), m_sizes(sizes)
{}

Error SheetPages::stillTheRun(Connection &cn, SummaryRunInfo *run) const
{
    if (m_runId == 0) return {};
    const auto last = lastSummaryRun(cn);
    // A run table that cannot be read is told by the read that follows.
    if (last && last->runId != 0 && last->runId != m_runId) return Error(ErrSheetRebuilt, QStringLiteral("另一個工作站已重新產生彙總：請再按「查詢」"));
    if (last && run && last->runId == m_runId) *run = *last;
    return {};
}

Result<qint64> SheetPages::open()
{
    m_pages.clear();
    const Error e = m_reader([&](Connection &cn) {
        // The run's own numbers give the count when the view covers its days.
        SummaryRunInfo run;
        if (Error changed = stillTheRun(cn, &run)) return changed;
        const auto n = countViewRows(cn, run, m_from, m_to, m_option);
        if (!n) return n.error();
        m_count = *n;
        return Error();
    });
    if (e) return Failure{e};
    if (m_count > 0 && !read(0)) return Failure{m_error};
    return m_count;
}

// The pointer holds only until its page is evicted, which a later call for another page can cause,
// or until open is called again. A failed read keeps nothing, so the next call tries again.
const SheetRow *SheetPages::row(qint64 n)
{
    if (n < 0 || n >= m_count) return nullptr;
    // With 256 rows a page, row 600 is on page 2 at place 88 (600 - 512).
    const qint64 page = n / m_sizes.pageRows;
    auto it = m_pages.find(page);
    if (it == m_pages.end()) {
        if (!read(page)) return nullptr;
        it = m_pages.find(page);
        if (it == m_pages.end()) return nullptr;
    }
    it->second.used = ++m_clock;
    const qint64 at = n - page * m_sizes.pageRows;
    return at < it->second.rows.size() ? &it->second.rows[at] : nullptr;
}

// The page from the nearest place whose key is known: a neighbour (no row
// skipped), another page held, the start or the end.
bool SheetPages::read(qint64 page)
{
    const qint64 first = page * m_sizes.pageRows, end = std::min(m_count, first + m_sizes.pageRows), size = end - first;
    if (size <= 0) return false;
    From from = From::Start;
    const Key *key = nullptr;
    qint64 skip = first;
    if (m_count - end < skip) {
        from = From::End;
        skip = m_count - end;
    }
    // skip is the number of rows to pass over, and the smallest wins. For page 10 (rows 2560 to
    // 2815) with page 7 held, 2560 - 2048 leaves 512 rows to skip; with page 11 held, none. key
    // points into m_pages, which must stay unchanged until select has run.
    for (const auto &[held, p] : m_pages) {
        if (held < page && first - (held + 1) * m_sizes.pageRows < skip && !p.rows.isEmpty()) {
            from = From::After;
            key = &p.last;
            skip = first - (held + 1) * m_sizes.pageRows;
        } else if (held > page && held * m_sizes.pageRows - end < skip && !p.rows.isEmpty()) {
            from = From::Before;
            key = &p.first;
            skip = held * m_sizes.pageRows - end;
        }
    }
    QVector<std::pair<SheetRow, Key>> rows;
    m_error = m_reader([&](Connection &cn) {
        if (Error changed = stillTheRun(cn)) return changed;
        auto got = select(cn, from, key, skip, size);
        if (!got) return got.error();
        rows = std::move(*got);
        return Error();
    });
    if (m_error) return false;
    // Walks from the end or back from a key come in descending order; keep needs ascending rows,
    // or first and last would be swapped.
    if (from == From::Before || from == From::End) std::reverse(rows.begin(), rows.end());
    keep(page, std::move(rows));
    return true;
}

QString SheetPages::selectSql(const Engine &engine, From from, qint64 skip, qint64 limit) const
{
    const QString stored = engine.storedOrder();
    const bool down = from == From::Before || from == From::End;
    const QString dir = down ? QStringLiteral(" DESC") : QString();
    QString sql = QStringLiteral("SELECT EmpID,EmpName,EmpDept,DateValue,EmpInOut,IOSum,%1 FROM EmpSheet WHERE (%2 BETWEEN ? AND ?) AND %3")
                      .arg(stored, engine.notIndexed(QStringLiteral("DateValue")), sheetCondition(m_option, SheetSelect::View));
    // The stored order breaks ties between rows of the same employee and day, which could
    // otherwise be lost or repeated where two pages meet.
    if (from == From::After || from == From::Before)
        sql += QStringLiteral(" AND (EmpID, DateValue, %1) %2 (?, ?, %3)")
                   .arg(stored, down ? QStringLiteral("<") : QStringLiteral(">"), engine.storedOrderParam());
    sql += QStringLiteral(" ORDER BY EmpID%1, DateValue%1, %2%1 LIMIT %3").arg(dir, stored).arg(limit);
    if (skip > 0) sql += QStringLiteral(" OFFSET %1").arg(skip);
    return sql;
}

Result<QVector<std::pair<SheetRow, SheetPages::Key>>> SheetPages::select(Connection &cn, From from, const Key *key, qint64 skip, qint64 limit) const
{
    QVariantList params{cn.dayParam(m_from), cn.dayParam(m_to)};
    // key is set just when selectSql adds its comparison, so values and placeholders stay equal in
    // number.
    if (key) params << key->empId << key->day << key->stored;
    const auto rs = cn.query(selectSql(cn.engine(), from, skip, limit), params);
    if (!rs) return Failure{rs.error()};
    const auto text = [](const QVariant &v) { return v.isNull() ? QString() : v.toString(); };
    QVector<std::pair<SheetRow, Key>> out;
    out.reserve(rs->rows().size());
    for (const auto &r : rs->rows())
        out.push_back({SheetRow{text(r[0]), text(r[1]), text(r[2]), dayFromVariant(r[3]), text(r[4]), text(r[5])}, Key{r[0], r[3], r[6]}});
    return out;
}

void SheetPages::keep(qint64 page, QVector<std::pair<SheetRow, Key>> rows)
{
    // Evicting before inserting holds the map to pagesKept pages, which must be at least 1 so that
    // there is a page to evict.
    while (m_pages.size() >= m_sizes.pagesKept) {
        const auto oldest = std::min_element(m_pages.begin(), m_pages.end(), [](const auto &a, const auto &b) { return a.second.used < b.second.used; });
        m_pages.erase(oldest);
    }
    Page p;
    p.used = ++m_clock;
    if (!rows.isEmpty()) {
        p.first = rows.constFirst().second;
        p.last = rows.constLast().second;
    }
    p.rows.reserve(rows.size());
    for (auto &r : rows)
        p.rows.push_back(std::move(r.first));
    m_pages[page] = std::move(p);
}

} // namespace att
