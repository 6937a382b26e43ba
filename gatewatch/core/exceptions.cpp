/*
 * Builds the list of punch days that need a look, each with a state, and records the acceptance of
 * one. findExceptions reads within one snapshot: the acceptances first, then the staff in batches
 * (entries to PersInfo rows, cards, punches by working day, kinds), then the site-wide rows if
 * asked for, and sorts at the end. Both row builders append to the same list, and a database error
 * goes straight up. acceptException writes the DayAccept rows that later runs look up, so both
 * sides must fill the employee and card fields alike.
 */
#include "exceptions.h"

#include "corrections.h"

#include "common/core/audit.h"
#include "common/core/auditedchange.h"
#include "common/core/clock.h"
#include "common/core/days.h"
#include "common/core/daystart.h"
#include "common/core/staff.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace att {

// The position here is the sort order within a day, and membership is what acceptException checks.
// A kind produced but not listed would get index -1, sort ahead of the others and be refused for
// acceptance.
const QStringList &exceptionKinds()
{
    static const QStringList kinds{QStringLiteral("single"),   QStringLiteral("odd"),          QStringLiteral("burst"),
                                   QStringLiteral("long-day"), QStringLiteral("unknown-card"), QStringLiteral("held-back")};
    return kinds;
}

namespace {

// Bounds the bound parameters of one statement: at most 200 IDs in staffOf, and 200 cards plus two
// dates in daysOf. 450 entries run as batches of 200, 200 and 50.
constexpr int kStaffBatch = 200;

// The key form of IDs and cards, so that spellings differing only in case meet. It does not trim,
// and insert and lookup must both go through it.
QString fold(const QString &s)
{
    return s.toCaseFolded();
}

QString hm(const QDateTime &t)
{
    return t.toString(QStringLiteral("HH:mm:ss"));
}

// The kinds a day's punches (in time order) show, each with its detail.
QList<QPair<QString, QString>> kindsOf(const QList<QDateTime> &p, const ExceptionOptions &o)
{
    QList<QPair<QString, QString>> out;
    const qsizetype n = p.size();
    // A day whose punches are all voided arrives here empty and shows nothing; first() and last()
    // below need at least one punch.
    if (n == 0) return out;
    QStringList times;
    for (const QDateTime &t : p)
        times << hm(t);
    if (n == 1) out << qMakePair(QStringLiteral("single"), times.first());
    // A lone punch is left to single, so the two kinds exclude each other. By the defaults,
    // 08:00:00, 08:00:30 and 18:00:00 are odd (3 punches) and a burst (gap 30 < 60), but not a
    // long day (10 hours).
    if (n >= 3 && n % 2 == 1) out << qMakePair(QStringLiteral("odd"), QStringLiteral("%1 筆：%2").arg(n).arg(times.join(QLatin1Char('/'))));
    for (qsizetype i = 0; i + 1 < n; ++i) {
        const qint64 gap = p[i].secsTo(p[i + 1]);
        if (gap < o.burstSeconds) {
            out << qMakePair(QStringLiteral("burst"), QStringLiteral("%1 與 %2 相隔 %3 秒").arg(times[i], times[i + 1]).arg(gap));
            // Only the first close pair is told, which keeps each kind to one row a day; an
            // acceptance names a day and kind, not a pair.
            break;
        }
    }
    const qint64 span = p.first().secsTo(p.last());
    // At the default 16 hours the limit is 57600 seconds: a span of exactly that is not reported,
    // 57601 is, and shows as 16.0 after rounding.
    if (n >= 2 && span > qint64(o.longHours * 3600))
        out << qMakePair(QStringLiteral("long-day"), QStringLiteral("%1 至 %2，%3 小時").arg(times.first(), times.last()).arg(span / 3600.0, 0, 'f', 1));
    return out;
}

struct Staff {
    QString empId, card, name, dept;
};

// One card's punches of one working day: as the terminals and files gave
// them (raw), and as corrected (voided out, added in).
struct Day {
    QList<QDateTime> raw, corrected;
    bool touched = false; // a correction concerns the day
};

// The staff of a batch of entries: the first PersInfo row of each ID.
Result<QList<Staff>> staffOf(Connection &cn, const QStringList &batch)
{
    QVariantList ids;
    for (const QString &e : batch)
        ids << entryEmpId(e);
    const auto rs = cn.query(QStringLiteral("SELECT EmpID, CardID, Employee, Dept FROM PersInfo WHERE EmpID IN (%1)").arg(placeholders(ids.size())), ids);
    if (!rs) return Failure{rs.error()};
    QHash<QString, Staff> first;
    for (const auto &r : rs->rows())
        if (!first.contains(fold(r[0].toString())))
            first.insert(fold(r[0].toString()), Staff{r[0].toString(), r[1].toString(), r[2].toString().trimmed(), r[3].toString()});
    QList<Staff> out;
    // Walks the batch, not the hash, so the result keeps the order of the entries. An entry
    // without a PersInfo row, or with a blank card, drops out silently.
    for (const QString &e : batch) {
        const auto s = first.constFind(fold(entryEmpId(e)));
        if (s != first.cend() && !s->card.trimmed().isEmpty()) out << *s;
    }
    return out;
}

// The accepted exceptions: "folded empid\tfolded card\tday\tkind".
Result<QSet<QString>> acceptedIn(Connection &cn, const QDate &from, const QDate &to)
{
    QSet<QString> out;
    const auto has = cn.hasTable(QStringLiteral("DayAccept"));
    if (!has.ok()) return Failure{has.error()};
    // Without the table nothing counts as accepted and the reading goes on; acceptException
    // refuses in the same case.
    if (!*has) return out;
    const auto rs =
        cn.query(QStringLiteral("SELECT EmpID, CardID, WorkDay, Kind FROM DayAccept WHERE WorkDay BETWEEN ? AND ?"), {cn.dayParam(from), cn.dayParam(to)});
    if (!rs) return Failure{rs.error()};
    for (const auto &r : rs->rows())
        out << fold(r[0].toString()) + QLatin1Char('\t') + fold(r[1].toString()) + QLatin1Char('\t') + isoDayText(dayFromVariant(r[2])) + QLatin1Char('\t') +
                   r[3].toString();
    return out;
}

// Must yield the same text as the keys acceptedIn builds: ID and card folded, the day as ISO text,
// the kind unfolded. For an employee's exception the card is passed empty, for an unknown card the
// ID.
QString acceptKey(const QString &empId, const QString &card, const QDate &day, const QString &kind)
{
    return fold(empId) + QLatin1Char('\t') + fold(card) + QLatin1Char('\t') + isoDayText(day) + QLatin1Char('\t') + kind;
}

// The working days of the batch's cards: folded card -> day -> punches.
Result<QHash<QString, QMap<QDate, Day>>> daysOf(Connection &cn, const QList<Staff> &staff, const QHash<QString, int> &starts, const QDate &from,
                                                const QDate &to)
{
    QVariantList cards;
    QHash<QString, int> cardStart;
    for (const Staff &s : staff)
        if (!cardStart.contains(fold(s.card))) {
            // An employee missing from starts gets 0, which means the plain calendar day.
            cardStart.insert(fold(s.card), starts.value(fold(s.empId)));
            cards << s.card;
        }
    QHash<QString, QMap<QDate, Day>> days;
    if (cards.isEmpty()) return days;
    const auto has = cn.hasTable(QStringLiteral("PunchMark"));
    if (!has.ok()) return Failure{has.error()};
    // One day beyond `to` is read, here and in the punch query, because a working day that starts
    // at 05:00 takes in the next morning's punches before 05:00. Without the PunchMark table every
    // punch counts as unmarked.
    const auto marks = *has ? marksOfCards(cn, cards, from, to.addDays(1)) : Result<CardMarks>(CardMarks());
    if (!marks.ok()) return Failure{marks.error()};
    QVariantList params = cards;
    params << cn.dayParam(from) << cn.dayParam(to.addDays(1));
    // kindsOf needs each day's punches in time order; the loop below only appends, so the ORDER BY
    // has to supply it.
    const auto rs =
        cn.query(QStringLiteral("SELECT cardid, datadate, datatime FROM InOutReco WHERE cardid IN (%1) AND datadate BETWEEN ? AND ? ORDER BY datatime")
                     .arg(placeholders(cards.size())),
                 params);
    if (!rs) return Failure{rs.error()};
    for (const auto &r : rs->rows()) {
        const QString card = fold(r[0].toString());
        const int start = cardStart.value(card);
        const QDateTime moment = momentFromVariant(r[2]);
        // The summary's rule: a punch before the working day's start belongs
        // to the calendar day before.
        const QDate day = start == 0 ? dayFromVariant(r[1]) : workingDayOfPunch(moment, start);
        // Drops the surplus at both edges: with a 05:00 start, a 02:00 punch on `from` belongs to
        // the day before the range, and a 09:00 punch on the day after `to` belongs to that later
        // day.
        if (day < from || day > to) continue;
        Day &d = days[card][day];
        const PunchMarks m = marks->value(card).value(wallSeconds(moment));
        d.touched = d.touched || m.added || m.voided;
        // An unmarked punch enters both lists, a voided one only raw, an added one only corrected,
        // and one both added and voided neither, though it still sets touched.
        if (!m.added) d.raw << moment;
        if (!m.voided) d.corrected << moment;
    }
    return days;
}

// start is in minutes after midnight and must stay below 1440, since QTime::addSecs wraps there.
// With 300 the day ends at 05:00 the next morning: a `from` of 03:00 that morning makes it
// provisional, one of 05:00 does not, as the comparison is strict.
bool provisional(const QDate &day, int start, const QDateTime &from)
{
    if (!from.isValid()) return false;
    // The working day ends at the next day's start.
    return QDateTime(day.addDays(1), QTime(0, 0).addSecs(start * 60)) > from;
}

// For each day, appends the kinds the corrected punches show, then those only the raw punches
// showed. After a failure out may hold rows of earlier batches; findExceptions then returns the
// error without it.
Result<bool> staffExceptions(Connection &cn, const QStringList &entries, const QDate &from, const QDate &to, const ExceptionOptions &o,
                             const QDateTime &provisionalFrom, const QSet<QString> &accepted, QList<ExceptionRow> &out)
{
    const auto starts = staffDayStarts(cn);
    if (!starts.ok()) return Failure{starts.error()};
    for (qsizetype at = 0; at < entries.size(); at += kStaffBatch) {
        const auto staff = staffOf(cn, entries.mid(at, kStaffBatch));
        if (!staff.ok()) return Failure{staff.error()};
        const auto days = daysOf(cn, *staff, *starts, from, to);
        if (!days.ok()) return Failure{days.error()};
        for (const Staff &s : *staff) {
            // A named copy, since value() returns a temporary and the iterators need the map to
            // live through the loop. A card without punches gives an empty map.
            const QMap<QDate, Day> perDay = days->value(fold(s.card));
            for (auto d = perDay.cbegin(); d != perDay.cend(); ++d) {
                const auto now = kindsOf(d->corrected, o);
                QStringList nowKinds;
                for (const auto &k : now) {
                    nowKinds << k.first;
                    // The order of the tests matters: an accepted exception stays accepted even
                    // while its day is still provisional.
                    const QString state = accepted.contains(acceptKey(s.empId, QString(), d.key(), k.first))    ? QStringLiteral("accepted")
                                          : provisional(d.key(), starts->value(fold(s.empId)), provisionalFrom) ? QStringLiteral("provisional")
                                                                                                                : QStringLiteral("open");
                    out << ExceptionRow{s.empId, s.card, s.name, s.dept, d.key(), k.first, k.second, state};
                }
                // Without a mark on the day raw and corrected are equal, so nothing can be
                // resolved.
                if (!d->touched) continue;
                // Compared by kind, not detail. Raw 08:00, 12:00 and 18:00 with 12:00 voided give
                // a resolved odd; five punches cut to three are still odd, so only the row from
                // the corrected punches stays.
                for (const auto &k : kindsOf(d->raw, o))
                    if (!nowKinds.contains(k.first))
                        out << ExceptionRow{s.empId, s.card, s.name, s.dept, d.key(), k.first, k.second, QStringLiteral("resolved")};
            }
        }
    }
    return true;
}

Result<bool> siteExceptions(Connection &cn, const QDate &from, const QDate &to, const QDateTime &provisionalFrom, const QSet<QString> &accepted,
                            QList<ExceptionRow> &out)
{
    // Cards no employee holds, by calendar day (no unit, no working day of
    // its own); given to an employee, they are that employee's punches.
    const auto unknown = cn.query(QStringLiteral("SELECT r.cardid, r.datadate, count(*), min(r.datatime), max(r.datatime) FROM InOutReco r "
                                                 "WHERE r.datadate BETWEEN ? AND ? AND NOT EXISTS (SELECT 1 FROM PersInfo p WHERE p.CardID = r.cardid) "
                                                 "GROUP BY r.cardid, r.datadate"),
                                  {cn.dayParam(from), cn.dayParam(to)});
    if (!unknown) return Failure{unknown.error()};
    for (const auto &r : unknown->rows()) {
        const QDate day = dayFromVariant(r[1]);
        const QString card = r[0].toString();
        // The card stands in the key in place of an ID. Start 0 lets the day end at midnight, in
        // line with the grouping by datadate.
        const QString state = accepted.contains(acceptKey(QString(), card, day, QStringLiteral("unknown-card"))) ? QStringLiteral("accepted")
                              : provisional(day, 0, provisionalFrom)                                             ? QStringLiteral("provisional")
                                                                                                                 : QStringLiteral("open");
        out << ExceptionRow{QString(),
                            card,
                            QString(),
                            QString(),
                            day,
                            QStringLiteral("unknown-card"),
                            QStringLiteral("%1 筆，%2 至 %3").arg(r[2].toLongLong()).arg(hm(momentFromVariant(r[3])), hm(momentFromVariant(r[4]))),
                            state};
    }
    // Terminal records held back and not yet filed, by terminal, user and day.
    const auto has = cn.hasTable(QStringLiteral("HeldBackReco"));
    if (!has.ok()) return Failure{has.error()};
    if (!*has) return true;
    const auto held = cn.query(QStringLiteral("SELECT h.MachAddr, h.UserID, h.RecTime, h.CardID, h.Reason, p.EmpID, p.Employee, p.Dept FROM HeldBackReco h "
                                              "LEFT JOIN PersInfo p ON p.CardID = h.CardID WHERE h.FiledAt IS NULL AND h.RecTime BETWEEN ? AND ? "
                                              "ORDER BY h.RecTime"),
                               {cn.momentParam(QDateTime(from, QTime(0, 0))), cn.momentParam(QDateTime(to, QTime(23, 59, 59)))});
    if (!held) return Failure{held.error()};
    // Holds positions in out, not pointers, because appending may move the list's storage. They
    // stay right as long as rows are only appended here; the sort comes later, in findExceptions.
    QHash<QString, qsizetype> rowOf;
    for (const auto &r : held->rows()) {
        const QDateTime at = momentFromVariant(r[2]);
        const QString key = r[0].toString() + QLatin1Char('\t') + r[1].toString() + QLatin1Char('\t') + isoDayText(at.date());
        // Later records of the same terminal, user and day only add their time to the detail;
        // card, employee and reason stay those of the earliest, as the query is ordered by time.
        if (const auto seen = rowOf.constFind(key); seen != rowOf.cend()) {
            out[*seen].detail += QStringLiteral("、") + hm(at);
            continue;
        }
        const QString empId = r[5].toString(), card = r[3].toString();
        // Looked up under the employee when the card has one, otherwise under the card itself.
        const QString state = accepted.contains(acceptKey(empId, empId.isEmpty() ? card : QString(), at.date(), QStringLiteral("held-back")))
                                  ? QStringLiteral("accepted")
                                  : QStringLiteral("open");
        rowOf.insert(key, out.size());
        out << ExceptionRow{empId,
                            card,
                            r[6].toString().trimmed(),
                            r[7].toString(),
                            at.date(),
                            QStringLiteral("held-back"),
                            QStringLiteral("機器[%1] 用戶 %2：%3；%4").arg(r[0].toString(), r[1].toString(), oneLine(r[4].toString()), hm(at)),
                            state};
    }
    return true;
}

} // namespace

Result<QList<ExceptionRow>> findExceptions(Connection &cn, const QStringList &entries, bool wholeSite, const QDate &from, const QDate &to,
                                           const ExceptionOptions &options, const QDateTime &provisionalFrom)
{
    QList<ExceptionRow> out;
    // One state of the database for the whole list.
    Transaction tx(cn, Transaction::Reads::Snapshot);
    Error e;
    if (!tx.begin(&e)) return Failure{e};
    const auto accepted = acceptedIn(cn, from, to);
    if (!accepted.ok()) return Failure{accepted.error()};
    const auto staff = staffExceptions(cn, entries, from, to, options, provisionalFrom, *accepted, out);
    if (!staff.ok()) return Failure{staff.error()};
    if (wholeSite) {
        const auto site = siteExceptions(cn, from, to, provisionalFrom, *accepted, out);
        if (!site.ok()) return Failure{site.error()};
    }
    // Nothing was written, so the rollback merely ends the snapshot; sorting needs no database.
    tx.rollback();
    const auto order = [](const ExceptionRow &a, const ExceptionRow &b) {
        if (a.empId.isEmpty() != b.empId.isEmpty()) return b.empId.isEmpty(); // the employees first, then the cards
        if (a.empId != b.empId) return a.empId < b.empId;
        if (a.card != b.card) return a.card < b.card;
        if (a.day != b.day) return a.day < b.day;
        return exceptionKinds().indexOf(a.kind) < exceptionKinds().indexOf(b.kind);
    };
    // Stable, so that rows equal in employee, card, day and kind, such as held-back records of two
    // terminals, keep the order they were found in.
    std::stable_sort(out.begin(), out.end(), order);
    return out;
}

// Kind, reason, day, holder and table are checked before auditedChange is called, so input refused
// by these checks never reaches the insert.
Result<bool> acceptException(Connection &cn, const QString &empId, const QString &card, const QDate &day, const QString &kind, const QString &reason)
{
    if (!exceptionKinds().contains(kind))
        return Failure{Error(ErrUsage, QStringLiteral("「%1」不是例外的種類（%2）").arg(oneLine(kind), exceptionKinds().join(QStringLiteral("、"))))};
    if (reason.trimmed().isEmpty()) return Failure{Error(ErrUsage, QStringLiteral("接受例外須寫明原因（--reason）"))};
    if (!day.isValid()) return Failure{Error(ErrUsage, QStringLiteral("--day 須為 YYYY-MM-DD"))};
    QString id = empId, c = card;
    // Only the field that identifies the exception is stored and the other is cleared, because the
    // lookups in findExceptions build their keys that way. A card passed along with an employee's
    // exception is thus ignored.
    if (kind == QLatin1String("unknown-card")) {
        if (card.trimmed().isEmpty()) return Failure{Error(ErrUsage, QStringLiteral("未知卡號的例外以 --card 指名"))};
        id.clear();
    } else {
        const auto staff = staffCardOf(cn, empId);
        if (!staff.ok()) return Failure{staff.error()};
        c.clear();
    }
    const auto has = cn.hasTable(QStringLiteral("DayAccept"));
    if (!has.ok()) return Failure{has.error()};
    if (!*has) return Failure{Error(ErrNoSuchTable, QStringLiteral("資料庫還沒有記錄接受例外的表 DayAccept：請先執行 attendctl upgrade --yes"))};
    QString outcome = QStringLiteral("%1 %2 %3").arg(id.isEmpty() ? c : id, isoDayText(day), kind);
    Error e;
    const bool ok = auditedChange(
        cn, QStringLiteral("exceptions accept"),
        QStringLiteral("%1 --day %2 --kind %3 --reason %4")
            .arg(id.isEmpty() ? QStringLiteral("--card ") + c : QStringLiteral("--emp ") + id, isoDayText(day), kind, oneLine(reason)),
        false, {QStringLiteral("DayAccept")},
        [&](Error *err) {
            // Looked up in the same change as the insert: a second acceptance of the same ID,
            // card, day and kind is refused, and the first one's reason and name stay.
            const auto there = cn.query(QStringLiteral("SELECT count(*) FROM DayAccept WHERE EmpID = ? AND CardID = ? AND WorkDay = ? AND Kind = ?"),
                                        {id, c, cn.dayParam(day), kind});
            if (!there.report(err)) return false;
            if (there->field(0).toInt() > 0) {
                if (err) *err = Error(ErrUsage, QStringLiteral("這個例外（%1）已經接受過了").arg(outcome));
                return false;
            }
            return cn.exec(
                QStringLiteral(
                    "INSERT INTO DayAccept (EmpID, CardID, WorkDay, Kind, Reason, AcceptedBy, AcceptedAt, LogID) VALUES (?, ?, ?, ?, ?, ?, ?, NULL)"),
                {id, c, cn.dayParam(day), kind, reason.trimmed(), osUserAndHost(), cn.momentParam(Clock::now())}, err);
        },
        &outcome, &e);
    if (!ok) return Failure{e};
    return true;
}

} // namespace att
