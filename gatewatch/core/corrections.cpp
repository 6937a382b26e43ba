/*
 * Corrects a staff member's punches by marking them, and reads those marks back. A punch in
 * InOutReco and its PunchMark rows belong together by card and moment; voiding adds a mark and
 * leaves the punch row in place. addPunch and voidPunch look up the card with staffCardOf, then
 * hand their change to corrected, which runs it inside auditedChange between two readings of the
 * day. Both end by calling notifyPunchesStored in the same change. The remaining functions only
 * read: punches with their marks, marks for a set of cards, and counts of voided punches by
 * working day.
 */
#include "corrections.h"

#include "common/core/audit.h"
#include "common/core/clock.h"
#include "common/core/auditedchange.h"
#include "common/core/days.h"
#include "common/core/daystart.h"
#include "common/core/dialect.h"

namespace att {

QString addedPunchMark()
{
    return QStringLiteral("補");
}

// Needs exactly one PersInfo row with a card; none, several or a blank card is an error for the
// user. The ID and card are returned as stored, since the card is compared with InOutReco, and
// only the name is trimmed.
Result<StaffCard> staffCardOf(Connection &cn, const QString &empId)
{
    const auto rs = cn.query(QStringLiteral("SELECT EmpID, CardID, Employee, Dept FROM PersInfo WHERE EmpID = ?"), {empId});
    if (!rs) return Failure{rs.error()};
    if (rs->rows().size() != 1)
        return Failure{
            Error(ErrUsage, rs->rows().isEmpty()
                                ? QStringLiteral("沒有員工編號「%1」").arg(oneLine(empId))
                                : QStringLiteral("員工編號「%1」有 %2 筆 PersInfo：請先以 badgefix 整理").arg(oneLine(empId)).arg(rs->rows().size()))};
    const auto &r = rs->rows().first();
    if (r[1].toString().trimmed().isEmpty()) return Failure{Error(ErrUsage, QStringLiteral("員工「%1」沒有卡號：無法更正他的打卡").arg(oneLine(empId)))};
    return StaffCard{r[0].toString(), r[1].toString(), r[2].toString().trimmed(), r[3].toString()};
}

// "2026-03-05 08:15" becomes 08:15:00. Text in neither form gives an invalid QDateTime, which
// addPunch and voidPunch turn into a usage error.
QDateTime parseCorrectionMoment(const QString &text)
{
    const QString t = text.trimmed();
    for (const char *form : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm"}) {
        const QDateTime m = QDateTime::fromString(t, QLatin1String(form));
        if (m.isValid()) return wallClock(m.date(), m.time());
    }
    return {};
}

namespace {

// False means either that the lookup failed or that the table is missing; err tells which.
bool haveCorrectionTables(Connection &cn, Error *err)
{
    const auto has = cn.hasTable(QStringLiteral("PunchMark"));
    if (!has.report(err)) return false;
    if (!*has && err) *err = Error(ErrNoSuchTable, QStringLiteral("資料庫還沒有更正打卡的表 PunchMark：請先執行 attendctl upgrade --yes"));
    return *has;
}

// The calendar day's punches of a card as the audit entry tells them:
// "08:00:00[1] 18:00:00[補] 12:00:00[2](作廢)".
Result<QString> dayText(Connection &cn, const QString &card, const QDate &day)
{
    // The marks are counted in subqueries rather than joined, so a punch that was added and later
    // voided stays one entry showing both. The day is the calendar day in datadate, not the
    // working day.
    const auto rs = cn.query(QStringLiteral("SELECT r.datatime, r.MachAddr, (SELECT count(*) FROM PunchMark m WHERE m.cardid = r.cardid AND m.datatime = "
                                            "r.datatime AND m.Kind = 'added'), (SELECT count(*) FROM PunchMark m WHERE m.cardid = r.cardid AND "
                                            "m.datatime = r.datatime AND m.Kind = 'void') FROM InOutReco r WHERE r.cardid = ? AND r.datadate = ? "
                                            "ORDER BY r.datatime"),
                             {card, cn.dayParam(day)});
    if (!rs) return Failure{rs.error()};
    QStringList out;
    for (const auto &r : rs->rows())
        out << momentFromVariant(r[0]).toString(QStringLiteral("HH:mm:ss")) +
                   QStringLiteral("[%1]").arg(r[2].toInt() > 0 ? addedPunchMark() : r[1].toString()) +
                   (r[3].toInt() > 0 ? QStringLiteral("(作廢)") : QString());
    return out.isEmpty() ? QStringLiteral("（無）") : out.join(QLatin1Char(' '));
}

// Runs one correction of a card's day as one audited transaction, the day's
// punches before and after in the entry.
Result<CorrectionDone> corrected(Connection &cn, const QString &action, const StaffCard &staff, const QDateTime &at, const QString &reason,
                                 const std::function<bool(Error *)> &change)
{
    // The reason and the table are checked before the audited change begins, so a refusal here
    // never gets as far as auditedChange.
    if (reason.trimmed().isEmpty()) return Failure{Error(ErrUsage, QStringLiteral("更正須寫明原因（--reason）"))};
    Error e;
    if (!haveCorrectionTables(cn, &e)) return Failure{e};
    const QString given = QStringLiteral("--emp %1 --at %2 --reason %3").arg(staff.empId, isoMomentText(at), oneLine(reason));
    QString outcome;
    const bool ok = auditedChange(
        cn, action, given, false, {QStringLiteral("InOutReco"), QStringLiteral("PunchMark")},
        [&](Error *err) {
            // The order matters: the day is read, changed, then read again on the same connection,
            // so the second text shows the change. If the change fails, the second reading is
            // skipped.
            const auto before = dayText(cn, staff.card, at.date());
            if (!before.report(err) || !change(err)) return false;
            const auto after = dayText(cn, staff.card, at.date());
            if (!after.report(err)) return false;
            // Set only after everything else succeeded. auditedChange gets a pointer to it because
            // the text does not exist yet when the call is made.
            outcome = QStringLiteral("card=%1 before=%2 after=%3").arg(staff.card, *before, *after);
            return true;
        },
        &outcome, &e);
    if (!ok) return Failure{e};
    // Carries the moment as asked for; voidPunch replaces it with that of the punch it found.
    return CorrectionDone{staff.empId, at, 0};
}

} // namespace

// Adds a punch and its 'added' mark together. The moment is taken to the second, so an existing
// punch at 08:00:12 does not stop one being added at 08:00:00.
Result<CorrectionDone> addPunch(Connection &cn, const QString &empId, const QDateTime &at, const QString &reason)
{
    if (!at.isValid()) return Failure{Error(ErrUsage, QStringLiteral("--at 須為 YYYY-MM-DD HH:MM"))};
    const auto staff = staffCardOf(cn, empId);
    if (!staff.ok()) return Failure{staff.error()};
    return corrected(cn, QStringLiteral("punch add"), *staff, at, reason, [&](Error *err) {
        // Looks at InOutReco alone, so a voided punch at this moment counts as existing too and
        // the addition is refused.
        const auto there = cn.query(QStringLiteral("SELECT count(*) FROM InOutReco WHERE cardid = ? AND datatime = ?"), {staff->card, cn.momentParam(at)});
        if (!there.report(err)) return false;
        if (there->field(0).toInt() > 0) {
            if (err) *err = Error(ErrUsage, QStringLiteral("卡號 %1 在 %2 已有打卡：不需補登").arg(staff->card, isoMomentText(at)));
            return false;
        }
        // Both inserts use the same card, moment and address, which is what ties the mark to its
        // punch. The && chain stops at the first failure, so the notification goes out only when
        // both rows were written.
        return cn.exec(QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, ?, ?, ?)"),
                       {kAddedPunchAddr, staff->card, cn.dayParam(at.date()), cn.momentParam(at)}, err) &&
               cn.exec(
                   QStringLiteral("INSERT INTO PunchMark (cardid, datatime, MachAddr, Kind, Reason, MarkedBy, MarkedAt, LogID) VALUES (?, ?, ?, 'added', ?, ?, "
                                  "?, NULL)"),
                   {staff->card, cn.momentParam(at), kAddedPunchAddr, reason.trimmed(), osUserAndHost(), cn.momentParam(Clock::now())}, err) &&
               cn.engine().notifyPunchesStored(cn, err);
    });
}

// Finds the one punch meant, then adds or removes its 'void' mark. None or several in the range is
// an error, so a vague time never changes an arbitrary punch.
Result<CorrectionDone> voidPunch(Connection &cn, const QString &empId, const QDateTime &at, const QString &reason, bool unvoid)
{
    if (!at.isValid()) return Failure{Error(ErrUsage, QStringLiteral("--at 須為 YYYY-MM-DD HH:MM 或 YYYY-MM-DD HH:MM:SS"))};
    const auto staff = staffCardOf(cn, empId);
    if (!staff.ok()) return Failure{staff.error()};
    // A minute names the punch it holds; the seconds tell several apart.
    const bool minute = at.time().second() == 0;
    // 08:15 covers 08:15:00 to 08:15:59, while 08:15:30 covers just that second. The range cannot
    // cross midnight, so the punch lies on the day whose punches corrected records.
    const QDateTime last = minute ? at.addSecs(59) : at;
    // Filled in by the lambda, because the exact moment is known only after the query.
    QDateTime which;
    const auto done = corrected(cn, unvoid ? QStringLiteral("punch unvoid") : QStringLiteral("punch void"), *staff, at, reason, [&](Error *err) {
        const auto rs = cn.query(QStringLiteral("SELECT r.datatime, (SELECT count(*) FROM PunchMark m WHERE m.cardid = r.cardid AND m.datatime = r.datatime "
                                                "AND m.Kind = 'void') FROM InOutReco r WHERE r.cardid = ? AND r.datatime BETWEEN ? AND ? ORDER BY r.datatime"),
                                 {staff->card, cn.momentParam(at), cn.momentParam(last)});
        if (!rs.report(err)) return false;
        if (rs->rows().isEmpty()) {
            if (err) *err = Error(ErrUsage, QStringLiteral("員工 %1（卡號 %2）在 %3 沒有打卡").arg(staff->empId, staff->card, isoMomentText(at)));
            return false;
        }
        if (rs->rows().size() > 1) {
            if (err)
                *err = Error(ErrUsage, QStringLiteral("員工 %1 在 %2 這一分鐘有 %3 筆打卡：請寫到秒（YYYY-MM-DD HH:MM:SS）")
                                           .arg(staff->empId)
                                           .arg(at.toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                                           .arg(rs->rows().size()));
            return false;
        }
        which = momentFromVariant(rs->rows().first()[0]);
        const bool isVoid = rs->rows().first()[1].toInt() > 0;
        // Voiding needs a punch without the mark and unvoiding one with it. Refusing the other two
        // cases prevents a second 'void' mark and a removal that would do nothing.
        if (isVoid != unvoid) {
            if (err)
                *err = Error(ErrUsage, unvoid ? QStringLiteral("這筆打卡（%1）並未作廢").arg(isoMomentText(which))
                                              : QStringLiteral("這筆打卡（%1）已經作廢").arg(isoMomentText(which)));
            return false;
        }
        // Only the 'void' mark goes. A punch that was added by hand keeps its 'added' mark and
        // still shows as such.
        if (unvoid)
            return cn.exec(QStringLiteral("DELETE FROM PunchMark WHERE cardid = ? AND datatime = ? AND Kind = 'void'"), {staff->card, cn.momentParam(which)},
                           err) &&
                   cn.engine().notifyPunchesStored(cn, err);
        // Selecting from InOutReco copies the machine address of the punch into the mark, and
        // LIMIT 1 holds it to one row. The first three parameters fill the select list, the last
        // two the WHERE clause.
        return cn.exec(QStringLiteral("INSERT INTO PunchMark (cardid, datatime, MachAddr, Kind, Reason, MarkedBy, MarkedAt, LogID) "
                                      "SELECT cardid, datatime, MachAddr, 'void', ?, ?, ?, NULL FROM InOutReco WHERE cardid = ? AND datatime = ? LIMIT 1"),
                       {reason.trimmed(), osUserAndHost(), cn.momentParam(Clock::now()), staff->card, cn.momentParam(which)}, err) &&
               cn.engine().notifyPunchesStored(cn, err);
    });
    if (!done.ok()) return done;
    CorrectionDone d = *done;
    // Someone who typed 08:15 gets back the real time, such as 08:15:42.
    d.at = which;
    return d;
}

// Lists by calendar day, both ends included. It also works on a database without PunchMark, where
// each punch simply has no marks.
Result<QList<PunchLine>> listPunches(Connection &cn, const QString &empId, const QDate &from, const QDate &to)
{
    const auto staff = staffCardOf(cn, empId);
    if (!staff.ok()) return Failure{staff.error()};
    const auto has = cn.hasTable(QStringLiteral("PunchMark"));
    if (!has.ok()) return Failure{has.error()};
    // Four NULLs stand in for the mark's columns, so the loop below can read the same positions in
    // both cases.
    const QString marks = *has ? QStringLiteral("m.Kind, m.Reason, m.MarkedBy, m.MarkedAt") : QStringLiteral("NULL, NULL, NULL, NULL");
    const QString join = *has ? QStringLiteral("LEFT JOIN PunchMark m ON m.cardid = r.cardid AND m.datatime = r.datatime") : QString();
    // The join gives one row per mark, so a punch with two marks comes twice. Ordering by moment
    // puts those rows next to each other, which the merging below depends on; ordering by Kind
    // puts 'added' before 'void'.
    const auto rs = cn.query(QStringLiteral("SELECT r.datatime, r.MachAddr, %1 FROM InOutReco r %2 WHERE r.cardid = ? AND r.datadate BETWEEN ? AND ? "
                                            "ORDER BY r.datatime%3")
                                 .arg(marks, join, *has ? QStringLiteral(", m.Kind") : QString()),
                             {staff->card, cn.dayParam(from), cn.dayParam(to)});
    if (!rs) return Failure{rs.error()};
    QList<PunchLine> out;
    for (const auto &r : rs->rows()) {
        const QDateTime at = momentFromVariant(r[0]);
        // A new line starts only when the moment changes; further rows of the same moment add
        // their marks to the last line.
        if (out.isEmpty() || out.last().at != at) out << PunchLine{at, r[1].toInt(), false, false, {}, {}, {}};
        PunchLine &p = out.last();
        const QString kind = r[2].toString();
        // An empty kind means the join found no mark, so the punch is listed as it is.
        if (kind.isEmpty()) continue;
        (kind == QLatin1String("added") ? p.added : p.voided) = true;
        const QString why = (kind == QLatin1String("added") ? QStringLiteral("補登：") : QStringLiteral("作廢：")) + r[3].toString();
        // A punch added for "forgot" and voided for "wrong day" reads "補登：forgot；作廢：wrong day".
        p.reason = p.reason.isEmpty() ? why : p.reason + QStringLiteral("；") + why;
        p.by = p.by.isEmpty() ? r[4].toString() : p.by;
        p.markedAt = momentFromVariant(r[5]);
    }
    return out;
}

// Returns marks by card and second. The card keys are case-folded, so look them up with
// toCaseFolded too. There is no check for PunchMark here: without the table the query fails and
// that error is returned.
Result<CardMarks> marksOfCards(Connection &cn, const QVariantList &cards, const QDate &from, const QDate &last)
{
    CardMarks marks;
    // An empty list would produce "IN ()", which many databases reject as a syntax error.
    if (cards.isEmpty()) return marks;
    // The cards must come first, in step with the placeholders, and the two bounds after them.
    QVariantList params = cards;
    params << cn.momentParam(QDateTime(from, QTime(0, 0))) << cn.momentParam(QDateTime(last, QTime(23, 59, 59)));
    const auto rs = cn.query(
        QStringLiteral("SELECT cardid, datatime, Kind FROM PunchMark WHERE cardid IN (%1) AND datatime BETWEEN ? AND ?").arg(placeholders(cards.size())),
        params);
    if (!rs) return Failure{rs.error()};
    for (const auto &r : rs->rows()) {
        // Missing entries are created on the way, so a moment with both kinds of mark ends up with
        // both flags set.
        PunchMarks &m = marks[r[0].toString().toCaseFolded()][wallSeconds(momentFromVariant(r[1]))];
        (r[2].toString() == QLatin1String("void") ? m.voided : m.added) = true;
    }
    return marks;
}

// Counts voided punches per employee and working day. The join to PersInfo leaves out cards that
// belong to nobody and counts a card held by two employees for each of them.
Result<QHash<QString, int>> voidedByDay(Connection &cn, const QDate &from, const QDate &to)
{
    QHash<QString, int> out;
    const auto has = cn.hasTable(QStringLiteral("PunchMark"));
    if (!has.ok()) return Failure{has.error()};
    // Without the table nothing can have been voided, so the result is empty, not an error.
    if (!*has) return out;
    const auto starts = staffDayStarts(cn);
    if (!starts.ok()) return Failure{starts.error()};
    // The range runs one day past to, because a punch after midnight can belong to the working day
    // before: one at 02:00 on 6 March may count for 5 March.
    const auto rs = cn.query(QStringLiteral("SELECT p.EmpID, m.datatime FROM PunchMark m JOIN PersInfo p ON p.CardID = m.cardid "
                                            "WHERE m.Kind = 'void' AND m.datatime BETWEEN ? AND ?"),
                             {cn.momentParam(QDateTime(from, QTime(0, 0))), cn.momentParam(QDateTime(to.addDays(1), QTime(23, 59, 59)))});
    if (!rs) return Failure{rs.error()};
    for (const auto &r : rs->rows()) {
        const QDateTime at = momentFromVariant(r[1]);
        // An employee without an entry gets the default, 0. The lookup folds case, while the
        // result key below keeps the ID as PersInfo has it.
        const int start = starts->value(r[0].toString().toCaseFolded());
        const QDate day = workingDayOfPunch(at, start);
        // The query fetched more than was asked for, so the working day is tested again here. The
        // key is the employee ID, a tab and the day, and callers have to build it the same way.
        if (day >= from && day <= to) ++out[r[0].toString() + QLatin1Char('\t') + isoDayText(day)];
    }
    return out;
}

} // namespace att
