#include "summary.h"
#include "common/core/daystart.h"
#include "common/core/dialect.h"
#include <QThread>
#include <QScopeGuard>
#include <QFile>

#include "common/core/audit.h"
#include "common/core/clock.h"
#include "common/core/staff.h"
#include "corrections.h"

#include <QSysInfo>

#include <QHash>
#include <QSqlQuery>

#include <cstdio>

namespace att {

namespace {

constexpr int kStaffBatch = 200;
constexpr qint64 kBatchRows = 20000;

QString fold(const QString &s)
{
    return s.toCaseFolded();
}

struct Staff {
    QString card;
    QString dept;
};

// Staff whose working day starts after midnight: folded EmpID -> minutes.
using DayStarts = QHash<QString, int>;

struct DayPunches {
    QString text;
    int count = 0;
};

// Writes the rows of one batch: one prepared insert reused per row on SQLite;
// one array insert per batch on PostgreSQL, falling back to single rows under
// savepoints when the batch fails, so one bad row does not lose the others.
class SheetWriter {
public:
    SheetWriter(Connection &cn, Transaction &tx) : m_cn(cn), m_tx(tx) {}

    bool prepare(Error *err)
    {
        return m_cn.prepare(m_single,
                            QStringLiteral("INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) "
                                           "VALUES (?, ?, ?, ?, ?, ?)"),
                            err);
    }

    // One summary row; the day in its stored text form.
    struct Row {
        QString id, name, dept, day, inOut, sum;
    };

    void add(Row row)
    {
        if (m_cn.engine().traits.bulkOnServer)
            m_pending.push_back(std::move(row));
        else
            insertOne(row);
    }

    // False when the transaction itself fails (a savepoint that cannot be
    // set or left); a refused row is counted and left out.
    bool flush(Error *err)
    {
        if (m_pending.isEmpty()) return true;
        PgArray cols[6];
        for (const Row &r : std::as_const(m_pending)) {
            cols[0].add(r.id);
            cols[1].add(r.name);
            cols[2].add(r.dept);
            cols[3].add(r.day);
            cols[4].add(r.inOut);
            cols[5].add(r.sum);
        }
        if (!m_tx.savepoint(QStringLiteral("sheet_batch"), err)) return false;
        Error e;
        const bool ok = m_cn.exec(QStringLiteral("INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) "
                                                 "SELECT * FROM unnest(CAST(? AS text[]), CAST(? AS text[]), CAST(? AS text[]), "
                                                 "CAST(? AS date[]), CAST(? AS text[]), CAST(? AS text[]))"),
                                  {cols[0].text(), cols[1].text(), cols[2].text(), cols[3].text(), cols[4].text(), cols[5].text()}, &e);
        if (ok) {
            if (!m_tx.releaseSavepoint(QStringLiteral("sheet_batch"), err)) return false;
            result.rows += m_pending.size();
            for (const Row &r : std::as_const(m_pending))
                tally(r.sum);
        } else {
            if (!m_tx.rollbackToSavepoint(QStringLiteral("sheet_batch"), err)) return false;
            for (const Row &r : std::as_const(m_pending)) {
                if (!m_tx.savepoint(QStringLiteral("sheet_row"), err)) return false;
                const bool stored = insertOne(r);
                if (!(stored ? m_tx.releaseSavepoint(QStringLiteral("sheet_row"), err) : m_tx.rollbackToSavepoint(QStringLiteral("sheet_row"), err)))
                    return false;
            }
        }
        m_pending.clear();
        return true;
    }

    SummaryResult result;

private:
    Connection &m_cn;
    Transaction &m_tx;
    QSqlQuery m_single;
    QVector<Row> m_pending;

    // A failing row is counted and left out; the run goes on.
    bool insertOne(const Row &r)
    {
        m_single.bindValue(0, r.id);
        m_single.bindValue(1, r.name);
        m_single.bindValue(2, r.dept);
        m_single.bindValue(3, r.day);
        m_single.bindValue(4, r.inOut);
        m_single.bindValue(5, r.sum);
        const bool ok = m_cn.run(m_single, nullptr);
        ++(ok ? result.rows : result.failedInserts);
        if (ok) tally(r.sum);
        return ok;
    }

    void tally(const QString &sum)
    {
        if (const int view = viewOfPunchCount(sum); view >= 0) ++result.viewRows[view];
    }
};

// What a batch's statement on the server wrote: its rows, and of those the
// rows of each view.
struct Written {
    qint64 rows = 0;
    ViewRows views{};
};

// The end of a batch's statement: the rows it inserted, told by punch count.
const QLatin1String kTellWritten(" RETURNING IOSum) SELECT IOSum, count(*) FROM written GROUP BY IOSum");

// Runs one batch's statement (ending in kTellWritten) under a savepoint:
// what it wrote, nullopt when the statement failed (the batch is then
// written row by row), an error when the transaction itself failed.
// The batch's cards (those of st each card's first holder has), with their
// corrections as two arrays of moments read once per card: each punch is
// then checked against them, not looked up.
QString cardsOf(bool marked, const QString &columns)
{
    if (!marked) return QStringLiteral("(SELECT %1 FROM st WHERE card IS NOT NULL AND pos = ck) c").arg(columns);
    QString cols;
    for (const QString &c : columns.split(QStringLiteral(", ")))
        cols += QStringLiteral("st.") + c + QStringLiteral(", ");
    return QStringLiteral("(SELECT %1pm.voids, pm.addeds FROM st CROSS JOIN LATERAL (SELECT coalesce(array_agg(datatime) FILTER (WHERE Kind = 'void'), '{}') "
                          "AS voids, coalesce(array_agg(datatime) FILTER (WHERE Kind = 'added'), '{}') AS addeds FROM PunchMark WHERE cardid = st.card) pm "
                          "WHERE st.card IS NOT NULL AND st.pos = st.ck) c")
        .arg(cols);
}
// A punch's terminal in the server's punch text: its address, or the mark
// of a punch added by hand.
QString markedAddr(bool marked, const QString &row)
{
    const QString addr = QStringLiteral("coalesce(CAST(%1.MachAddr AS text), '')").arg(row);
    if (!marked) return addr;
    return QStringLiteral("CASE WHEN %1.datatime = ANY (c.addeds) THEN '%2' ELSE %3 END").arg(row, addedPunchMark(), addr);
}
// A voided punch is left out.
QString notVoided(bool marked, const QString &row)
{
    if (!marked) return {};
    return QStringLiteral(" AND NOT (%1.datatime = ANY (c.voids))").arg(row);
}

Result<std::optional<Written>> runBatchOnServer(Connection &cn, Transaction &tx, const QString &sql, const QVariantList &params)
{
    Error e;
    if (!tx.savepoint(QStringLiteral("sheet_set"), &e)) return Failure{e};
    const auto told = cn.query(sql, params);
    // A statement that fails is written again row by row; a savepoint that
    // cannot be left ends the run (the transaction has failed).
    if (!told) {
        if (!tx.rollbackToSavepoint(QStringLiteral("sheet_set"), &e)) return Failure{e};
        return std::optional<Written>();
    }
    if (!tx.releaseSavepoint(QStringLiteral("sheet_set"), &e)) return Failure{e};
    Written w;
    for (const auto &row : told->rows()) {
        const qint64 n = row[1].toLongLong();
        w.rows += n;
        if (const int view = viewOfPunchCount(row[0].toString()); view >= 0) w.views[view] += n;
    }
    return std::optional<Written>(w);
}

// A batch of which some staff work days that start after midnight: each
// card's punches go to the working day the first holder's start gives (a
// punch before it to the calendar day before), those of the next calendar
// day marked so; the punches of the day after the range are read for the
// range's last working day.
Result<std::optional<Written>> insertShiftedBatchOnServer(Connection &cn, Transaction &tx, const PgArray &ids, const PgArray &names, const PgArray &offsets,
                                                          const QDate &from, const QDate &to, bool marked)
{
    return runBatchOnServer(
        cn, tx,
        (QStringLiteral("WITH st AS MATERIALIZED (SELECT s.id, s.name, s.pos, s.off, make_interval(mins => s.off) AS shift, pi.card, pi.dept, "
                        "min(s.pos) OVER (PARTITION BY pi.card) AS ck "
                        "FROM unnest(CAST(? AS text[]), CAST(? AS text[]), CAST(? AS int[])) WITH ORDINALITY AS s(id, name, off, pos) "
                        "LEFT JOIN LATERAL (SELECT CardID AS card, Dept AS dept FROM PersInfo WHERE EmpID = s.id LIMIT 1) pi ON true), "
                        "written AS (INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) "
                        "SELECT st.id, st.name, coalesce(st.dept, ''), d.day, coalesce(p.txt, '') || ' ', CAST(coalesce(p.n, 0) AS text) "
                        "FROM st CROSS JOIN (SELECT CAST(g AS date) AS day FROM generate_series(CAST(? AS date), CAST(? AS date), interval '1 day') g) d "
                        "LEFT JOIN (SELECT c.ck, g.wd, g.n, g.txt FROM %4 "
                        "CROSS JOIN LATERAL (SELECT w.wd, count(*) AS n, string_agg(CASE WHEN CAST(w.datatime AS date) > w.wd THEN '%1' ELSE '' END || "
                        "to_char(w.datatime, 'HH24:MI:SS') || '[' || %2 || ']', '/' ORDER BY w.datatime, w.ctid) AS txt "
                        "FROM (SELECT datatime, MachAddr, cardid, ctid, CASE WHEN c.off = 0 THEN datadate "
                        "ELSE CAST(datatime - c.shift AS date) END AS wd FROM InOutReco "
                        "WHERE cardid = c.card AND datadate BETWEEN CAST(? AS date) AND CAST(? AS date) + CASE WHEN c.off > 0 THEN 1 ELSE 0 END%3) w "
                        "GROUP BY w.wd) g) p ON p.ck = st.ck AND p.wd = d.day "
                        "ORDER BY st.pos, d.day") +
         kTellWritten)
            .arg(nextDayMark(), markedAddr(marked, QStringLiteral("w")), notVoided(marked, QStringLiteral("InOutReco")),
                 cardsOf(marked, QStringLiteral("card, ck, off, shift"))),
        {ids.text(), names.text(), offsets.text(), cn.dayParam(from), cn.dayParam(to), cn.dayParam(from), cn.dayParam(to)});
}

// One batch of staff entries x days as one INSERT ... SELECT: the staff
// member's card and department from the first PersInfo row of the ID, the
// punches of each day joined by "/" in time order then stored order, the
// rows in list order then day order. Nothing is written when it fails.
// Nullopt when the statement failed and the batch is to be written row by
// row; an error when the transaction itself failed.
Result<std::optional<Written>> insertBatchOnServer(Connection &cn, Transaction &tx, const QStringList &batch, const QDate &from, const QDate &to,
                                                   const DayStarts &starts, bool marked)
{
    PgArray ids, names, offsets;
    bool shifted = false;
    for (const QString &entry : batch) {
        ids.add(entryEmpId(entry));
        names.add(entryName(entry));
        const int start = starts.value(fold(entryEmpId(entry)));
        offsets.add(QString::number(start));
        shifted = shifted || start > 0;
    }
    if (shifted) return insertShiftedBatchOnServer(cn, tx, ids, names, offsets, from, to, marked);
    // Each card's punches are read through the (card, day) index and grouped
    // by day as they come, card by card: no sort of the batch's punches.
    // Staff who share a card (as the column compares cards) share the first
    // one's position as their card's key, so the punches are joined back on
    // numbers: hashing each row's card text under the column's collation
    // cost an eighth of a batch's time.
    return runBatchOnServer(
        cn, tx,
        QStringLiteral("WITH st AS MATERIALIZED (SELECT s.id, s.name, s.pos, pi.card, pi.dept, min(s.pos) OVER (PARTITION BY pi.card) AS ck "
                       "FROM unnest(CAST(? AS text[]), CAST(? AS text[])) WITH ORDINALITY AS s(id, name, pos) "
                       "LEFT JOIN LATERAL (SELECT CardID AS card, Dept AS dept FROM PersInfo WHERE EmpID = s.id LIMIT 1) pi ON true), "
                       "written AS (INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) "
                       "SELECT st.id, st.name, coalesce(st.dept, ''), d.day, coalesce(p.txt, '') || ' ', CAST(coalesce(p.n, 0) AS text) "
                       "FROM st CROSS JOIN (SELECT CAST(g AS date) AS day FROM generate_series(CAST(? AS date), CAST(? AS date), interval '1 day') g) d "
                       "LEFT JOIN (SELECT c.ck, g.datadate, g.n, g.txt FROM %3 "
                       "CROSS JOIN LATERAL (SELECT datadate, count(*) AS n, string_agg(to_char(datatime, 'HH24:MI:SS') || '[' || "
                       "%1 || ']', '/' ORDER BY datatime, ctid) AS txt FROM InOutReco "
                       "WHERE cardid = c.card AND datadate BETWEEN ? AND ?%2 GROUP BY datadate) g) p ON p.ck = st.ck AND p.datadate = d.day "
                       "ORDER BY st.pos, d.day")
                .arg(markedAddr(marked, QStringLiteral("InOutReco")), notVoided(marked, QStringLiteral("InOutReco")),
                     cardsOf(marked, QStringLiteral("card, ck"))) +
            kTellWritten,
        {ids.text(), names.text(), cn.dayParam(from), cn.dayParam(to), cn.dayParam(from), cn.dayParam(to)});
}

} // namespace

QString punchEntry(const QDateTime &moment, const QVariant &machAddr)
{
    const QTime t = moment.time();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d[", t.hour(), t.minute(), t.second());
    return QString::fromLatin1(buf) + (machAddr.isNull() ? QString() : machAddr.toString()) + QLatin1Char(']');
}

namespace {
std::optional<SummaryResult> buildSummaryIn(Connection &cn, const QStringList &entries, const QDate &from, const QDate &to, const ProgressFn &progress,
                                            Error *err);
} // namespace

namespace {

// A database file tells nobody who holds its lock: a run leaves its name
// beside the database while it holds EmpSheet.
QString holderFile(Connection &cn)
{
    return cn.url().path + QStringLiteral(".summary-running");
}

QString markedHolder(Connection &cn)
{
    QFile f(holderFile(cn));
    if (f.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(f.read(512)).trimmed();
        if (!text.isEmpty()) return QStringLiteral("%1 的彙總").arg(text);
    }
    return QStringLiteral("另一個程式（正在寫入資料庫）");
}

} // namespace

QString sheetHolder(Connection &cn, Error *err)
{
    const auto holder = cn.engine().writerOf(cn, QStringLiteral("EmpSheet"));
    if (!holder.report(err) || !holder->held) return {};
    return holder->who.isEmpty() ? markedHolder(cn) : holder->who;
}

bool waitWhileSheetHeld(Connection &cn, const LockWaitFn &waiting)
{
    for (;;) {
        Error probe; // a holder that cannot be told is no holder: the run then waits on the lock itself
        const QString holder = sheetHolder(cn, &probe);
        if (holder.isEmpty()) return true;
        if (!waiting(holder)) return false;
        QThread::msleep(250);
    }
}

std::optional<SummaryResult> buildSummary(Connection &cn, const QStringList &entries, const QDate &from, const QDate &to, const ProgressFn &progress,
                                          Error *err, const LockWaitFn &waiting)
{
    Error e;
    // Told and cancellable while another workstation's run holds the sheet.
    QString gaveUpOn;
    if (waiting && !waitWhileSheetHeld(cn, [&](const QString &holder) { return waiting(gaveUpOn = holder); })) {
        if (err) *err = Error(ErrCancelled, QStringLiteral("已取消：%1 仍在使用每日打卡彙總（EmpSheet）").arg(gaveUpOn));
        return std::nullopt;
    }
    auto r = buildSummaryIn(cn, entries, from, to, progress, &e);
    // What the run read of the file is not held by a window left open on it.
    cn.engine().releaseMappedFile(cn);
    // A run that did not happen is logged after its rollback (one that did
    // logged itself inside its transaction).
    if (!r && e && !from.isNull() && !to.isNull() && from <= to && !entries.isEmpty())
        tellUnaudited(audit(cn, QStringLiteral("summary"), QStringLiteral("%1..%2 staff=%3").arg(isoDayText(from), isoDayText(to)).arg(entries.size()),
                            QStringLiteral("failed: ") + e.text));
    if (!r && err) *err = e;
    return r;
}

namespace {

// The card and department of each ID of a batch: the first row found.
std::optional<QHash<QString, Staff>> staffOf(Connection &cn, const QStringList &batch, Error *err)
{
    QHash<QString, Staff> staff;
    QVariantList ids;
    QSet<QString> seenIds;
    for (const QString &e : batch) {
        const QString id = entryEmpId(e);
        if (!seenIds.contains(fold(id))) {
            seenIds.insert(fold(id));
            ids << id;
        }
    }
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT EmpID, CardID, Dept FROM PersInfo WHERE EmpID IN (%1)").arg(placeholders(ids.size())), ids);
    if (!rs.report(err)) return std::nullopt;
    for (const auto &row : rs->rows()) {
        const QString key = fold(row[0].toString());
        if (!staff.contains(key)) staff.insert(key, Staff{row[1].isNull() ? QString() : row[1].toString(), row[2].isNull() ? QString() : row[2].toString()});
    }
    return staff;
}

// Every punch of the batch's cards in the working days from `from`, in time
// order: per folded card, one entry per day. A card's working day starts when
// its first holder's does; a punch before that start belongs to the calendar
// day before, and one of the next calendar day is marked so.
std::optional<QHash<QString, QVector<DayPunches>>> punchesOf(Connection &cn, const QStringList &batch, const QHash<QString, Staff> &staff,
                                                             const DayStarts &starts, const QDate &from, qint64 days, bool marked, Error *err)
{
    QHash<QString, QVector<DayPunches>> punches;
    if (days <= 0) return punches;
    QVariantList params;
    QHash<QString, int> cardStart; // folded card -> minutes
    bool shifted = false;
    for (const QString &entry : batch) {
        const QString card = staff.value(fold(entryEmpId(entry))).card;
        if (!cardStart.contains(fold(card))) {
            const int start = starts.value(fold(entryEmpId(entry)));
            cardStart.insert(fold(card), start);
            shifted = shifted || start > 0;
            params << card;
        }
    }
    const qsizetype cardCount = params.size();
    // The last working day reaches into the calendar day after the range.
    params << cn.dayParam(from) << cn.dayParam(from.addDays(days - (shifted ? 0 : 1)));
    QSqlQuery q;
    const QString order = QStringLiteral("datatime, ") + storedOrder(cn);
    if (!cn.prepare(q,
                    QStringLiteral("SELECT cardid, datadate, datatime, MachAddr FROM InOutReco "
                                   "WHERE cardid IN (%1) AND datadate BETWEEN ? AND ? ORDER BY %2")
                        .arg(placeholders(cardCount), order),
                    err))
        return std::nullopt;
    for (int i = 0; i < params.size(); ++i)
        q.bindValue(i, params[i]);
    // Read before the punches: one statement's answer at a time.
    CardMarks marks;
    if (marked) {
        auto read = marksOfCards(cn, params.mid(0, cardCount), from, from.addDays(days));
        if (!read.report(err)) return std::nullopt;
        marks = std::move(*read);
    }
    if (!cn.run(q, err)) return std::nullopt;
    while (q.next()) {
        const QString card = fold(q.value(0).toString());
        const int start = shifted ? cardStart.value(card) : 0;
        const QDateTime moment = momentFromVariant(q.value(2));
        // A corrected punch: a voided one is left out, one added by hand marked.
        bool isMarked = false;
        if (const auto ofCard = marks.constFind(card); ofCard != marks.cend()) {
            if (const auto mark = ofCard->constFind(wallSeconds(moment)); mark != ofCard->cend()) {
                if (mark->voided) continue;
                isMarked = true;
            }
        }
        const QDate day = start == 0 ? dayFromVariant(q.value(1)) : workingDayOfPunch(moment, start);
        const qint64 d = from.daysTo(day);
        if (d < 0 || d >= days) continue;
        QVector<DayPunches> &perDay = punches[card];
        if (perDay.isEmpty()) perDay.resize(days);
        DayPunches &p = perDay[d];
        if (p.count) p.text += QLatin1Char('/');
        if (start > 0 && moment.date() > day) p.text += nextDayMark();
        p.text += isMarked ? punchEntry(moment, addedPunchMark()) : punchEntry(moment, q.value(3));
        ++p.count;
    }
    return punches;
}

// A batch's rows built here and written one statement (or row) at a time.
bool writeBatchHere(Connection &cn, SheetWriter &writer, const QStringList &batch, const QDate &from, const QStringList &dayTexts, const DayStarts &starts,
                    bool marked, Error *err)
{
    const auto staff = staffOf(cn, batch, err);
    if (!staff) return false;
    const qint64 days = dayTexts.size();
    const auto punches = punchesOf(cn, batch, *staff, starts, from, days, marked, err);
    if (!punches) return false;
    for (const QString &entry : batch) {
        const QString id = entryEmpId(entry);
        const QString name = entryName(entry);
        const Staff s = staff->value(fold(id));
        const QVector<DayPunches> perDay = punches->value(fold(s.card));
        static const DayPunches none;
        for (qint64 d = 0; d < days; ++d) {
            const DayPunches &p = perDay.isEmpty() ? none : perDay[d];
            writer.add({id, name, s.dept, dayTexts[d], p.text + QLatin1Char(' '), QString::number(p.count)});
        }
    }
    return writer.flush(err);
}

// The run's own settings, and the previous run's rows gone.
bool startRun(Connection &cn, SheetSwap *swap, Error *err)
{
    if (cn.engine().traits.deleteAllIsCheap) return cn.exec(QStringLiteral("DELETE FROM EmpSheet"), {}, err);
    // The previous run's rows go aside with their table, whatever their
    // number: a team's run after a whole site's pays for its team only. The
    // table is the run's alone until it commits (readers wait, then see the
    // new rows). A batch's punches are sorted for their text in memory, not
    // in temporary files (the server's default leaves 4 MB), for this
    // transaction only. The server's guess of a batch's size (a thousand days
    // for any range) is far above what a batch holds, enough to compile each
    // batch's plan to machine code: 50 ms a batch, a sixth of its time, for
    // nothing.
    if (!cn.engine().lockTable(cn, QStringLiteral("EmpSheet"), QStringLiteral("ACCESS EXCLUSIVE"), err)) return false;
    const auto emptied = emptySheetForRun(cn, err);
    if (!emptied) return false;
    *swap = *emptied;
    return cn.exec(QStringLiteral("SET LOCAL work_mem = '64MB'"), {}, err) && cn.exec(QStringLiteral("SET LOCAL jit = off"), {}, err);
}

// Who rebuilt EmpSheet, so that other windows can tell.
bool recordRun(Connection &cn, const QDate &from, const QDate &to, SummaryResult &result, Error *err)
{
    const auto runTable = cn.hasTable(QStringLiteral("SummaryRun"));
    if (!runTable.report(err)) return false;
    if (!*runTable) return true;
    // A database not yet upgraded keeps the run without its views' rows.
    const auto views = cn.columnNamed(QStringLiteral("SummaryRun"), QStringLiteral("Rows4"));
    if (!views.report(err)) return false;
    QVariantList values{osUserAndHost(), cn.momentParam(Clock::now()), cn.dayParam(from), cn.dayParam(to), result.rows};
    if (*views)
        for (const qint64 n : result.viewRows)
            values << n;
    if (!cn.exec(QStringLiteral("INSERT INTO SummaryRun (RunID, RunBy, RunAt, FromDay, ToDay, RowCount%1) "
                                "SELECT coalesce(max(RunID), 0) + 1, ?, ?, ?, ?, ?%2 FROM SummaryRun")
                     .arg(*views ? QStringLiteral(", Rows1, Rows2, Rows3, Rows4") : QString(), *views ? QStringLiteral(", ?, ?, ?, ?") : QString()),
                 values, err))
        return false;
    Error e;
    const auto id = cn.query(QStringLiteral("SELECT max(RunID) FROM SummaryRun"));
    if (!id.report(err)) return false;
    result.runId = id->field(0).toLongLong();
    return true;
}

std::optional<SummaryResult> buildSummaryIn(Connection &cn, const QStringList &entries, const QDate &from, const QDate &to, const ProgressFn &progress,
                                            Error *err)
{
    // One state of the database for the whole run: a purge or an import of
    // another workstation is wholly in it or wholly out of it. The lock comes
    // first, so the run reads what the previous run left.
    Transaction tx(cn, Transaction::Reads::Snapshot);
    if (!tx.begin(err)) return std::nullopt;
    // Who runs it, for a window that waits meanwhile (SQLite cannot tell).
    std::unique_ptr<QFile> mark;
    const auto unmark = qScopeGuard([&] {
        if (mark) mark->remove();
    });
    SheetSwap swap;
    if (cn.engine().traits.fileDatabase && cn.url().path != QLatin1String(":memory:")) {
        mark = std::make_unique<QFile>(holderFile(cn));
        if (mark->open(QIODevice::WriteOnly | QIODevice::Truncate))
            mark->write(QStringLiteral("%1 自 %2 起").arg(osUserAndHost(), Clock::now().toString(QStringLiteral("HH:mm:ss"))).toUtf8());
        mark->close();
    }
    if (!startRun(cn, &swap, err)) return std::nullopt;

    SheetWriter writer(cn, tx);
    if (!writer.prepare(err)) return std::nullopt;
    // Whose working day starts after midnight (read in the run's transaction).
    const auto starts = staffDayStarts(cn);
    if (!starts.report(err)) return std::nullopt;
    // Corrections, where the database keeps them.
    const auto marked = cn.hasTable(QStringLiteral("PunchMark"));
    if (!marked.report(err)) return std::nullopt;
    const qint64 days = from.isValid() && to.isValid() && to >= from ? from.daysTo(to) + 1 : 0;
    QStringList dayTexts;
    for (qint64 d = 0; d < days; ++d)
        dayTexts << isoDayText(from.addDays(d));
    const qint64 total = entries.size();
    if (progress) progress(0, total);

    // A batch holds at most about kBatchRows rows however long the range, so
    // memory stays bounded on both engines.
    // On PostgreSQL the rows are built on the server, up to about kBatchRows
    // rows a statement: larger ones made the server's plan for a batch's
    // punches (grouped and sorted for their text) slower than the batch grew
    // (a month of 2,000 staff took 3 s where 645 took 0.3 s).
    const qsizetype staffPerBatch =
        std::clamp<qsizetype>(kBatchRows / std::max<qint64>(days, 1), 1, cn.engine().traits.bulkOnServer ? 10 * kStaffBatch : kStaffBatch);
    for (qsizetype start = 0; start < entries.size(); start += staffPerBatch) {
        const QStringList batch = entries.mid(start, staffPerBatch);
        // PostgreSQL builds a batch's rows itself in one statement; when that
        // fails (a row the database refuses) the rows are built here and
        // written one by one, so only the refused row is left out.
        std::optional<Written> onServer;
        if (cn.engine().traits.bulkOnServer && days > 0) {
            const auto n = insertBatchOnServer(cn, tx, batch, from, to, *starts, *marked);
            if (!n.report(err)) return std::nullopt;
            onServer = *n;
        }
        if (onServer) {
            writer.result.rows += onServer->rows;
            for (size_t v = 0; v < onServer->views.size(); ++v)
                writer.result.viewRows[v] += onServer->views[v];
        } else if (!writeBatchHere(cn, writer, batch, from, dayTexts, *starts, *marked, err))
            return std::nullopt;
        if (progress)
            for (qsizetype i = 0; i < batch.size(); ++i)
                progress(start + i + 1, total);
    }
    SummaryResult result = writer.result;
    result.sheet = swap;
    if (!recordRun(cn, from, to, result, err)) return std::nullopt;
    tellUnaudited(audit(cn, QStringLiteral("summary"), QStringLiteral("%1..%2 staff=%3").arg(isoDayText(from), isoDayText(to)).arg(entries.size()),
                        QStringLiteral("ok rows=%1 failed=%2").arg(result.rows).arg(result.failedInserts)));
    if (!tx.commit(err)) return std::nullopt;
    return result;
}

} // namespace

Result<SummaryRunInfo> lastSummaryRun(Connection &cn)
{
    SummaryRunInfo run;
    const auto table = cn.hasTable(QStringLiteral("SummaryRun"));
    if (!table.ok()) return Failure{table.error()};
    if (!*table) return run;
    Error e;
    // Every column: a database not yet upgraded has no views' rows.
    const auto rs = cn.query(QStringLiteral("SELECT * FROM SummaryRun ORDER BY RunID DESC LIMIT 1"));
    if (!rs) return Failure{rs.error()};
    if (rs->rows().isEmpty()) return run;
    run.runId = rs->field(QStringLiteral("RunID")).toLongLong();
    run.by = rs->text(QStringLiteral("RunBy"));
    run.at = momentFromVariant(rs->field(QStringLiteral("RunAt")));
    run.from = dayFromVariant(rs->field(QStringLiteral("FromDay")));
    run.to = dayFromVariant(rs->field(QStringLiteral("ToDay")));
    ViewRows views{};
    for (int v = 0; v < 4; ++v) {
        const QVariant n = rs->field(QStringLiteral("Rows%1").arg(v + 1));
        if (n.isNull()) return run;
        views[v] = n.toLongLong();
    }
    run.viewRows = views;
    return run;
}

int viewOfPunchCount(QStringView ioSum)
{
    if (ioSum == u"0") return -1;
    if (ioSum == u"1") return 0;
    if (ioSum == u"2") return 1;
    if (ioSum == u"3") return 2;
    return 3;
}

Result<qint64> countViewRows(Connection &cn, const SummaryRunInfo &run, const QDate &from, const QDate &to, int option)
{
    // The sheet holds the run's days alone: a view over all of them shows
    // every row the run wrote for its punch count.
    const int view = option >= 1 && option <= 3 ? option - 1 : 3;
    if (run.viewRows && run.from.isValid() && run.to.isValid() && from <= run.from && to >= run.to) return (*run.viewRows)[view];
    return countSheetRows(cn, from, to, option, SheetSelect::View);
}

QString rebuiltElsewhereText(const SummaryRunInfo &run)
{
    return QStringLiteral("另一工作站已重新統計（%1 於 %2 統計 %3 至 %4），這裡的結果已不是本次查詢的結果，請重新查詢。")
        .arg(run.by, run.at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), isoDayText(run.from), isoDayText(run.to));
}

QString sheetCondition(int option, SheetSelect kind)
{
    if (kind == SheetSelect::View) {
        switch (option) {
        case 1:
            return QStringLiteral("IOSum='1' AND IOSum<>'0'");
        case 2:
            return QStringLiteral("IOSum='2' AND IOSum<>'0'");
        case 3:
            return QStringLiteral("IOSum='3' AND IOSum<>'0'");
        default:
            return QStringLiteral("IOSum<>'1' AND IOSum<>'2' AND IOSum<>'3' AND IOSum<>'0'");
        }
    }
    switch (option) {
    case 1:
        return QStringLiteral("CAST(IOSum AS INTEGER)<=1 AND IOSum<>'0'");
    case 2:
        return QStringLiteral("CAST(IOSum AS INTEGER)<=2 AND IOSum<>'0'");
    case 3:
        return QStringLiteral("CAST(IOSum AS INTEGER)<=3 AND IOSum<>'0'");
    default:
        return QStringLiteral("IOSum<>'0'");
    }
}

Result<qint64> countSheetRows(Connection &cn, const QDate &from, const QDate &to, int option, SheetSelect kind)
{
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT count(*) FROM EmpSheet WHERE (DateValue BETWEEN ? AND ?) AND %1").arg(sheetCondition(option, kind)),
                             {cn.dayParam(from), cn.dayParam(to)});
    if (!rs) return Failure{rs.error()};
    return rs->field(0).toLongLong();
}

std::optional<qint64> forEachSheetRow(Connection &cn, const QDate &from, const QDate &to, int option, SheetSelect kind,
                                      const std::function<void(const SheetRow &)> &fn, Error *err)
{
    QSqlQuery q;
    if (!cn.prepare(q,
                    // Rows of one ID and day in the order stored, as the grid's pages give them.
                    QStringLiteral("SELECT EmpID,EmpName,EmpDept,DateValue,EmpInOut,IOSum FROM EmpSheet "
                                   "WHERE (DateValue BETWEEN ? AND ?) AND %1 ORDER BY EmpID, DateValue, %2")
                        .arg(sheetCondition(option, kind), cn.engine().storedOrder()),
                    err))
        return std::nullopt;
    q.bindValue(0, cn.dayParam(from));
    q.bindValue(1, cn.dayParam(to));
    if (!cn.run(q, err)) return std::nullopt;
    const auto text = [&q](int i) {
        const QVariant v = q.value(i);
        return v.isNull() ? QString() : v.toString();
    };
    qint64 n = 0;
    while (q.next()) {
        fn(SheetRow{text(0), text(1), text(2), dayFromVariant(q.value(3)), text(4), text(5)});
        ++n;
    }
    if (q.lastError().isValid()) {
        if (err) *err = cn.errorOf(q.lastError());
        return std::nullopt;
    }
    return n;
}

} // namespace att
